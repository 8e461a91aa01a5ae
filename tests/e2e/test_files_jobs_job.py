"""`vorna job` end to end: a detached job in the guest waited for, with its result,
log and collected files; one that ends without its result or outlives its wait; what
it refuses before it starts."""
import os
import shutil
import stat
import subprocess

from conftest import DEFAULT_TIMEOUT, unreadable_by_others
from guest_files import ARROW, CHECK, CROSS, box, script  # noqa: F401
from tests.standins.folders import reachable_folder


def test_a_job_that_writes_its_result(box, vorna_env, run_vorna):
    script(vorna_env, "train.sh",
           'echo "args: $*"\n'
           'mkdir -p "$HOME/out"\n'
           'echo extra > "$HOME/out/extra.txt"\n'
           'printf "result %s\\n" "$1" > "$HOME/out/done.txt"\n')
    out = run_vorna("job", "box", "train.sh", "-r", "out/done.txt", "-o", "res/done.txt", "-a", "first arg",
                    "-a", "--flag", "--poll", "0.5", "--timeout", "300",
                    "-c", "out/extra.txt=~/extra.txt", "-c", "no-equals-sign", "-c", "out/missing=miss.txt")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    lines = [line for line in out.stderr.splitlines() if not line.startswith("  \u2026 ")]
    assert lines[:2] == ["%s box: starting train.sh as train" % ARROW,
                         "%s waiting for out/done.txt (up to 300 s, every 0 s)" % ARROW]
    assert lines[2:6] == [
        "  out/done.txt %s res/done.txt" % ARROW,
        "  jobs/train.log %s res/done.txt.log" % ARROW,
        "  out/extra.txt %s %s" % (ARROW, vorna_env.home / "extra.txt"),
        "  --collect wants REMOTE=LOCAL, got 'no-equals-sign'",
    ]
    assert lines[6].startswith("  could not fetch out/missing: ")
    assert lines[7:] == ["%s train finished %s res/done.txt" % (CHECK, ARROW)]
    assert (vorna_env.cwd / "res" / "done.txt").read_text() == "result first arg\n"
    assert (vorna_env.cwd / "res" / "done.txt.log").read_text() == "args: first arg --flag\n"
    assert (vorna_env.home / "extra.txt").read_text() == "extra\n"
    assert not (vorna_env.cwd / "miss.txt").exists()
    assert (box.home / "jobs" / "train.sh").exists()


def test_a_job_that_ends_without_its_result(box, vorna_env, run_vorna):
    script(vorna_env, "fail.sh", 'echo "about to fail"\necho "second line" >&2\nexit 3\n')
    out = run_vorna("job", "box", "fail.sh", "--label", "!!!", "-r", "out/never.txt", "-o", "o.txt",
                    "--poll", "0", "--timeout", "300", "-c", "jobs/fail.sh=copy.sh")
    assert out.returncode == 1, out.stderr
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines[0] == "%s box: starting fail.sh as job" % ARROW
    assert "  jobs/job.log %s o.txt.log" % ARROW in lines
    assert "  jobs/fail.sh %s copy.sh" % ARROW in lines
    # The job's own process was checked, not a name that the checking shell holds too.
    assert lines[-3:] == ["%s job ended without writing out/never.txt" % CROSS, "about to fail", "second line"]
    assert (vorna_env.cwd / "o.txt.log").read_text() == "about to fail\nsecond line\n"
    assert not (vorna_env.cwd / "o.txt").exists()
    assert (vorna_env.cwd / "copy.sh").exists()


def test_a_job_that_outlives_its_wait(box, vorna_env, run_vorna):
    # The job runs until the test lets it go on, however long the command takes.
    script(vorna_env, "slow.sh", 'echo started\nwhile [ ! -e "$HOME/go-on" ]; do sleep 0.1; done\n'
                                 'echo late > "$HOME/late"\n')
    try:
        out = run_vorna("job", "box", "slow.sh", "-r", "late", "-o", "late.txt", "--timeout", "0", "--poll", "0")
    finally:
        box.put("go-on", b"")
    assert out.returncode == 1, out.stderr
    assert out.stderr.splitlines()[-2:] == ["%s slow still running after 0 s" % CROSS, "started"]
    assert not (vorna_env.cwd / "late.txt").exists()


