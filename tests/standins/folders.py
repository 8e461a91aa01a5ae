"""Folders that another user can reach.

A test that runs a program as another user (`nobody`, or a throwaway login account of
the sshd stand-in) places everything that user runs or reads in a folder that user can
get to: never in the source or build folder, which may lie below a private home or a
folder of mode 0700 (a checkout made in `mktemp -d`), nor in pytest's own temporary
folder (mode 0700).

- `reachable_root()`: a temporary folder that every user can pass through: the
  system's (TMPDIR, else /tmp) when every folder on its path lets others through,
  else /tmp or /var/tmp.
- `reachable_folder(prefix)`: a fresh folder of mode 0755 below it.
- `place(source, folder, name=None, mode=0o755)`: a copy of a file in such a folder.
- `sanitizer_vars_in(folder)`: a sanitizer build's options for a program run as
  another user, its leak suppressions copied into such a folder.
"""
import os
import shutil
import stat
import tempfile


def passable(path):
    """Whether every folder from / down to `path` lets other users through."""
    path = os.path.realpath(path)
    while True:
        try:
            st = os.stat(path)
        except OSError:
            return False
        if not stat.S_ISDIR(st.st_mode) or not st.st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def reachable_root():
    for candidate in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if passable(candidate):
            return candidate
    raise RuntimeError("no temporary folder that other users can reach: neither %s, /tmp nor /var/tmp"
                       % tempfile.gettempdir())


def reachable_folder(prefix):
    """A fresh folder (mode 0755) that other users can reach; the caller removes it."""
    path = tempfile.mkdtemp(prefix=prefix, dir=reachable_root())
    os.chmod(path, 0o755)
    return path


def place(source, folder, name=None, mode=0o755):
    """Copies the file `source` into `folder` (under its own name unless `name` is
    given) with the permission bits `mode`; returns the copy's path."""
    target = os.path.join(folder, name or os.path.basename(source))
    shutil.copyfile(source, target)
    os.chmod(target, mode)
    return target


def sanitizer_vars_in(folder):
    """A sanitizer build's leak options (LSAN_OPTIONS) with the suppressions file they
    name copied into `folder`, where another user can read it; nothing otherwise."""
    options = os.environ.get("LSAN_OPTIONS")
    if not options:
        return {}
    parts = []
    for part in options.split(":"):
        if part.startswith("suppressions="):
            part = "suppressions=" + place(part.split("=", 1)[1], folder, "lsan_suppressions.txt", 0o644)
        parts.append(part)
    return {"LSAN_OPTIONS": ":".join(parts)}
