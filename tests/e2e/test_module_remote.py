"""The module's `Remote` class end to end: a route cached by `vorna up`, then guest
commands, files, pushes and jobs from Python through a real sshd playing the bastion.
Each case runs a small script in a fresh interpreter with the test's own home."""
import json
import os
import re
import subprocess
import textwrap

import pytest

from conftest import module_sanitizer_vars
from test_files_jobs import NO_UNPACKING


@pytest.fixture
def box(guest_world, vorna_env, run_vorna):
    """A running desktop named "Box" whose route `up` has cached."""
    d = guest_world.up(vorna_env, run_vorna, "py", "Box")
    guest_world.platform.reset()
    return d


# A helper for the scripts: the text of the VornaError each call raised, None for
# a call that raised nothing.
CAUGHT = """
def caught(*calls):
    seen = []
    for call in calls:
        try:
            call()
            seen.append(None)
        except v.VornaError as e:
            seen.append(str(e))
    return seen
"""


@pytest.fixture
def py(module_dir, vorna_env):
    """Runs `code` in a fresh interpreter; the script's last printed line is JSON."""

    def run(code, env=None):
        script = "import json, _vorna as v\n" + textwrap.dedent(code)
        out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                             env=vorna_env.with_vars(dict(PYTHONPATH=module_dir, **module_sanitizer_vars(), **(env or {}))),
                             cwd=vorna_env.cwd, timeout=120)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr

    return run


def test_a_route_is_found_under_any_capitalisation_and_a_missing_one_is_named(py, box, guest_world):
    got, _ = py("""
        r = v.Remote("BOX")
        try:
            v.Remote("nobox")
            missing = None
        except v.VornaError as e:
            missing = [str(e), hasattr(e, "status_code")]
        print(json.dumps([repr(r), missing, v.Remote.__doc__.splitlines()[0], v.Remote.job.__text_signature__]))
    """)
    assert got[0] == 'Remote("Box")'
    assert got[1] == ["no cached route to nobox: run `vorna up nobox` first", False]
    assert got[2] == "Commands and files on one desktop, over the bastion route `vorna up` cached."
    assert got[3] == "($self, script, result, *, label=None, args=..., timeout=3600.0, poll=10.0, job_dir=None)"
    assert guest_world.api_calls() == []  # a Remote never talks to the platform


def test_run_gives_status_and_outputs_and_stops_at_its_timeout(py, box, vorna_env, tmp_path):
    got, _ = py("""
        r = v.Remote("box")
        done = r.run("printf 'out\\\\n'; echo err >&2; exit 3")
        slow = r.run("echo started; sleep 30", timeout=1)
        print(json.dumps([done, slow["timed_out"]]))
    """)
    assert got[0] == {"code": 3, "stdout": "out\n", "stderr": "err\n", "timed_out": False}
    assert got[1] is True

    # Refused timeouts raise before any ssh starts: a recording ssh comes first on PATH.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    marker = tmp_path / "ssh-ran"
    (stubs / "ssh").write_text("#!/bin/sh\ntouch %s\nexit 0\n" % marker)
    os.chmod(stubs / "ssh", 0o755)
    got, _ = py("""
        r = v.Remote("box")
        seen = []
        for t in (-1, float("nan"), 1e300, "1"):
            try:
                r.run("true", timeout=t)
                seen.append(None)
            except (ValueError, TypeError) as e:
                seen.append(type(e).__name__)
        print(json.dumps(seen))
    """, env=dict(PATH=str(stubs) + ":" + vorna_env.vars["PATH"]))
    assert got == ["ValueError", "ValueError", "ValueError", "TypeError"]
    assert not marker.exists()


def test_files_travel_byte_exact_and_arguments_are_checked(py, box):
    got, _ = py("""
        import base64
        r = v.Remote("box")
        data = bytes(range(256)) * 3 + "é\\r\\n".encode()
        r.put(data, "blob.bin")
        r.put(b"", "empty.bin")
        back = r.get("blob.bin")
        errors = []
        for bad in (bytearray(b"x"), "text", memoryview(b"x")):
            try:
                r.put(bad, "x.bin")
            except TypeError as e:
                errors.append(getattr(e, "__notes__", []))
        print(json.dumps(dict(same=back == data, empty=r.get("empty.bin").hex(), there=r.exists("blob.bin"),
                              absent=r.exists("no-such-file"), errors=errors, x=r.exists("x.bin"))))
    """)
    assert got["same"] is True
    assert got["empty"] == ""
    assert (got["there"], got["absent"], got["x"]) == (True, False, False)
    assert got["errors"] == [["while processing 'data'"]] * 3


