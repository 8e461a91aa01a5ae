"""`vorna job` whose result is written but cannot be fetched: the job fails, and its
log is still fetched."""
from pathlib import Path

import pytest

from guest_files import ARROW, CROSS, FAULTS, box, script  # noqa: F401
from tests.standins.sshd import SFTP_SERVER


@pytest.mark.parametrize("how", ["unreadable", "silent", "bastion"])
def test_a_job_whose_result_cannot_be_fetched_fails(box, guest_world, vorna_env, run_vorna, how):
    script(vorna_env, "run.sh", 'echo working\nmkdir -p "$HOME/out"\necho 42 > "$HOME/out/res.txt"\n'
                                + ('chmod 000 "$HOME/out/res.txt"\n' if how == "unreadable" else ""))
    if how != "unreadable":
        # Once the result is there, every session that reads it fails: the size,
        # scp's own sessions and the base64 road (the job's start and its checks
        # name it too, and go through).
        (Path(guest_world.sshd.play_dir) / box.user / "guest").write_text("""case "$SSH_ORIGINAL_COMMAND" in
    "test -f "*|"rm -f "*) ;;
    *out/res.txt*) %s ;;
    internal-sftp|sftp) if [ -e "$HOME/out/res.txt" ]; then %s; fi; exec %s ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
""" % (FAULTS[how], FAULTS[how], SFTP_SERVER))
    out = run_vorna("job", "box", "run.sh", "-r", "out/res.txt", "-o", "o5/res.txt", "--poll", "0.5",
                    "--timeout", "300", timeout=240)
    assert out.returncode == 1, out.stderr
    lines = [line for line in out.stderr.splitlines() if not line.startswith("  \u2026 ")]
    assert lines[2].startswith("  could not fetch out/res.txt: box: "), lines
    # The job's log is still fetched and reported.
    assert lines[3:] == ["  jobs/run.log %s o5/res.txt.log" % ARROW,
                         "%s run finished, but its result out/res.txt could not be fetched to o5/res.txt" % CROSS]
    assert (vorna_env.cwd / "o5" / "res.txt.log").read_text() == "working\n"
    assert not (vorna_env.cwd / "o5" / "res.txt").exists()
