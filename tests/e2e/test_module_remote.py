"""The module's `Remote` class end to end: a route cached by `vorna up`, then guest
commands, files, pushes and jobs from Python through a real sshd playing the bastion.
Each case runs a small script in a fresh interpreter with the test's own home. What a
`Remote` refuses is in test_module_remote_refusals.py, a ctest unit of its own."""
import json
import os

from remote_scripts import box, py  # noqa: F401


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
        # A guest file whose name the listing cannot give back plays no part without a mirror.
        r.run("echo guest > 'dest/proj/ends in a blank '")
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
