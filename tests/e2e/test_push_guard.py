"""What `vorna push` may touch in a guest: nothing outside the folder it names, nothing
reported that did not happen. A real sshd plays the bastion in front of this
machine's sh; the guest's own files are made in the throwaway account's home."""
import itertools
import os
import re
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT
from guest_files import ARROW, CHECK, Box, broken_scp_env, write_tree

_ids = itertools.count(1)


@pytest.fixture
def guest(guest_world, vorna_env, run_vorna):
    return Box(guest_world, guest_world.up(vorna_env, run_vorna, "g%d" % next(_ids), "box"))


HEX = "ab" * 32


# A name that a listing reads wrong may name a file through a link of the guest's;
# a link on the way below the destination stops the removal there, and the file
# stays. Nor does an unpacking write through a link of the guest's.
@pytest.mark.parametrize("case,error", [
    # A CR inside a folder's name once started a line of the listing of its own;
    # the name is not read back, and the file is neither compared nor removed.
    ("cr", None),
    # A line feed inside a name printed unescaped starts one whatever the reader.
    ("lf", "1 of the 2 files gone locally could not be removed from proj and stays there; nothing was sent"),
    # A folder of the tree is a link in the guest: the unpacking puts a folder in
    # its place rather than write through it.
    ("inner", None),
])
def test_a_push_never_acts_outside_the_destination(guest, vorna_env, run_vorna, case, error):
    write_tree(vorna_env.cwd / "proj", {"keep.txt": b"kept\n"})
    victim = guest.put("outside/victim.txt", b"not the push's to remove\n")
    guest.put("proj/keep.txt", b"kept\n")
    guest.link("proj/lnk", str(guest.home / "outside"))
    if case == "inner":
        write_tree(vorna_env.cwd / "proj", {"lnk/victim.txt": b"the push's own\n"})
    else:
        guest.put("proj/q%s%s  ./lnk/victim.txt" % ("\r" if case == "cr" else "\n", HEX), b"in the folder\n")
    guest.plain_sha256sum()
    out = run_vorna("push", "box", "proj", "--mirror")
    assert victim.read_bytes() == b"not the push's to remove\n"
    assert sorted(p.name for p in victim.parent.iterdir()) == ["victim.txt"]
    if case == "inner":
        assert out.returncode == 0, out.stderr
        assert re.fullmatch(summary("proj", "proj", "1 changed, 0 removed"), out.stderr), out.stderr
        assert not (guest.home / "proj" / "lnk").is_symlink()
        assert guest.files("proj") == {"keep.txt": b"kept\n", "lnk/victim.txt": b"the push's own\n"}
    elif error is None:
        assert out.returncode == 0, out.stderr
        assert re.fullmatch(summary("proj", "proj", "0 changed, 0 removed; 1 guest file could not be compared "
                                                    "\\(--mirror --full replaces the folder\\)"), out.stderr), out.stderr
    else:
        assert (out.returncode, out.stderr) == (1, "error: box: %s\n" % error)


def test_two_pushes_of_folders_of_one_name_each_unpack_their_own(guest, vorna_env, vorna_bin):
    # Each unpacking waits in the guest until the other's has begun too, so both
    # archives are in the destination at once.
    guest.script("""case "$SSH_ORIGINAL_COMMAND" in
    *"tar xzf "*) touch "$(dirname "$0")/unpack.$$"; n=0
        while [ "$(ls "$(dirname "$0")" | grep -c '^unpack\\.')" -lt 2 ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done ;;
esac""")
    write_tree(vorna_env.cwd / "a" / "cc", {"x.txt": b"from a\n"})
    write_tree(vorna_env.cwd / "b" / "cc", {"y.txt": b"from b\n"})
    pushes = [subprocess.Popen([vorna_bin, "push", "box", folder], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=vorna_env.with_vars(), cwd=vorna_env.cwd)
              for folder in ("a/cc", "b/cc")]
    for p in pushes:
        out, err = p.communicate(timeout=DEFAULT_TIMEOUT)
        assert (p.returncode, out) == (0, ""), err
        assert re.fullmatch("%s cc %s box:cc  \\(full push, \\d+\\.\\ds\\)\n" % (CHECK, ARROW), err), err
    assert sorted(p.name for p in (guest.home / "cc").iterdir()) == ["x.txt", "y.txt"]
    assert (guest.home / "cc" / "x.txt").read_bytes() == b"from a\n"
    assert [p.name for p in guest.home.iterdir() if ".push." in p.name] == []


def summary(name, root, what):
    return "%s %s %s box:%s  \\(%s, \\d+\\.\\ds\\)\n" % (CHECK, re.escape(name), ARROW, re.escape(root), what)


