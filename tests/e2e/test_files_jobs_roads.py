"""Files both ways through a real sshd playing the bastion, by the road they take: the
base64 road when scp fails, scp's complaint shown but never obeyed, a backslash kept
as part of a name in a POSIX guest."""
from guest_files import all_bytes, box, write_tree  # noqa: F401


def test_transfers_take_the_base64_road_when_scp_fails(box, guest_world, vorna_env, run_vorna, tmp_path):
    broken = tmp_path / "broken-bin"
    broken.mkdir()
    (broken / "scp").write_text("#!/bin/sh\necho 'scp: Connection closed' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    env = {"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])}

    write_tree(vorna_env.cwd / "slow", {"a.bin": all_bytes(), "b/empty": b""})
    push = run_vorna("push", "box", "slow", env=env)
    assert push.returncode == 0, push.stderr
    assert "scp unavailable (scp: Connection closed); falling back to base64 (slow)\n" in push.stderr
    assert box.files("slow") == {"a.bin": all_bytes(), "b/empty": b""}

    pull = run_vorna("pull", "box", "slow/a.bin", "back.bin", env=env)
    assert pull.returncode == 0, pull.stderr
    assert (vorna_env.cwd / "back.bin").read_bytes() == all_bytes()
    pulled_empty = run_vorna("pull", "box", "slow/b/empty", "back-empty", env=env)
    assert pulled_empty.returncode == 0, pulled_empty.stderr
    assert (vorna_env.cwd / "back-empty").read_bytes() == b""


def test_what_scp_says_reaches_the_terminal_printable(box, vorna_env, run_vorna, tmp_path):
    # scp's complaint comes from the far side too: it is shown, never obeyed, and
    # cannot forge a line of its own.
    broken = tmp_path / "broken-bin"
    broken.mkdir()
    (broken / "scp").write_text("#!/bin/sh\nprintf 'scp: \\033]0;owned\\007\\033[2J\\r\\nerror: fake' >&2\nexit 1\n")
    (broken / "scp").chmod(0o755)
    write_tree(vorna_env.cwd / "esc", {"a.txt": b"a\n"})
    push = run_vorna("push", "box", "esc", env={"PATH": "%s:%s" % (broken, vorna_env.vars["PATH"])})
    assert push.returncode == 0, push.stderr
    assert "scp unavailable (scp: \ufffd]0;owned\ufffd\ufffd[2J / error: fake)" in push.stderr
    assert not any(c in push.stderr for c in "\x1b\x07\r")
    assert box.files("esc") == {"a.txt": b"a\n"}


def test_a_backslash_is_part_of_a_name_in_a_posix_guest(box, vorna_env, run_vorna):
    box.put("a/b", b"the file b in the folder a\n")
    box.put("a\\b", b"the file named a\\b\n")
    out = run_vorna("pull", "box", "a\\b", "got")
    assert out.returncode == 0, out.stderr
    assert (vorna_env.cwd / "got").read_bytes() == b"the file named a\\b\n"

    (vorna_env.cwd / "up").mkdir()
    (vorna_env.cwd / "up" / "x\\y").write_bytes(b"sent under its own name\n")
    pushed = run_vorna("push", "box", "up/x\\y")
    assert pushed.returncode == 0, pushed.stderr
    assert (box.home / "x\\y").read_bytes() == b"sent under its own name\n"
    assert not (box.home / "x").exists()
