"""The command line's frame as a user meets it: version and logout, the error line,
logging levels and .env files, terminal behaviour, and Ctrl-C."""
import json
import os
import subprocess
import termios
import time

import pytest

from conftest import DEFAULT_TIMEOUT

DEBUG_NOTE = "DEBUG vorna.cli: .env: loaded "
CREDENTIALS_HINT = (
    "error: stdin is not a terminal: cannot prompt for credentials. Set NORDEL_USERNAME/NORDEL_PASSWORD "
    "(e.g. in a .env file), or run from an interactive shell.\n"
)


# ---- version and logout -------------------------------------------------------------


def test_version_prints_the_version_on_standard_output(run_vorna, pty_vorna):
    done = run_vorna("version")
    assert (done.returncode, done.stdout, done.stderr) == (0, "vorna 0.4.6\n", "")
    # On a terminal the line is the same, unstyled.
    p = pty_vorna("version")
    assert p.wait() == 0
    assert p.output == b"vorna 0.4.6\r\n"


# The libraries a process may map at start: the loader, libc and libm; the vDSO is no file.
START_LIBRARIES = {"ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6"}


def waits_in_write(pid):
    """Whether the process sleeps in a write(2): by its system call where the kernel
    shows it, else by the kernel function it waits in."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        if fields and fields[0].isdigit():
            return fields[0] == "1"  # write, on x86-64
    except OSError:
        pass
    with open(f"/proc/{pid}/wchan") as f:
        return "pipe_write" in f.read()


def mapped_libraries(pid):
    """The shared objects mapped into a live process, by file name."""
    names = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                name = os.path.basename(fields[5].strip())
                if ".so" in name:
                    names.add(name)
    return names


@pytest.mark.skipif(os.environ.get("VORNA_LEAN_START", "1") == "0",
                    reason="this build links its libraries normally (no first-use opening or no carried libraries)")
def test_version_maps_only_libc_and_libm(vorna_bin, vorna_env):
    # Standard output is a pipe filled to the brim, so the process stops at its one
    # write, its work done, and its map can be read while it waits.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    proc = subprocess.Popen([vorna_bin, "version"], stdin=subprocess.DEVNULL, stdout=write_end,
                            stderr=subprocess.DEVNULL, env=vorna_env.with_vars(), cwd=vorna_env.cwd)
    os.close(write_end)
    try:
        # Waiting for the write: the process sleeps in it with the pipe full.
        deadline = time.monotonic() + 30
        while not waits_in_write(proc.pid):
            assert proc.poll() is None, "vorna version ended without writing"
            assert time.monotonic() < deadline, "vorna version never wrote its line"
            time.sleep(0.005)
        libraries = mapped_libraries(proc.pid)
    finally:
        drained = b""
        while chunk := os.read(read_end, 65536):
            drained += chunk
        os.close(read_end)
        proc.wait(timeout=30)
    assert drained.endswith(b"vorna 0.4.6\n")
    assert libraries <= START_LIBRARIES, f"also mapped: {sorted(libraries - START_LIBRARIES)}"
    assert "libc.so.6" in libraries  # the map was read, and names what it should


@pytest.mark.parametrize("xdg", ["set", "empty"])
def test_logout_removes_sessions_and_confirmations(vorna_env, run_vorna, xdg):
    # With XDG_CONFIG_HOME empty the folder is HOME/.config/vorna: the same place here.
    for name, value in [
        ("vornavdi.json", {"token": "t", "username": "u@x", "expires_at": "2099-01-01T00:00:00Z"}),
        ("session.json", {"username": "u@x"}),
        ("desktop-creds.json", {"confirmed": ["d1"]}),
        ("routes.json", {}),
    ]:
        vorna_env.write_config(name, json.dumps(value))
    done = run_vorna("logout", env={"XDG_CONFIG_HOME": ""} if xdg == "empty" else None)
    assert (done.returncode, done.stdout, done.stderr) == (0, "Logged out successfully\n", "")
    left = sorted(p.name for p in vorna_env.config.iterdir())
    assert left == ["routes.json"]


def test_logout_without_a_configuration_folder(vorna_env, run_vorna):
    done = run_vorna("logout")
    assert (done.returncode, done.stdout, done.stderr) == (0, "Logged out successfully\n", "")
    assert not vorna_env.xdg.exists()  # nothing is created to log out


# ---- the error line ------------------------------------------------------------------


def test_a_failed_command_ends_with_one_error_line_red_only_on_a_terminal(run_vorna, pty_vorna):
    done = run_vorna("list")
    assert done.returncode == 1
    assert done.stdout == ""
    last = done.stderr.splitlines(keepends=True)[-1]
    assert last.startswith("error: ") and last.endswith("\n")
    assert "\x1b" not in done.stderr

    p = pty_vorna("list", stdin=subprocess.DEVNULL)
    assert p.wait() == 1
    assert b"\x1b[31m" + last.rstrip("\n").encode() + b"\x1b[0m\r\n" in p.output


# ---- logging and .env files -------------------------------------------------------------


@pytest.mark.parametrize(
    "value, debug",
    [("debug", True), ("Debug", True), ("info", False), ("WARNING", False), ("TRACE", False), ("", False),
     ("bogus", False), ("critical", False)],
)
def test_vorna_log_sets_the_level(vorna_env, run_vorna, value, debug):
    vorna_env.write_file(vorna_env.cwd / ".env", "SOMETHING=1\n")
    done = run_vorna("version", env={"VORNA_LOG": value})
    assert done.returncode == 0
    assert (DEBUG_NOTE in done.stderr) == debug
    if debug:
        assert done.stderr.startswith(DEBUG_NOTE + str(vorna_env.cwd / ".env"))


def _files(vorna_env, cwd_text=None, config_text=None, cwd_mode=0o600, above=0):
    cwd = vorna_env.cwd
    for i in range(above):
        cwd = cwd / ("sub%d" % i)
    cwd.mkdir(parents=True, exist_ok=True)
    if cwd_text is not None:
        vorna_env.write_file(vorna_env.cwd / ".env", cwd_text, cwd_mode)
    if config_text is not None:
        vorna_env.write_config(".env", config_text)
    return cwd


@pytest.mark.parametrize(
    "case, files, env, debug",
    [
        ("working folder file", dict(cwd_text="VORNA_LOG=DEBUG\n"), None, True),
        ("configuration folder file", dict(config_text="VORNA_LOG=DEBUG\n"), None, True),
        ("found two folders up", dict(cwd_text="VORNA_LOG=DEBUG\n", above=2), None, True),
        ("working folder beats configuration folder",
         dict(cwd_text="VORNA_LOG=DEBUG\n", config_text="VORNA_LOG=ERROR\n"), None, True),
        ("working folder beats configuration folder (other way)",
         dict(cwd_text="VORNA_LOG=ERROR\n", config_text="VORNA_LOG=DEBUG\n"), None, False),
        ("environment beats both",
         dict(cwd_text="VORNA_LOG=DEBUG\n", config_text="VORNA_LOG=DEBUG\n"), {"VORNA_LOG": "ERROR"}, False),
        ("bad entry ends the file, the other file still loads",
         dict(cwd_text="not an entry\nVORNA_LOG=ERROR\n", config_text="VORNA_LOG=DEBUG\n"), None, True),
        ("entries before a bad one stay",
         dict(cwd_text="export VORNA_LOG='debug'\n!!!\nVORNA_LOG=ERROR\n"), None, True),
        ("group-writable file is ignored", dict(cwd_text="VORNA_LOG=DEBUG\n", cwd_mode=0o664), None, False),
        ("world-writable file is ignored", dict(cwd_text="VORNA_LOG=DEBUG\n", cwd_mode=0o602), None, False),
    ],
)
def test_env_files_and_their_precedence(vorna_env, run_vorna, case, files, env, debug):
    cwd = _files(vorna_env, **files)
    done = run_vorna("version", env=env, cwd=cwd)
    assert done.returncode == 0
    assert done.stdout == "vorna 0.4.6\n"
    assert ("DEBUG vorna.cli" in done.stderr) == debug, done.stderr


def test_skipped_env_file_is_mentioned_only_at_debug(vorna_env, run_vorna):
    path = vorna_env.write_file(vorna_env.cwd / ".env", "NORDEL_PASSWORD=hunter2\n", 0o666)
    quiet = run_vorna("version")
    assert quiet.stderr == ""
    loud = run_vorna("version", env={"VORNA_LOG": "debug"})
    assert "DEBUG vorna.cli: .env: skipped %s: writable by group or others\n" % path in loud.stderr
    assert "hunter2" not in loud.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a file to another user needs root")
def test_env_file_owned_by_another_user_is_ignored(vorna_env, run_vorna):
    path = vorna_env.write_file(vorna_env.cwd / ".env", "VORNA_LOG=DEBUG\n")
    os.chown(path, 65534, -1)
    done = run_vorna("version")
    assert "DEBUG" not in done.stderr
    done = run_vorna("version", env={"VORNA_LOG": "debug"})
    assert "skipped %s: owned by another user" % path in done.stderr


def test_env_fifo_does_not_block_start_up(vorna_env, run_vorna):
    os.mkfifo(vorna_env.cwd / ".env", 0o600)
    done = run_vorna("version", env={"VORNA_LOG": "debug"})
    assert done.returncode == 0


# ---- prompts and Ctrl-C ------------------------------------------------------------------
# `login` asks for the user name and the password when they are not set; it is the
# command used here to hold a prompt open.


def test_prompt_without_a_terminal_names_what_to_set(run_vorna):
    done = run_vorna("login")
    assert done.returncode == 1
    assert done.stderr.endswith(CREDENTIALS_HINT)


def test_ctrl_c_at_a_prompt_exits_130_with_the_message(pty_vorna):
    p = pty_vorna("login")
    p.expect("Username")
    p.interrupt()
    assert p.wait() == 130
    # Standard error is the terminal: the cursor is shown again before the message.
    assert p.output.endswith(b"\x1b[?25h\r\nAborted.\r\n")


def test_ctrl_c_with_standard_error_in_a_file(pty_vorna, tmp_path):
    with open(tmp_path / "err", "wb") as err:
        p = pty_vorna("login", stderr=err)
        p.expect("Username")
        p.interrupt()
        assert p.wait() == 130
    text = (tmp_path / "err").read_bytes()
    assert text.endswith(b"\nAborted.\n")
    assert b"\x1b" not in text


def test_ctrl_c_at_the_password_prompt_gives_the_echo_back(pty_vorna):
    p = pty_vorna("login", env={"NORDEL_USERNAME": "someone"})
    p.expect("Password: ")
    assert not termios.tcgetattr(p.master)[3] & termios.ECHO  # typing is hidden
    p.send("half-typed")
    p.interrupt()
    assert p.wait() == 130
    assert b"half-typed" not in p.output
    assert termios.tcgetattr(p.master)[3] & termios.ECHO


def test_a_closed_standard_output_does_not_change_the_exit_code(vorna_bin, vorna_env):
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write to standard output fails
    try:
        done = subprocess.run([vorna_bin, "version"], stdout=write_end, stderr=subprocess.PIPE,
                              env=vorna_env.with_vars(), cwd=vorna_env.cwd, timeout=DEFAULT_TIMEOUT)
    finally:
        os.close(write_end)
    assert done.returncode == 0
