"""`vorna view` end to end against the stand-in platform, with stand-in programs on a
test PATH: remote-viewer (it logs its arguments and the connection file it was given)
and the package managers. Covers the launch, the start of a stopped desktop, the
installation offer, the saved connection file when no viewer can be launched, and the
refusals."""
import json
import os
import stat
import time

import pytest

from conftest import DEFAULT_TIMEOUT

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB_BIN = os.path.join(ROOT, "tests", "standins", "bin")

KEY = "view-api-key"
API = "/api/v4"
DESKTOPS = ("GET", API + "/item/user/desktops")
SPICE_PATH = API + "/item/desktop/d1/get-viewer/file-spice"
SPICE = ("GET", SPICE_PATH)
START = ("PUT", API + "/item/desktop/d1/start")
SPICE_TEXT = "[virt-viewer]\ntype=spice\nhost=127.0.0.1\npassword=display-secret\n"


@pytest.fixture
def env(platform, vorna_env, tmp_path):
    platform.reset()
    platform.seed(tokens=[KEY], desktops=[dict(id="d1", name="lab", status="Started", _spice=SPICE_TEXT)])
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    vorna_env.bin = bin_dir
    vorna_env.stub_log = tmp_path / "calls.jsonl"
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY,
                          PATH=str(bin_dir), STUB_LOG=str(vorna_env.stub_log),
                          STUB_INSTALL_DIR=str(bin_dir), TMPDIR=str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    return vorna_env


def stubs(env, *programs):
    for p in programs:
        os.symlink(os.path.join(STUB_BIN, p), env.bin / p)


def calls(env):
    if not env.stub_log.exists():
        return []
    return [json.loads(line) for line in env.stub_log.read_text().splitlines()]


def launches(env):
    return [c for c in calls(env) if c["prog"] == "remote-viewer" and c["args"][-1:] != ["--version"]
            and c["args"] != ["--help"]]


def requests(platform):
    return [(r["method"], r["path"]) for r in platform.log() if r["path"].startswith(API)]


def test_bad_auto_resize_is_refused_before_anything(platform, env, run_vorna):
    out = run_vorna("view", "lab", "--auto-resize", "Always")
    assert out.returncode == 2
    assert out.stderr == "Invalid --auto-resize 'Always': expected 'always', 'never' or 'auto'.\n"
    assert platform.log() == []


def test_view_starts_the_desktop_and_launches_the_viewer(platform, env, run_vorna):
    platform.seed(desktops=[dict(id="d1", name="lab", status="Stopped", _spice=SPICE_TEXT)])
    stubs(env, "remote-viewer")
    out = run_vorna("view", "lab", "--auto-resize", "never")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Stopped)\n"
                          "\u2713 Start request sent for lab\n"
                          "\u2713 lab is now Started\n"
                          "\u2713 SPICE connection file retrieved\n"
                          "Launching remote-viewer for desktop: lab\n"
                          "remote-viewer launched successfully\n")
    assert requests(platform) == [DESKTOPS, START, DESKTOPS, SPICE]
    [launch] = launches(env)
    assert launch["args"][0] == "--auto-resize=never"
    assert launch["file"] == SPICE_TEXT
    assert launch["mode"] == "0o600"
    # The temporary file is gone once the command has returned, and nothing was
    # saved in the working folder.
    assert not os.path.exists(launch["args"][-1])
    assert os.listdir(env.root / "tmp") == []
    assert os.listdir(env.cwd) == []


def test_a_desktop_name_reaches_the_terminal_printable(platform, env, run_vorna):
    name = "lab\x1b]0;owned\x07\x1b[2J"
    platform.seed(desktops=[dict(id="d1", name=name, status="Started", _spice=SPICE_TEXT)])
    stubs(env, "remote-viewer")
    out = run_vorna("view", name)
    assert out.returncode == 0, out.stderr
    assert "Launching remote-viewer for desktop: lab\ufffd]0;owned\ufffd\ufffd[2J\n" in out.stdout
    assert not any(c in out.stdout + out.stderr for c in "\x1b\x07")
    assert len(launches(env)) == 1


def test_missing_viewer_is_installed_without_a_terminal(platform, env, run_vorna):
    stubs(env, "apt", "sudo")
    out = run_vorna("view", "lab")
    assert out.returncode == 0, out.stderr
    assert "remote-viewer is not installed.\n" in out.stdout
    assert "Running: apt install -y virt-viewer\n" in out.stdout
    assert [c["args"] for c in calls(env) if c["prog"] == "apt"] == [["update"], ["install", "-y", "virt-viewer"]]
    [launch] = launches(env)
    assert launch["args"][0] == "--auto-resize=always"
    assert launch["file"] == SPICE_TEXT
    assert requests(platform) == [DESKTOPS, SPICE]


