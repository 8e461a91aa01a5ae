"""`vorna push` against a guest whose unpacking never ran, or ran before the bastion
failed: the push says so instead of reporting it done."""
import re
from pathlib import Path

import pytest

from guest_files import NO_UNPACKING, box, write_tree  # noqa: F401
from tests.standins.sshd import SFTP_SERVER


@pytest.mark.parametrize("kind", ["first", "changed", "mirror-full"])
def test_a_push_whose_unpacking_never_ran_is_an_error(box, guest_world, vorna_env, run_vorna, kind):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"a.txt": b"one\n", "sub/b.txt": b"two\n"})
    if kind != "first":
        assert run_vorna("push", "box", "proj").returncode == 0
        (src / "a.txt").write_bytes(b"one, changed\n")
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text(NO_UNPACKING)
    out = run_vorna("push", "box", "proj", *(["--mirror", "--full"] if kind == "mirror-full" else []))
    assert out.returncode == 1, out.stderr
    assert re.fullmatch(r"error: box: unpacking \.proj\.push\.[0-9a-f]{16}\.tgz: the guest never confirmed it \(no word "
                        r"came back\); the folder there may be incomplete, push again\n", out.stderr), out.stderr


def test_a_step_that_finished_before_the_bastion_failed_names_its_exit_status(box, guest_world, vorna_env,
                                                                             run_vorna):
    write_tree(vorna_env.cwd / "proj", {"a.txt": b"one\n"})
    (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    "tar xzf "*) /bin/sh -c "$SSH_ORIGINAL_COMMAND"; exit 255 ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER)
    out = run_vorna("push", "box", "proj")
    assert out.returncode == 1
    assert re.fullmatch(r"error: box: unpacking \.proj\.push\.[0-9a-f]{16}\.tgz failed \(exit 255\)\n", out.stderr)
