"""Lines of the command line's own reports that carry text from the platform or a
guest (a desktop's name, a medium's id, a job's log) end to end: the text is shown,
never obeyed. Standard output and error are pipes here, where a plain data writer
would pass bytes through as they are; every one of these lines is a message."""
import itertools

import pytest

API = "/api/v4"
URL = "https://images.example/os.iso"
# A window title, a screen clear and the one-byte form of a control sequence.
HOSTILE = "ev\x1b]0;owned\x07\x1b[2J\u009b31mil"
SHOWN = "ev\ufffd]0;owned\ufffd\ufffd[2J\ufffd31mil"

_ids = itertools.count(1)


def suffix():
    return "ot%d" % next(_ids)


def hardware_change(world, env, run_vorna):
    definition = {"id": "", "name": HOSTILE, "description": "", "guest_properties": {},
                  "hardware": {"vcpus": 2, "memory": 4, "boot_order": ["disk"]}, "reservables": {"vgpus": None},
                  "image": {"id": "default.png", "type": "stock"}}
    d = world.desktop(suffix(), HOSTILE, status="Stopped")
    definition["id"] = d["id"]
    d["_definition"] = definition
    world.setup(env, [d])
    return run_vorna("hardware", HOSTILE, "--vcpus", "4"), 0


def media_add(world, env, run_vorna):
    world.setup(env, [])
    world.platform.seed(media=[], shared_media=[], media_failures={}, download_plans={}, next_media_ids=[HOSTILE])
    return run_vorna("media", "add", HOSTILE, "--url", URL), 0


def failed_job_log(world, env, run_vorna):
    world.up(env, run_vorna, suffix(), "box")
    (env.cwd / "fail.sh").write_text("printf '%s\\n'; exit 3\n" % HOSTILE.replace("\x1b", "\\033").replace(
        "\x07", "\\007").replace("\u009b", "\\302\\233"))
    return run_vorna("job", "box", "fail.sh", "-r", "out/never.txt", "-o", "o.txt", "--poll", "0",
                     "--timeout", "300"), 1


def ssh_hint(world, env, run_vorna):
    d = world.desktop(suffix(), HOSTILE)
    world.setup(env, [d])
    world.user_key(env)
    world.sshd.play(world.user(d), fail="ssh: connect to host 10.20.0.9 port 22: Connection refused")
    return run_vorna("ssh", HOSTILE, "--", "true"), 255


def up_setup_guidance(world, env, run_vorna):
    d = world.desktop(suffix(), HOSTILE, status="Stopped")
    world.setup(env, [d])
    world.user_key(env)
    world.sshd.play(world.user(d), fail="ssh: connect to host 10.20.0.7 port 22: Connection refused")
    return run_vorna("up", HOSTILE, "--timeout", "1"), 2


def up_login_guidance(world, env, run_vorna):
    d = world.desktop(suffix(), HOSTILE)
    world.setup(env, [d])
    world.user_key(env)
    world.sshd.play(world.user(d), fail="Unable to authenticate to guest 10.20.0.8 as user 'user'", code=1)
    return run_vorna("up", HOSTILE, "--timeout", "600"), 3


@pytest.mark.parametrize("case, line", [
    (hardware_change, SHOWN),  # the name under "Updated ..."
    (media_add, "\u2713 Media '%s' ready (id: %s)." % (SHOWN, SHOWN)),
    (failed_job_log, SHOWN),  # the log's tail under the failure
    (ssh_hint, "{0}) and, in the guest:".format(SHOWN)),
    (up_setup_guidance, "Then: vorna up '%s'" % SHOWN),
    (up_login_guidance, "  vorna up '%s'" % SHOWN),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_outside_text_in_a_report_line_is_shown_not_obeyed(guest_world, vorna_env, run_vorna, case, line):
    out, code = case(guest_world, vorna_env, run_vorna)
    assert out.returncode == code, out.stdout + out.stderr
    text = out.stdout + out.stderr
    assert [c for c in text if c == "\x1b" or "\x80" <= c <= "\x9f"] == [], text
    assert any(shown.endswith(line) for shown in text.splitlines()), text
