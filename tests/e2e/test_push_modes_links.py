"""What `vorna push` leaves of the guest's own folders: their modes, a destination
that is the user's link to a folder elsewhere, and a folder pushed read-only that is
pushed again. A real sshd plays the bastion in front of this machine's sh; the guest's
own files and folders are made in the throwaway account's home."""
import re
import stat

import pytest

from guest_files import ARROW, CHECK, box, write_tree  # noqa: F401


def summary(what):
    return "%s proj %s box:proj  \\(%s, \\d+\\.\\ds\\)\n" % (CHECK, ARROW, what)


def mode(path):
    return stat.S_IMODE(path.lstat().st_mode)


# The guest shares its project with a group (setgid) and holds a folder anyone may
# write in (sticky): no push, full or not, changes either mode, whatever mode the
# local folders have. A folder the push makes is one the guest's owner can write in.
def test_a_push_keeps_the_modes_of_the_guest_folders(box, vorna_env, run_vorna):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"a.txt": b"a\n", "sub/b.txt": b"b\n", "new/deep/c.txt": b"c\n"})
    for folder in (src, src / "sub", src / "new", src / "new" / "deep"):
        folder.chmod(0o700)
    box.put("proj/a.txt", b"the guest's a\n")
    box.put("proj/sub/b.txt", b"the guest's b\n")
    folders = {"proj": 0o2775, "proj/sub": 0o1777}
    for rel, wanted in folders.items():
        box.folder(rel, wanted)
    for args, what in (((), "3 changed, 0 removed"), (("--full",), "full push")):
        out = run_vorna("push", "box", "proj", *args)
        assert out.returncode == 0, out.stderr
        assert re.fullmatch(summary(what), out.stderr), out.stderr
        assert {rel: mode(box.home / rel) for rel in folders} == folders, args
        assert box.files("proj") == {"a.txt": b"a\n", "sub/b.txt": b"b\n", "new/deep/c.txt": b"c\n"}
        assert all(mode(box.home / rel) & 0o700 == 0o700 for rel in ("proj/new", "proj/new/deep"))


# A local folder that nobody may write in is sent, changed and sent again, and a
# mirror removes from it what went locally.
@pytest.mark.parametrize("mirror", [(), ("--mirror",)])
def test_a_read_only_local_folder_is_pushed_again_and_again(box, vorna_env, run_vorna, mirror):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"ro/f.txt": b"one\n", "ro/g.txt": b"gone soon\n"})
    for folder in (src / "ro", src):
        folder.chmod(0o555)
    try:
        first = run_vorna("push", "box", "proj", *mirror)
        assert first.returncode == 0, first.stderr
        (src / "ro" / "f.txt").write_bytes(b"two\n")
        (src / "ro" / "g.txt").unlink()
        again = run_vorna("push", "box", "proj", *mirror)
    finally:
        for folder in (src, src / "ro"):
            folder.chmod(0o755)
    assert again.returncode == 0, again.stderr
    assert re.fullmatch(summary("1 changed, %d removed" % len(mirror)), again.stderr), again.stderr
    expected = {"ro/f.txt": b"two\n"}
    if not mirror:
        expected["ro/g.txt"] = b"gone soon\n"
    assert box.files("proj") == expected


# The user keeps the project on a data disk: ~/proj is a link to it. Every kind of
# push goes into the link's folder and leaves the link as it was; a link the guest
# holds below it is never gone through (the push makes a folder in its place).
def test_a_push_into_the_users_own_link_goes_into_the_links_folder(box, vorna_env, run_vorna):
    src = vorna_env.cwd / "proj"
    write_tree(src, {"keep.txt": b"kept\n", "new.txt": b"new\n", "lnk/mine.txt": b"the push's own\n"})
    data = box.home / "data" / "proj"
    box.put("data/proj/keep.txt", b"kept\n")
    box.put("data/proj/old.txt", b"the guest's only\n")
    victim = box.put("outside/victim.txt", b"not the push's\n")
    box.link("data/proj/lnk", str(box.home / "outside"))
    link = box.link("proj", str(data))

    steps = [
        ((), "2 changed, 0 removed", {"keep.txt", "new.txt", "lnk/mine.txt", "old.txt"}),
        (("--mirror",), "0 changed, 1 removed", {"keep.txt", "new.txt", "lnk/mine.txt"}),
        (("--full",), "full push", {"keep.txt", "new.txt", "lnk/mine.txt", "extra.txt"}),
        (("--mirror", "--full"), "full push", {"keep.txt", "new.txt", "lnk/mine.txt"}),
    ]
    for args, what, files in steps:
        if "--full" in args:
            box.put("data/proj/extra.txt", b"made in the guest meanwhile\n")
        out = run_vorna("push", "box", "proj", *args)
        assert out.returncode == 0, (args, out.stderr)
        assert re.fullmatch(summary(what), out.stderr), (args, out.stderr)
        assert link.is_symlink() and str(link.readlink()) == str(data), args
        assert set(box.files("data/proj")) == files, args
        assert not (data / "lnk").is_symlink()
        assert victim.read_bytes() == b"not the push's\n"
        assert sorted(p.name for p in victim.parent.iterdir()) == ["victim.txt"]
