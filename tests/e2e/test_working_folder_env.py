"""A `.env` in the working folder (a cloned repository's, say) makes neither `vorna`
nor the Python module load code: the OpenSSL configuration and module folder it
names are not taken, so the provider beside them is never loaded. The same
variables set in the environment itself are the user's own choice, and are taken:
that shows the provider would be loaded if they counted."""
import os
import shutil
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, module_sanitizer_vars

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
    for name in ("OPENSSL_CONF", "OPENSSL_MODULES"):
        assert ("%s: skipped %s: only the environment or the configuration folder's .env may set it"
                % (repo / ".env", name)) in out.stderr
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