def test_job_refusals(box, vorna_env, run_vorna):
    (vorna_env.cwd / "folder.sh").mkdir()
    folder = run_vorna("job", "box", "folder.sh", "-r", "r", "-o", "o")
    assert (folder.returncode, folder.stderr) == (1, "error: %s does not exist\n" % "folder.sh")
    script(vorna_env, "x.rb", "puts 1\n")
    ruby = run_vorna("job", "box", "x.rb", "-r", "r", "-o", "o")
    assert ruby.returncode == 1
    assert ruby.stderr == ("%s box: starting x.rb as x\n"
                           "error: no runner for x.rb: use .ps1, .py, .sh, .bat or .cmd\n" % ARROW)
    assert not (box.home / "jobs" / "x.rb").exists()


def test_a_job_collects_to_standard_output_as_it_stands(box, vorna_env, vorna_bin):
    """A collected file named /dev/stdout goes to descriptor 1: after what ">>" found."""
    script(vorna_env, "run.sh", 'mkdir -p "$HOME/out"\necho extra > "$HOME/out/extra.txt"\necho 42 > "$HOME/out/r.txt"\n')
    log = vorna_env.root / "all.log"
    log.write_bytes(b"earlier\n")
    with open(log, "ab") as out:
        ran = subprocess.run([vorna_bin, "job", "box", "run.sh", "-r", "out/r.txt", "-o", "r.txt", "--poll", "0.5",
                              "--timeout", "300", "-c", "out/extra.txt=/dev/stdout"],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, text=True,
                             env=vorna_env.with_vars(), cwd=vorna_env.cwd, timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    assert "  out/extra.txt %s /dev/stdout" % ARROW in ran.stderr.splitlines()
    assert log.read_bytes() == b"earlier\nextra\n"
    assert (vorna_env.cwd / "r.txt").read_text() == "42\n"


def test_a_job_replaces_its_outputs_through_private_files_and_makes_deep_folders(box, vorna_env, vorna_bin,
                                                                                  chmod_hold):
    """The result, the log and a collected file, each over a file that was there: before,
    the temporary file that was to replace each one was readable by others while it was
    written. Each is 0600 until it takes its file's mode. A file collected 20 folders
    deep into a fresh folder lands whole (before, 17 folders still to make failed)."""
    script(vorna_env, "run.sh", 'mkdir -p "$HOME/out"\necho extra > "$HOME/out/extra.txt"\necho 42 > "$HOME/out/r.txt"\n'
                                'echo logged\n')
    folder = reachable_folder("vorna-job-private-")
    try:
        names = ["r.txt", "r.txt.log", "extra.txt"]
        for name in names:
            with open(os.path.join(folder, name), "w") as f:
                f.write("older\n")
            os.chmod(os.path.join(folder, name), 0o640)
        deep = "fresh/" + "/".join("d%d" % i for i in range(1, 21)) + "/extra.txt"
        proc = subprocess.Popen([vorna_bin, "job", "box", "run.sh", "-r", "out/r.txt", "-o",
                                 os.path.join(folder, "r.txt"), "--poll", "0.5", "--timeout", "300",
                                 "-c", "out/extra.txt=%s" % os.path.join(folder, "extra.txt"),
                                 "-c", "out/extra.txt=%s" % deep],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=vorna_env.with_vars(chmod_hold.vars(folder)), cwd=vorna_env.cwd,
                                preexec_fn=lambda: os.umask(0o022))
        try:
            held = []
            for _ in names:
                temp = chmod_hold.held(proc)
                st = os.stat(temp)
                assert stat.S_IMODE(st.st_mode) == 0o600, temp
                assert unreadable_by_others(temp), temp
                held.append(temp.name.split(".tmp")[0].rsplit(".", 1)[0][1:])
                chmod_hold.release()
            assert proc.wait(timeout=DEFAULT_TIMEOUT) == 0, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        assert held == names
        for name, text in zip(names, ["42\n", "logged\n", "extra\n"]):
            path = os.path.join(folder, name)
            with open(path) as f:
                assert f.read() == text, name
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o640, name
        assert sorted(os.listdir(folder)) == sorted(names)
    finally:
        shutil.rmtree(folder)
    assert (vorna_env.cwd / deep).read_text() == "extra\n"
