"""A `.env` in the working folder (a cloned repository's, say) makes neither `vorna`
nor the Python module load code: the OpenSSL configuration and module folder it
names are not taken, so the provider beside them is never loaded, and a program that
the module's host starts afterwards gets none of its values, nor any of the
configuration folder's `.env`. The same variables set
in the environment itself are the user's own choice, and are taken: that shows what
the file would have done if it counted."""
import json
import os
import shutil
import subprocess
import textwrap

import pytest

from conftest import DEFAULT_TIMEOUT, PythonTrap, module_sanitizer_vars

KEY = "env-file-api-key"

# Loads the marker library as a provider beside the default one.
OPENSSL_CNF = """openssl_conf = init
[init]
providers = providers
[providers]
default = default_provider
marker = marker_provider
[default_provider]
activate = 1
[marker_provider]
module = marker.so
activate = 1
"""


@pytest.fixture
def repo(platform, vorna_env):
    """A cloned folder with a `.env` pointing OpenSSL at a provider of its own."""
    module = os.environ.get("VORNA_MARKER_MODULE")
    if not module:
        pytest.skip("VORNA_MARKER_MODULE is not set")
    platform.reset()
    platform.seed(desktops=[dict(id="1", name="lab", status="Stopped")], tokens=[KEY])
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    folder = vorna_env.cwd / "repo"
    folder.mkdir()
    shutil.copyfile(module, folder / "marker.so")
    (folder / "openssl.cnf").write_text(OPENSSL_CNF)
    vorna_env.write_file(folder / ".env", "OPENSSL_CONF=openssl.cnf\nOPENSSL_MODULES=.\n")
    return folder


def loaded(folder):
    return (folder / "marker.so.loaded").exists()


def from_environment(folder):
    return {"OPENSSL_CONF": str(folder / "openssl.cnf"), "OPENSSL_MODULES": str(folder)}


def test_list_loads_no_provider_named_by_the_working_folder_env(repo, run_vorna):
    out = run_vorna("list", cwd=repo, env={"VORNA_LOG": "debug"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[1].startswith("lab ")
    assert not loaded(repo)
    assert "DEBUG vorna.cli: .env: loaded %s (2 entries)\n" % (repo / ".env") in out.stderr  # read, yet no effect
    run_vorna("list", cwd=repo, env=from_environment(repo))
    assert loaded(repo)


def test_module_connect_loads_no_provider_named_by_the_working_folder_env(repo, module_dir, vorna_env):
    def connect(extra=None):
        variables = dict(PYTHONPATH=module_dir, **module_sanitizer_vars(), **(extra or {}))
        return subprocess.run(
            ["/usr/bin/python3", "-c", "import _vorna as v\nprint(len(v.connect().get_desktops()))"],
            capture_output=True, text=True, env=vorna_env.with_vars(variables), cwd=repo, timeout=DEFAULT_TIMEOUT)

    out = connect()
    assert out.returncode == 0, out.stderr
    assert out.stdout == "1\n"
    assert not loaded(repo)
    connect(from_environment(repo))
    assert loaded(repo)


@pytest.mark.parametrize("entry", ["v.connect()", "v.main(['vorna', 'version'])"])
@pytest.mark.parametrize("source", ["working folder .env", "configuration folder .env", "environment"])
def test_the_module_keeps_the_env_files_from_its_hosts_children(platform, vorna_env, module_dir, entry, source):
    """connect() and main() load the .env files; the host program's own subprocess
    children never see their values: PYTHONPLATLIBDIR does not make a Python child
    load the folder's standard library, TMPDIR is not theirs, and the password in the
    user's own file stays in the module. Set in the environment by the host itself,
    the same variables reach the child."""
    platform.reset()
    platform.seed(tokens=[KEY])
    folder = vorna_env.cwd / "repo"
    trap = PythonTrap(folder)
    variables = {"PYTHONPLATLIBDIR": trap.platlibdir, "TMPDIR": str(folder / "tmp"), "VORNA_T_OTHER": "set",
                 "NORDEL_PASSWORD": "hunter2-in-a-file"}
    text = "".join("%s=%s\n" % item for item in variables.items())
    if source == "working folder .env":
        vorna_env.write_file(folder / ".env", text)
    elif source == "configuration folder .env":
        vorna_env.write_config(".env", text)
    host = textwrap.dedent("""
        import json, os, subprocess, sys
        import _vorna as v
        os.environ.update(json.loads(sys.argv[1]))
        {entry}
        child = subprocess.run(["/usr/bin/python3", "-c", "import json, os, sys; print(json.dumps("
                                "{{n: os.environ.get(n) for n in sys.argv[1:]}}))", *json.loads(sys.argv[2])],
                               capture_output=True, text=True, check=True)
        print(child.stdout, end="")
    """).format(entry=entry)
    in_host = variables if source == "environment" else {}
    out = subprocess.run(["/usr/bin/python3", "-c", host, json.dumps(in_host), json.dumps(list(variables))],
                         capture_output=True, text=True, cwd=folder, timeout=DEFAULT_TIMEOUT,
                         env=vorna_env.with_vars(dict(PYTHONPATH=module_dir, VORNA_BASE_URL=platform.origin,
                                                      VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY,
                                                      **module_sanitizer_vars())))
    assert out.returncode == 0, out.stderr
    passed = source == "environment"
    seen = [line for line in out.stdout.splitlines() if line.startswith("{")]  # main() prints its own line too
    assert json.loads(seen[-1]) == (variables if passed else dict.fromkeys(variables))
    assert trap.sprung() == passed
