"""`vorna push` against a guest whose unpacking never ran, failed, or ran before the
bastion failed: the push says so instead of reporting it done, and leaves no archive
behind."""
import re
from pathlib import Path

import pytest

from guest_files import NO_UNPACKING, box, broken_scp_env, write_tree  # noqa: F401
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
    *"tar xzf "*) /bin/sh -c "$SSH_ORIGINAL_COMMAND"; exit 255 ;;
    internal-sftp|sftp) exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % SFTP_SERVER)
    out = run_vorna("push", "box", "proj")
    assert out.returncode == 1
    assert re.fullmatch(r"error: box: unpacking \.proj\.push\.[0-9a-f]{16}\.tgz failed \(exit 255\)\n", out.stderr)


# A full guest disk: the decoding of the base64 road writes part of the archive,
# leaves its encoded text and fails.
FULL_DISK_DECODING = """case "$SSH_ORIGINAL_COMMAND" in
    "base64 -d < "*) /bin/sh -c "${SSH_ORIGINAL_COMMAND%% \\&\\& rm *}"
        echo 'base64: write error: No space left on device' >&2; exit 1 ;;
esac"""


# A push that fails once its archive is in the guest takes the archive (and the
# base64 road's encoded text) away again, so that pushes retried on a full disk
# never pile archives up. The unpacking fails on a guest folder nobody may write in.
@pytest.mark.parametrize("road,fault,error", [
    ("scp", "unpacking", r"unpacking \.proj\.push\.[0-9a-f]{16}\.tgz failed: tar: proj/ro/f\.txt: Cannot open: "),
    ("base64", "unpacking", r"unpacking \.proj\.push\.[0-9a-f]{16}\.tgz failed: tar: proj/ro/f\.txt: Cannot open: "),
    ("base64", "decoding", r"decoding \.proj\.push\.[0-9a-f]{16}\.tgz failed: base64: write error: No space left"),
])
def test_a_push_that_fails_after_its_upload_leaves_no_archive(box, vorna_env, run_vorna, tmp_path, road, fault, error):
    write_tree(vorna_env.cwd / "proj", {"ro/f.txt": b"new\n", "other.txt": b"other\n"})
    box.put("proj/ro/f.txt", b"old\n")
    box.folder("proj/ro", 0o555)
    if fault == "decoding":
        box.script(FULL_DISK_DECODING)
    out = run_vorna("push", "box", "proj", env=broken_scp_env(vorna_env, tmp_path) if road == "base64" else None)
    assert out.returncode == 1, out.stderr
    assert re.search("^error: box: " + error, out.stderr, re.M), out.stderr
    assert [p.name for p in box.home.iterdir() if ".push." in p.name] == [], out.stderr
    assert (box.home / "proj" / "ro" / "f.txt").read_bytes() == b"old\n"