def test_what_scp_says_reaches_the_terminal_printable(py, box, vorna_env, tmp_path):
    # The progress lines of a Remote go out as the command line's do: cleaned.
    broken = tmp_path / "broken-bin"
    broken.mkdir()
    (broken / "scp").write_text("#!/bin/sh\nprintf 'scp: \\033]52;c;ZXZpbA==\\007\\r\\nerror: fake' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    got, err = py("""
        r = v.Remote("box")
        r.put(b"data", "p.bin")
        print(json.dumps(r.get("p.bin").decode()))
    """, env=dict(PATH="%s:%s" % (broken, vorna_env.vars["PATH"])))
    assert got == "data"
    assert "scp unavailable (scp: \ufffd]52;c;ZXZpbA==\ufffd / error: fake)" in err
    assert not any(c in err for c in "\x1b\x07\r")


def test_push_sends_what_changed_and_nothing_the_second_time(py, box, vorna_env):
    tree = vorna_env.home / "proj"
    (tree / "src").mkdir(parents=True)
    (tree / "src" / "a.txt").write_text("alpha\n")
    (tree / "b.txt").write_text("beta\n")
    (tree / ".git").mkdir()
    (tree / ".git" / "HEAD").write_text("ref\n")
    got, _ = py("""
        import pathlib
        r = v.Remote("box")
        first = r.push("~/proj", "dest")
        second = r.push(pathlib.Path.home() / "proj", "dest")
        (pathlib.Path.home() / "proj" / "src" / "a.txt").write_text("alpha 2\\n")
        changed = r.push("~/proj", "dest")
        full = r.push("~/proj", "dest", full=True)
        print(json.dumps([first, second, changed, full, r.get(first["root"] + "/src/a.txt").decode(),
                          r.exists(first["root"] + "/.git")]))
    """)
    first, second, changed, full, content, git = got
    assert first["root"].endswith("dest/proj")
    assert first["identical"] is False
    assert first["sent"] is None  # nothing in the guest to compare with
    assert second["identical"] is True and second["sent"] == [] and second["removed"] == []
    assert changed["sent"] == ["src/a.txt"] and changed["identical"] is False
    assert full["sent"] is None
    assert content == "alpha 2\n"
    assert git is False  # the default excludes hold


def test_a_job_runs_detached_with_its_arguments_and_its_slug(py, box, vorna_env):
    scripts = vorna_env.home / "jobs"
    scripts.mkdir()
    (scripts / "build.sh").write_text('printf "%s|" "$#" "$@" > "$HOME/result.txt"\n')
    (scripts / "fail.sh").write_text("echo broken; exit 4\n")
    got, _ = py("""
        r = v.Remote("box")
        ok = r.job("~/jobs/build.sh", "result.txt", args=["one", "two words"], poll=0.2, timeout=30)
        try:
            r.job("~/jobs/build.sh", "result.txt", args="one")
            refused = None
        except TypeError as e:
            refused = str(e)
        bad = r.job("~/jobs/fail.sh", "never.txt", poll=0.2, timeout=30)
        print(json.dumps([ok, r.get(ok["result_path"]).decode(), refused, bad]))
    """)
    ok, result, refused, bad = got
    assert ok["ok"] is True and ok["reason"] == "" and ok["log_tail"] == ""
    assert "build" in os.path.basename(ok["log_path"])
    assert result == "2|one|two words|"
    assert refused == "Can't extract `str` to `Vec`"
    assert bad["ok"] is False and bad["reason"] != ""
    assert "broken" in bad["log_tail"]


def test_a_remote_refuses_every_other_thread_and_runs_nothing_there(py, box):
    got, err = py("""
        import threading, gc
        r = v.Remote("box")
        caught = []

        def other():
            try:
                r.run("touch from-other-thread")
            except BaseException as e:
                caught.append([type(e).__name__, isinstance(e, Exception), str(e)])

        t = threading.Thread(target=other)
        t.start(); t.join()
        # Freed on another thread, it is kept, with a warning.
        import warnings
        holder = [v.Remote("box")]
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            t = threading.Thread(target=holder.clear)
            t.start(); t.join()
        print(json.dumps([caught, r.exists("from-other-thread"), [str(w.message) for w in seen]]))
    """)
    caught, touched, warned = got
    assert warned == ["_vorna::Remote is unsendable, but is being dropped on another thread"]
    assert len(caught) == 1
    name, is_exception, message = caught[0]
    assert not is_exception  # an internal fault, not something `except Exception` swallows
    assert "_vorna::Remote is unsendable, but sent to another thread" in message
    assert touched is False


def test_a_path_holding_a_nul_is_refused_as_python_refuses_it(py, box, guest_world):
    got, _ = py("""
        r = v.Remote("box")
        seen = []
        for call in (lambda: r.put(b"x", "notes.txt\\x00.bak"), lambda: r.get("notes.txt\\x00"),
                     lambda: r.exists("a\\x00"), lambda: r.push("a\\x00b"), lambda: r.job("s.sh", "r\\x00")):
            try:
                call()
                seen.append(None)
            except ValueError as e:
                seen.append(str(e))
        print(json.dumps(seen))
    """)
    assert got == ["embedded null character"] * 5
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    assert not os.path.exists(os.path.join(home, "notes.txt"))


def test_a_push_that_is_not_proven_and_a_put_onto_a_folder_raise(py, box, guest_world, vorna_env):
    tree = vorna_env.home / "proj"
    tree.mkdir()
    (tree / "a.txt").write_text("alpha\n")
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    # The guest's unpacking sessions are accepted and end with exit 0 without running.
    with open(os.path.join(guest_world.sshd.play_dir, guest_world.user(box), "guest"), "w") as f:
        f.write(NO_UNPACKING)
    got, _ = py(CAUGHT + """
r = v.Remote("box")
r.run("mkdir -p unproven/folder")
print(json.dumps(caught(lambda: r.push("~/proj", "unproven"), lambda: r.put(b"", "unproven/folder"),
                        lambda: r.put(b"data", "unproven/folder"))))
    """)
    got[0] = re.sub(r"\.push\.[0-9a-f]{16}\.tgz", ".push.TAG.tgz", got[0])
    assert got == [
        "Box: unpacking unproven/.proj.push.TAG.tgz: the guest never confirmed it (no word came back); the folder there "
        "may be incomplete, push again",
        "Box: cannot write unproven/folder: it is a folder in the guest",
        "Box: cannot write unproven/folder: it is a folder in the guest",
    ]
    assert os.listdir(os.path.join(home, "unproven", "folder")) == []


def test_exists_takes_no_silence_for_no(py, box, guest_world):
    # Sessions the bastion accepts and ends with exit 0 without reaching the guest:
    # before, exists answered False.
    first, _ = py("""
r = v.Remote("box")
print(json.dumps([r.exists("."), r.exists("no-such-file")]))
    """)
    assert first == [True, False]
    guest_world.sshd.play(guest_world.user(box), silent="always")
    got, _ = py(CAUGHT + """
r = v.Remote("box")
print(json.dumps(caught(lambda: r.exists("no-such-file"))))
    """)
    assert got == ["Box: checking no-such-file: the guest never answered (3 tries)"]


@pytest.mark.parametrize("road", ["scp", "base64"])
def test_an_empty_guest_path_is_refused_before_anything_runs(py, box, guest_world, vorna_env, tmp_path, road):
    env = None
    if road == "base64":
        broken = tmp_path / "broken-bin"
        broken.mkdir()
        (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
        (broken / "scp").chmod(0o755)
        env = {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}
    home = os.path.join(guest_world.sshd.homes, guest_world.user(box))
    before = sorted(os.listdir(home))
    got, _ = py(CAUGHT + """
r = v.Remote("box")
print(json.dumps(caught(lambda: r.put(b"xyz", ""), lambda: r.get(""))))
    """, env=env)
    assert got == ["Box: no guest path given (it is empty)"] * 2
    # scp would have read "host:" as the home folder and left its file there.
    assert sorted(os.listdir(home)) == before
