"""The sshd wait of `vorna up` and `vorna restart` against a guest that never answers
right: the probes it makes before its deadline and the whole pause after each. The
runs go one after another, so that no other run of this file slows a probe down: a
probe's own time counts against the deadline."""
import os
import time

API = "/api/v4"


def test_the_sshd_wait_probes_only_before_its_deadline(guest_world, vorna_env, run_vorna):
    # A probe begins only while the deadline lies ahead, and every failed probe is
    # followed by the whole 10 s pause, the last one too: with 19 s the guest is
    # probed at 0 and 10 s and the wait gives up at 20 s (the unit test drives 11 s
    # on its own clock; here a probe's own time counts, and 19 s leaves it 9 of
    # them). Before, the pause that reached the deadline was cut there (1, 3, 12 and
    # 19 s of pauses instead of 10, 10, 20 and 20); and earlier still one more probe
    # followed it (2, 2 and 3 probes for 1, 3 and 12 s), and a timeout of 0 probed
    # once.
    cases = [
        # (command, desktop suffix, state, timeout, probes, exit status)
        ("up", "up6", "Stopped", "0", 0, 1),
        ("restart", "up30", "Started", "0", 0, 1),
        ("up", "up31", "Stopped", "1", 1, 1),
        ("up", "up36", "Stopped", "3", 1, 1),
        ("up", "up38", "Stopped", "19", 2, 1),
        ("up", "up37", "Stopped", "12", 2, 1),
    ]
    guest_world.user_key(vorna_env)
    for command, suffix, state, timeout, probes, status in cases:
        d = guest_world.desktop(suffix, suffix, status=state)
        guest_world.setup(vorna_env, [d])
        user = guest_world.user(d)
        # Each failed session uses up one of ten.
        guest_world.sshd.play(user, fail="bastion: guest unreachable", code=1, times=10)
        began = time.monotonic()
        out = run_vorna(command, suffix, "--timeout", timeout)
        elapsed = time.monotonic() - began
        assert (out.returncode, out.stdout) == (status, ""), (suffix, out.stderr)
        last = "bastion: guest unreachable" if probes else ""
        assert out.stderr.endswith("\u2717 %s not reachable after %ss\nLast error: %s\n" % (suffix, timeout, last)), \
            (suffix, out.stderr)
        with open(os.path.join(guest_world.sshd.play_dir, user, "fail")) as f:
            assert int(f.read().strip()) == 10 - probes, suffix
        calls = guest_world.api_calls()
        assert calls.count(("PUT", API + "/item/desktop/%s/start" % d["id"])) == 1, suffix
        # The pauses after the probes were taken whole (a lower bound: the run also
        # started the desktop and probed).
        assert elapsed >= 10 * probes, (suffix, elapsed)
