"""The command line's grammar outcomes as a user meets them: streams and exit codes."""
import os
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, sanitizer_vars

VORNA = os.environ.get("VORNA_BIN")

pytestmark = pytest.mark.skipif(not VORNA, reason="VORNA_BIN is not set")


def run(tmp_path, *args):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           **sanitizer_vars()}
    return subprocess.run([VORNA, *args], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=DEFAULT_TIMEOUT)


@pytest.mark.parametrize(
    "args, code, stream, start",
    [
        ([], 2, "stderr", "Manage VornaVDI virtual desktops on the Nordel educational platform\n\nUsage: vorna <COMMAND>"),
        (["-h"], 0, "stdout", "Manage VornaVDI virtual desktops"),
        (["--help"], 0, "stdout", "Manage VornaVDI virtual desktops"),
        (["seed"], 2, "stderr", "Build a local cloud-init / kickstart seed ISO\n\nUsage: vorna seed <COMMAND>"),
        (["ssh", "--help"], 0, "stdout", "Open an SSH session to a desktop via the VornaVDI bastion.\n\nWith a"),
        (["help"], 2, "stderr", "error: unrecognized subcommand 'help'"),
        (["--version"], 2, "stderr", "error: unexpected argument '--version' found"),
        (["lis"], 2, "stderr", "error: unrecognized subcommand 'lis'"),
        (["stop", "web1", "--timeout=soon"], 2, "stderr", "error: invalid value 'soon' for '--timeout <TIMEOUT>'"),
        # a wait of not-a-number or of negative seconds, in either form, before anything runs
        (["exec", "box", "--timeout", "nan", "--", "true"], 2, "stderr",
         "error: invalid value 'nan' for '--timeout <TIMEOUT>': expected a number of seconds, 0 or more\n"),
        (["exec", "box", "--timeout", "-1", "--", "true"], 2, "stderr",
         "error: invalid value '-1' for '--timeout <TIMEOUT>': expected a number of seconds, 0 or more\n"),
        (["up", "box", "--timeout=-inf"], 2, "stderr",
         "error: invalid value '-inf' for '--timeout <TIMEOUT>': expected a number of seconds, 0 or more\n"),
        (["job", "box", "s.sh", "-r", "r", "-o", "o", "--poll", "NaN"], 2, "stderr",
         "error: invalid value 'NaN' for '--poll <POLL>': expected a number of seconds, 0 or more\n"),
    ],
)
def test_grammar_outcomes(tmp_path, args, code, stream, start):
    done = run(tmp_path, *args)
    assert done.returncode == code
    out, other = (done.stdout, done.stderr) if stream == "stdout" else (done.stderr, done.stdout)
    assert out.startswith(start)
    assert other == ""


def test_a_command_that_fails_ends_with_one_error_line(tmp_path):
    done = run(tmp_path, "job", "web1", "missing.sh", "-r", "r", "-o", "o")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == "error: missing.sh does not exist\n"