# A guest path that begins with "-" reaches every guest command as a path, never
# as an option or as "-" (the last folder, to cd), on either road of a file.
@pytest.mark.parametrize("road", ["scp", "base64"])
def test_guest_paths_that_begin_with_a_dash_are_paths(guest, vorna_env, run_vorna, tmp_path, road):
    env = broken_scp_env(vorna_env, tmp_path) if road == "base64" else None
    home_file = guest.put("in-home.txt", b"the home's own\n")
    write_tree(vorna_env.cwd, {"-x/a.txt": b"a\n", "-/a.txt": b"a\n", "-/b.txt": b"b\n", "-f.txt": b"file\n",
                               "proj/p.txt": b"p\n", "run.sh": b'echo ran; echo done > "$HOME/-out.txt"\n'})
    steps = [
        (["push", "box", "./-x"], summary("-x", "-x", "full push")),
        (["push", "box", "./-x"], summary("-x", "-x", "already identical")),
        (["push", "box", "./-", "--mirror"], summary("-", "-", "full push")),
        (["push", "box", "./-f.txt"], summary("-f.txt", "-f.txt", "full push")),
        (["push", "box", "proj", "--dest=-foo"], summary("proj", "-foo/proj", "full push")),
        (["push", "box", "./-f.txt", "--dest=-foo"], summary("-f.txt", "-foo/-f.txt", "full push")),
    ]
    for args, line in steps:
        out = run_vorna(*args, env=env)
        assert out.returncode == 0, (args, out.stderr)
        assert re.fullmatch("(scp unavailable .*\n)?(  .*\n)*" + line, out.stderr), (args, out.stderr)
    (vorna_env.cwd / "-" / "b.txt").unlink()
    mirrored = run_vorna("push", "box", "./-", "--mirror", env=env)
    assert re.fullmatch("(scp unavailable .*\n)?(  .*\n)*" + summary("-", "-", "0 changed, 1 removed"),
                        mirrored.stderr), mirrored.stderr
    assert sorted(p.name for p in (guest.home / "-").iterdir()) == ["a.txt"]
    assert (guest.home / "-x" / "a.txt").read_bytes() == b"a\n"
    assert (guest.home / "-f.txt").read_bytes() == b"file\n"
    assert (guest.home / "-foo" / "proj" / "p.txt").read_bytes() == b"p\n"
    assert (guest.home / "-foo" / "-f.txt").read_bytes() == b"file\n"
    assert [p.name for p in (guest.home / "-foo").iterdir() if ".push." in p.name] == []
    assert home_file.read_bytes() == b"the home's own\n"

    pulled = run_vorna("pull", "box", "--", "-x/a.txt", "got.txt", env=env)
    assert pulled.returncode == 0, pulled.stderr
    assert (vorna_env.cwd / "got.txt").read_bytes() == b"a\n"

    job = run_vorna("job", "box", "run.sh", "--result=-out.txt", "-o", "res.txt", "--dir=-jobs", "--poll", "0.5", env=env)
    assert job.returncode == 0, job.stderr
    assert (vorna_env.cwd / "res.txt").read_bytes() == b"done\n"
    assert (vorna_env.cwd / "res.txt.log").read_bytes() == b"ran\n"
    assert (guest.home / "-jobs" / "run.sh").exists()


def test_guest_files_whose_names_the_listing_cannot_give_back_are_counted_apart(guest, vorna_env, run_vorna):
    # "a:b" is a name like any other in a POSIX guest: compared, and sent once.
    src = vorna_env.cwd / "proj"
    write_tree(src, {"keep.txt": b"kept\n", "a:b": b"colon\n"})
    first = run_vorna("push", "box", "proj")
    assert first.returncode == 0, first.stderr
    odd = ["blank ", "nbsp\u00a0", "back\\slash", "line\nfeed", "cr\r", b"not-\xff-utf8"]
    made = [guest.put(os.path.join(b"proj", n if isinstance(n, bytes) else n.encode()).decode("utf-8", "surrogateescape"),
                      b"the guest's own\n") for n in odd]
    # Only a mirror has anything to do with guest files that are not sent: without
    # one they play no part in what the push says.
    uncompared = "; 6 guest files could not be compared \\(--mirror --full replaces the folder\\)"
    steps = [((), None, "already identical"), ((), b"changed\n", "1 changed, 0 removed"),
             (("--mirror",), None, "0 changed, 0 removed" + uncompared),
             (("--mirror",), b"again\n", "1 changed, 0 removed" + uncompared)]
    for args, change, what in steps:
        if change is not None:
            (src / "keep.txt").write_bytes(change)
        out = run_vorna("push", "box", "proj", *args)
        assert out.returncode == 0, out.stderr
        assert re.fullmatch(summary("proj", "proj", what), out.stderr), (args, out.stderr)
        assert all(p.read_bytes() == b"the guest's own\n" for p in made)


def test_a_failed_step_keeps_its_own_words_and_leaves_nothing_made_for_it(guest, vorna_env, run_vorna):
    write_tree(vorna_env.cwd / "proj", {"a.txt": b"a\n"})
    guest.put("afile", b"a file, not a folder\n")
    onto_a_file = run_vorna("push", "box", "proj", "--dest", "afile")
    assert onto_a_file.returncode == 1
    assert onto_a_file.stderr.startswith("error: box: mkdir afile failed: mkdir: "), onto_a_file.stderr

    guest.put("f.txt", b"f\n")
    for args, made in ((["f.txt", "newdir/"], "newdir"), (["missing.txt", "sub/dir/x.txt"], "sub")):
        out = run_vorna("pull", "box", *args)
        assert out.returncode == 1, out.stderr
        assert not (vorna_env.cwd / made).exists(), out.stderr
