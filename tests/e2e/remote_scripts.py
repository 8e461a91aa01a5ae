"""What the tests of the module's `Remote` class share: a desktop whose route `vorna up`
has cached (`box`), and a fresh interpreter to run a test's script in (`py`); a test file
takes the fixtures with `from remote_scripts import box, py`."""
import json
import subprocess
import textwrap

import pytest

from conftest import module_sanitizer_vars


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