def test_installation_declined_on_a_terminal(platform, env, pty_vorna):
    stubs(env, "apt", "sudo")
    p = pty_vorna("view", "lab")
    p.expect("Would you like to install remote-viewer now? [Y/n] ")
    p.send("n\r")
    assert p.wait() == 1
    assert p.text().replace("\r\n", "\n").endswith("Please install remote-viewer manually to use this feature.\n")
    assert calls(env) == []
    assert requests(platform) == [DESKTOPS]


def test_failed_installation_goes_on_and_saves_the_file(platform, env, run_vorna):
    stubs(env, "apt", "sudo")
    env.vars["STUB_FAIL"] = "apt update"
    out = run_vorna("view", "lab")
    assert out.returncode == 1
    assert "Installation failed: Command failed: apt update\n" in out.stderr
    assert "remote-viewer error: remote-viewer is not installed. Install virt-viewer.\n" in out.stderr
    assert out.stdout.endswith("SPICE file saved as: lab.vv\nRun: remote-viewer lab.vv\n")
    assert requests(platform) == [DESKTOPS, SPICE]


def test_no_install_saves_a_private_file(platform, env, run_vorna):
    out = run_vorna("view", "lab", "--no-install")
    assert out.returncode == 1
    assert out.stderr == "remote-viewer error: remote-viewer is not installed. Install virt-viewer.\n"
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Started)\n"
                          "\u2713 SPICE connection file retrieved\n"
                          "SPICE file saved as: lab.vv\n"
                          "Run: remote-viewer lab.vv\n")
    saved = env.cwd / "lab.vv"
    assert saved.read_text() == SPICE_TEXT
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600
    assert calls(env) == []  # no version check, no offer
    assert sorted(os.listdir(env.cwd)) == ["lab.vv"]  # no temporary file left beside it


def test_saved_file_name_is_cleaned_and_never_follows_a_link(platform, env, run_vorna):
    platform.seed(desktops=[dict(id="d1", name="..lab/../x\\y\x01", status="Started", _spice=SPICE_TEXT)])
    outside = env.root / "outside.txt"
    outside.write_text("keep me")
    os.symlink(outside, env.cwd / "lab..xy.vv")
    out = run_vorna("view", "..lab/../x\\y\x01", "--no-install")
    assert out.returncode == 1
    assert out.stdout.endswith("SPICE file saved as: lab..xy.vv\nRun: remote-viewer lab..xy.vv\n")
    saved = env.cwd / "lab..xy.vv"
    assert not saved.is_symlink()
    assert saved.read_text() == SPICE_TEXT
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600
    assert outside.read_text() == "keep me"
    assert sorted(os.listdir(env.cwd)) == ["lab..xy.vv"]


@pytest.mark.parametrize("status,detail,stderr", [
    (401, "expired", "error: the API key in VORNA_API_KEY was rejected (401). Make a new one with `vorna api-key "
                     "create`, or unset VORNA_API_KEY to log in instead.\n"),
    (403, "not yours", "\u2717 Failed to retrieve SPICE file\n"
                       "Failed to get SPICE file: HTTP 403: GET %s: not yours\n" % SPICE_PATH),
])
def test_connection_file_refused(platform, env, run_vorna, status, detail, stderr):
    stubs(env, "remote-viewer")
    platform.script("GET", SPICE_PATH, {"status": status, "json": {"detail": detail}})
    out = run_vorna("view", "lab")
    assert out.returncode == 1
    assert out.stderr == stderr
    assert requests(platform) == [DESKTOPS, SPICE]  # fetched once: an API key is not renewed
    assert launches(env) == []


def test_desktop_that_needs_a_booking(platform, env, run_vorna):
    platform.seed(desktops=[dict(id="d1", name="lab", status="Stopped", _needs_booking=True)])
    stubs(env, "remote-viewer")
    out = run_vorna("view", "lab")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Cannot start lab: booking required\n"
                          "Cannot start lab: a booking is required before this desktop can be started.\n"
                          "Visit the VornaVDI web interface to make a booking.\n")
    assert requests(platform) == [DESKTOPS, START]


def test_ctrl_c_after_the_launch_removes_the_temporary_file(platform, env, pty_vorna):
    stubs(env, "remote-viewer")
    p = pty_vorna("view", "lab")
    p.expect("remote-viewer launched successfully")
    # At once: the command waits a few seconds before it removes the file itself. The
    # viewer runs on its own and may not have read the file yet: only its name counts.
    p.interrupt()
    assert p.wait() == 130
    assert os.listdir(env.root / "tmp") == []
    deadline = time.monotonic() + DEFAULT_TIMEOUT  # the viewer's log line, whenever it comes
    while not launches(env):
        assert time.monotonic() < deadline, "the viewer never ran"
        time.sleep(0.05)
    [launch] = launches(env)
    assert os.path.dirname(launch["args"][-1]) == str(env.root / "tmp")
    assert not os.path.exists(launch["args"][-1])
