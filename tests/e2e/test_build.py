"""`vorna build` end to end: a YAML profile turned into a template against the stand-in
platform and its Ubuntu release index, a real sshd playing the bastion in front of a
recording guest (nothing sent to the guest runs on this machine), and the stub viewer.
The desktop stops by itself the moment the "installer" is done, as a user shutting it
down would, so that no wait waits. The test PATH holds the ssh wrappers and the stub
programs alone."""
import json
import os
import subprocess

import pytest

API = "/api/v4"
ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB_BIN = os.path.join(ROOT, "tests", "standins", "bin")
ISO = "ubuntu-24.04.1-live-server-amd64.iso"
STREAM = {"products": {"noble": {
    "arch": "amd64", "image_type": "live-server", "version": "24.04", "release": "noble", "release_title": "24.04 LTS",
    "versions": {"24.04.1": {"items": {"iso": {"ftype": "iso", "path": "24.04.1/" + ISO, "size": 2600000000}}}}}}}
INSTALLS = [{"id": "ubuntu24.04", "name": "Ubuntu 24.04"}, {"id": "fedora42", "name": "Fedora 42"}]
PASSWORD = "correct-horse"
PROFILE = """\
image:
  distro: ubuntu
template:
  name: dev-box
  description: A box for development
  vcpus: 2
  memory_mb: 1536
  disk_gb: 30
user:
  name: dev
  password: %s
hostname: devbox
packages: [git, curl]
files:
  /etc/motd: "built by vorna\\n"
run:
  - echo built > /var/tmp/built
""" % PASSWORD
PLAN = ["",
        "Template : dev-box",
        "Image    : Ubuntu 24.04.1 LTS Server (live-server), 2.6 GB",
        "URL      : {origin}/releases/ubuntu/24.04.1/" + ISO,
        "Hardware : 2 vCPU, 1 GB RAM, 30 GB disk",
        "User     : dev",
        "Install  : by hand in the viewer (user, password, SSH server)",
        "Provision: hostname/locale/timezone, 2 package(s), 1 file(s), 1 command(s) over SSH"]


def go_on(profile, name):
    """The last line of a build that fails once its desktop exists."""
    return ("The desktop '%s' stays as it is. Go on with it, not with a new one: vorna build %s --from-desktop %s\n"
            % (name, profile, name))


@pytest.fixture
def build_env(guest_world, vorna_env, tmp_path):
    """The world seeded for a build, the profile written, PATH holding only the ssh
    wrappers and the stub viewer; returns (world, env, new desktop id)."""
    world = guest_world
    platform = world.platform
    world.setup(vorna_env, [])
    desktop_id = world.sshd.desktop_id("b%d" % len(world.sshd.users))
    user = world.sshd.add_user("bt-" + desktop_id)
    world.sshd.play(user, record=True)
    platform.seed(media=[], shared_media=[], media_failures={}, download_plans={}, installs=INSTALLS,
                  ready_storage=[], from_media={"stops_after": [1]}, next_desktop_ids=[desktop_id],
                  ubuntu_streams={"com.ubuntu.releases:ubuntu-server": STREAM})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for prog, folder in (("ssh", world.sshd.bin), ("scp", world.sshd.bin), ("remote-viewer", STUB_BIN)):
        os.symlink(os.path.join(folder, prog), bin_dir / prog)
    vorna_env.stub_log = tmp_path / "calls.jsonl"
    vorna_env.vars.update(PATH=str(bin_dir), STUB_LOG=str(vorna_env.stub_log),
                          VORNA_UBUNTU_MIRROR=platform.origin + "/releases/ubuntu/",
                          VORNA_GUEST_SETUP_URL="https://setup.example/guest")
    vorna_env.write_file(vorna_env.cwd / "dev.yaml", PROFILE)
    world.user_key(vorna_env)
    return world, vorna_env, desktop_id


def plan(platform):
    return [line.format(origin=platform.origin) for line in PLAN]


def test_dry_run_prints_the_plan_and_calls_no_platform(build_env, run_vorna):
    world, env, _ = build_env
    out = run_vorna("build", "dev.yaml", "--dry-run", env={"PATH": "/nonexistent"})  # no ssh needed
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["\u2713 Ubuntu 24.04.1 LTS Server (live-server)"] + plan(world.platform)
    assert out.stderr == ""  # no session was opened
    assert world.platform.api_log() == []


def test_release_index_text_stays_on_its_line_of_the_plan(build_env, run_vorna):
    world, env, _ = build_env
    stream = json.loads(json.dumps(STREAM))
    item = stream["products"]["noble"]["versions"]["24.04.1"]["items"]["iso"]
    item["path"] = "24.04.1/u.iso\nUser     : root\x1b[2J\u0085.iso"
    world.platform.seed(ubuntu_streams={"com.ubuntu.releases:ubuntu-server": stream})
    out = run_vorna("build", "dev.yaml", "--dry-run", env={"PATH": "/nonexistent"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[4:6] == [
        "URL      : %s/releases/ubuntu/24.04.1/u.iso\ufffdUser     : root\ufffd[2J\ufffd.iso" % world.platform.origin,
        "Hardware : 2 vCPU, 1 GB RAM, 30 GB disk"]
    assert "User     : root" not in out.stdout.splitlines()


def test_a_profile_becomes_a_template(build_env, run_vorna):
    world, env, desktop_id = build_env
    platform = world.platform
    out = run_vorna("build", "dev.yaml", timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[:9] == ["\u2713 Ubuntu 24.04.1 LTS Server (live-server)"] + plan(platform)
    template = platform.state()["templates"][0]
    for expected in [
        "\u2713 No existing media \u2014 will register",
        "\u2713 Downloaded: ubuntu-24.04.1-live-server-amd64",
        "Install profile: Ubuntu 24.04 (id: ubuntu24.04)",
        "\u2713 Created dev-box (%s)" % desktop_id,
        "\u2713 Bastion armed",
        "\u2713 Bastion will log in as 'dev'",
        "\u2713 Desktop starting",
        "  1. username     dev",
        "  2. password     <password>",
        "  3. SSH server   tick \"Install OpenSSH server\" in the installer",
        "\u2713 dev-box is now Stopped",
        "\u2713 Booting from disk",
        "\u2713 SSH is up",
        "Applying the profile over SSH:",
        "\u2713 Guest account 'dev' is ready",
        "\u2713 Stop requested",
        "\u2713 Deleted 'ubuntu-24.04.1-live-server-amd64'",
    ]:
        assert expected in lines, expected
    assert lines[-5:] == ["", "\u2713 Template 'dev-box' is ready.", "  Template ID : %s" % template["id"],
                          "  Guest user  : dev", "  Create one  : vorna create my-box --template dev-box"]
    assert PASSWORD not in out.stdout + out.stderr

    # The guest got, in order: the probe, the sudo check and grant, the provisioning
    # script as root, the password; passwords only ever on standard input.
    sessions = world.sshd.recorded("bt-" + desktop_id)
    assert [command for command, _ in sessions] == [
        "echo vorna-probe-ok >&2",
        "sudo -n true && echo vorna-sudo-ok",
        "sh -c 'sudo -n tee /etc/sudoers.d/90-dev-template >/dev/null && sudo -n chmod 0440 "
        "/etc/sudoers.d/90-dev-template && echo vorna-sudo-granted'",
        "sudo bash -s",
        "sudo chpasswd && echo vorna-password-set",
    ]
    assert sessions[2][1] == "dev ALL=(ALL) NOPASSWD:ALL\n"
    script = sessions[3][1]
    assert script.startswith("#!/usr/bin/env bash\n")
    for part in ["hostnamectl set-hostname devbox", "apt-get install -y --no-install-recommends git curl",
                 "install -D -m 0644 /dev/stdin /etc/motd <<'VORNA_EOF_0'\nbuilt by vorna\nVORNA_EOF_0\n",
                 "echo built > /var/tmp/built\n", "echo '==> provisioning complete'\n"]:
        assert part in script, part
    assert sessions[4][1] == "dev:%s\n" % PASSWORD

    # The platform: the ISO gone, the desktop stopped from its disk with the
    # profile's account on record, the template made from it.
    assert platform.state()["media"] == []
    desktop = [d for d in platform.state()["desktops"] if d["id"] == desktop_id][0]
    assert desktop["status"] == "Stopped"
    definition = desktop["_definition"]
    assert definition["guest_properties"]["credentials"] == {"username": "dev", "password": PASSWORD}
    assert definition["hardware"]["boot_order"] == ["disk"]
    assert (template["name"], template["_from_desktop"], template["enabled"]) == ("dev-box", desktop_id, True)
    created = platform.request_bodies("POST", API + "/item/desktop/from-media")[0]
    assert created["description"] == "A box for development"
    assert created["hardware"]["vcpus"] == 2 and created["hardware"]["memory"] == 1
    assert created["hardware"]["disk_size"] == 30
    registered = platform.request_bodies("POST", API + "/item/media")[0]
    assert registered["description"] == "Auto-downloaded by `vorna build` (%s)" % ISO

    # The viewer was opened on a connection file for the install.
    viewer = [json.loads(line) for line in env.stub_log.read_text().splitlines()]
    assert {c["prog"] for c in viewer} == {"remote-viewer"}
    assert [c for c in viewer if c["args"] and c["args"][-1].endswith(".vv")]


@pytest.mark.parametrize("status, failures", [("Downloaded", []), ("DownloadFailed", []), ("Downloaded", [500])],
                         ids=["downloaded", "failed", "unseen"])
def test_a_found_installer_is_used_and_never_deleted(build_env, run_vorna, status, failures):
    """The installer a build kept (--keep-media), listed as the platform's media record
    has it (no URL) and in use by a desktop (its deletion would be refused): reused and
    kept; one whose download failed is waited on, the wait fails at once and says how to
    clear it. When the user's own media fail once at the lookup, it is not registered
    again."""
    world, env, desktop_id = build_env
    platform = world.platform
    name = ISO[:-4]
    platform.seed(media=[{"id": "m-kept", "name": name, "status": status,
                          "_delete_refusal": {"status": 409, "detail": "in use"}}], media_failures={"own": failures})
    out = run_vorna("build", "dev.yaml", "--no-viewer", timeout=120)
    calls = platform.api_log()
    assert not [c for c in calls if c[0] == "DELETE"]
    assert ("POST", API + "/item/media") not in calls
    assert [m["id"] for m in platform.state()["media"]] == ["m-kept"]
    lines = out.stdout.splitlines()
    if failures:
        assert out.returncode == 1
        assert out.stderr.splitlines()[-2:] == [
            "\u2717 Failed to look up existing media",
            "HTTP 500: the media list is incomplete: GET /api/v4/items/media: Media list unavailable"]
    elif status == "Downloaded":
        assert out.returncode == 0, out.stdout + out.stderr
        for expected in ["\u2713 Reusing existing media '%s' (id: m-kept)" % name,
                         "Keeping media '%s': this build found it in the library and did not download it. Remove "
                         "it with `vorna media delete m-kept` when nothing needs it." % name,
                         "\u2713 Template 'dev-box' is ready."]:
            assert expected in lines, expected
        assert platform.request_bodies("POST", API + "/item/desktop/from-media")[0]["hardware"]["isos"][0]["id"] == \
            "m-kept"
    else:
        assert out.returncode == 1
        assert "\u2713 Found existing media '%s' (status: DownloadFailed)" % name in lines
        # Why it failed first, then how to clear it.
        assert "\u2717 Download failed\nerror: media '%s' download failed (status: DownloadFailed)" % name in out.stderr
        assert out.stderr.endswith(
            "administrator has to look at it.\nMedia '%s' (id: m-kept) stays in the library as a failed download, and "
            "a run that looks for it finds it again. Delete it first with `vorna media delete m-kept` (or from the "
            "VornaVDI Media tab).\n" % name)
        assert not [c for c in calls if c[1].endswith("/from-media")]  # no desktop made
        assert "--from-desktop" not in out.stderr  # so no desktop to go on with


@pytest.mark.parametrize("option, value, message", [
    ("--login-user", "ad min", "guest username 'ad min' must be letters, digits, '.', '_' and '-' only"),
    ("--login-user", "-admin", "guest username '-admin' must be letters, digits, '.', '_' and '-' only"),
    ("--login-password", "pass\nword", "guest password must not contain a newline"),
])
def test_a_login_account_the_guest_cannot_take_is_refused_first(build_env, run_vorna, option, value, message):
    world, env, desktop_id = build_env
    platform = world.platform
    platform.seed(desktops=[{"id": desktop_id, "name": "dev-box", "status": "Stopped"}], next_desktop_ids=[])
    out = run_vorna("build", "dev.yaml", "--from-desktop", "dev-box", "--no-viewer", option + "=" + value)
    assert out.returncode == 1
    assert out.stderr.endswith("error: %s\n" % message)
    assert platform.log() == []  # nothing asked of the platform, no credentials recorded
    assert "_definition" not in platform.state()["desktops"][0]


def test_continue_from_an_installed_desktop(build_env, run_vorna):
    world, env, desktop_id = build_env
    platform = world.platform
    platform.seed(desktops=[{"id": desktop_id, "name": "dev-box", "status": "Started"}], next_desktop_ids=[])
    out = run_vorna("build", "dev.yaml", "--from-desktop", "dev-box", "--no-promote", "--no-viewer",
                    "--login-user", "admin", timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    for expected in ["Continuing with 'dev-box' (Started); skipping the install.",
                     "\u2713 Stop requested", "\u2713 dev-box is now Stopped",
                     "\u2713 Bastion will log in as 'admin'", "\u2713 Bastion will log in as 'dev'",
                     "\u2713 Booting from disk"]:
        assert expected in lines, expected
    assert lines[-2:] == ["", "\u2713 'dev-box' is built and stopped. Promote it with `vorna template promote "
                              "dev-box`."]
    calls = platform.api_log()
    assert not [c for c in calls if c[0] == "POST"]  # no media, no desktop, no template
    assert not [c for c in calls if c[0] == "DELETE"]
    sessions = world.sshd.recorded("bt-" + desktop_id)
    # The login account is admin with the profile's password; the password set is the profile account's.
    assert "/etc/sudoers.d/90-admin-template" in sessions[2][0]
    assert sessions[2][1] == "admin ALL=(ALL) NOPASSWD:ALL\n"
    assert sessions[4] == ("sudo chpasswd && echo vorna-password-set", "dev:%s\n" % PASSWORD)
    assert not env.stub_log.exists()  # --no-viewer


def test_a_changed_bastion_host_key_ends_the_wait_for_ssh_at_once(build_env, run_vorna):
    # Before, the probe was refused until its deadline (900 s, twice) and the build
    # ended on "nothing is listening on port 22" with the guest's repair line.
    world, env, desktop_id = build_env
    platform = world.platform
    platform.seed(desktops=[{"id": desktop_id, "name": "dev-box", "status": "Started"}], next_desktop_ids=[])
    world.record_other_host_key(env)
    out = run_vorna("build", "dev.yaml", "--from-desktop", "dev-box", "--no-viewer", timeout=120)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.endswith(world.host_key_changed(env, "dev-box") + go_on("dev.yaml", "dev-box")), out.stderr
    assert "port 22" not in out.stderr + out.stdout
    assert world.sshd.recorded("bt-" + desktop_id) == []  # nothing reached the guest
    assert platform.state()["templates"] == []
    # The desktop was started from disk and is left so; nothing after the wait ran.
    assert not [c for c in platform.api_log() if c[0] == "POST"]


def test_guest_steps_that_never_reach_the_guest_are_no_success(build_env, run_vorna):
    # The bastion answers the probe, then ends every session with exit 0 before it
    # reaches the guest. Before, the build took each step for done and promoted a
    # template that nothing had been applied to.
    world, env, desktop_id = build_env
    platform = world.platform
    platform.seed(desktops=[{"id": desktop_id, "name": "dev-box", "status": "Started"}], next_desktop_ids=[])
    world.sshd.play("bt-" + desktop_id, record=True, silent="always", silent_after=1)
    out = run_vorna("build", "dev.yaml", "--from-desktop", "dev-box", "--no-viewer", timeout=120)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.endswith(
        "error: granting passwordless sudo to dev: the guest never confirmed it (exit 0, but no word came back); "
        "the session may not have reached the guest\n" + go_on("dev.yaml", "dev-box")), out.stderr
    assert [command for command, _ in world.sshd.recorded("bt-" + desktop_id)] == ["echo vorna-probe-ok >&2"]
    assert "is ready" not in out.stdout
    assert platform.state()["templates"] == []


# A guest that runs the end of the provisioning script with bash, from the progress
# line of the profile's first command ("echo started") on: the profile's commands and
# the footer. The system settings before it are never run here. The other steps are
# answered with their words.
RUNNING_GUEST = r"""case "$SSH_ORIGINAL_COMMAND" in
    "echo "*) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" </dev/null ;;
    *" && echo vorna-sudo-ok") echo vorna-sudo-ok ;;
    *" && echo vorna-sudo-granted'") echo vorna-sudo-granted ;;
    *" && echo vorna-password-set") echo vorna-password-set ;;
    "sudo bash -s") sed -n "/^echo '==> echo started'\$/,\$p" | /bin/bash ;;
esac
"""


@pytest.mark.parametrize("command", ["printf done", "echo -n done"])
def test_a_last_command_without_a_final_line_feed_still_ends_the_provisioning(build_env, run_vorna, command):
    """The footer's word then shares the last line ("done==> provisioning complete"):
    before, every such build ended with "the guest never confirmed it"."""
    world, env, desktop_id = build_env
    platform = world.platform
    platform.seed(desktops=[{"id": desktop_id, "name": "dev-box", "status": "Started"}], next_desktop_ids=[])
    env.write_file(env.cwd / "printf.yaml", PROFILE.split("packages:")[0] + "run:\n  - echo started\n  - %s\n"
                   % json.dumps(command))
    world.sshd.play("bt-" + desktop_id, guest=RUNNING_GUEST)
    out = run_vorna("build", "printf.yaml", "--from-desktop", "dev-box", "--no-viewer", timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    start = lines.index("==> echo started")
    assert lines[start:start + 4] == ["==> echo started", "started", "==> " + command, "done==> provisioning complete"]
    assert "\u2713 Template 'dev-box' is ready." in lines
    assert len(platform.state()["templates"]) == 1


def test_a_refused_sudo_grant_ends_the_build(build_env, run_vorna):
    """The desktop it made stays, and the last line says how to go on with it: the
    build run again as it was would make a second desktop and ask for a second install."""
    world, env, desktop_id = build_env
    world.sshd.play("bt-" + desktop_id, record=True,
                    answers=[("sudo -n true *", 1, "a password is required"),
                             ("sh -c *", 1, "Sorry, try again.")])
    env.write_file(env.cwd / "my dev.yaml", PROFILE)
    out = run_vorna("build", "my dev.yaml", "--no-viewer", timeout=120)
    assert out.returncode == 1
    assert out.stderr.endswith(
        "error: could not grant passwordless sudo to dev: Sorry, try again.\nThe usual cause is that the password "
        "given during the OS install does not match the one the build is using. Re-run with "
        "--login-user/--login-password naming the account you actually made.\n"
        + go_on("'my dev.yaml'", "dev-box"))
    sessions = world.sshd.recorded("bt-" + desktop_id)
    # sudo wanted a password: it went on standard input, ahead of the sudoers line.
    assert sessions[2][0].startswith("sh -c 'sudo -S -p '\"'\"''\"'\"' tee /etc/sudoers.d/90-dev-template ")
    assert sessions[2][1] == "%s\ndev ALL=(ALL) NOPASSWD:ALL\n" % PASSWORD
    assert len(sessions) == 3
    assert world.platform.state()["templates"] == []
    assert len(world.platform.state()["media"]) == 1  # kept for the next run to reuse


def test_local_failures_before_the_platform(build_env, run_vorna):
    world, env, _ = build_env
    env.write_file(env.cwd / "nopw.yaml", PROFILE.replace("  password: %s\n" % PASSWORD, ""))
    no_password = run_vorna("build", "nopw.yaml", "--dry-run")
    assert no_password.returncode == 1
    assert no_password.stderr.startswith("error: ")
    assert "password" in no_password.stderr
    no_ssh = run_vorna("build", "dev.yaml", env={"PATH": "/nonexistent"})
    assert no_ssh.returncode == 1
    assert no_ssh.stderr == ("error: `vorna build` needs the system `ssh` on PATH to configure the guest (the "
                             "embedded client only opens interactive shells)\n")
    assert world.platform.api_log() == []


def test_a_missing_identity_is_reported_by_the_identity_step(build_env, run_vorna):
    world, env, _ = build_env
    out = run_vorna("build", "dev.yaml", "--dry-run", "-i", "~/no-such-key")
    assert out.returncode == 1
    assert out.stderr == "SSH key not found: %s\n" % (env.home / "no-such-key")
    assert out.stdout == ""


def test_a_key_ssh_will_not_use_ends_the_build_before_any_desktop(build_env, run_vorna, tmp_path):
    """A `.pub` that is another key's public half would fail the guest's login only
    once the install is over: the build names it, with its fix, before the platform
    is asked for anything that changes it."""
    world, env, _ = build_env
    other = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "o", "-f", str(other)], check=True)
    key = env.home / ".ssh" / "id_ed25519"
    (env.home / ".ssh" / "id_ed25519.pub").write_bytes((tmp_path / "other.pub").read_bytes())
    out = run_vorna("build", "dev.yaml")
    assert (out.returncode, out.stdout.splitlines()[-len(PLAN):]) == (1, plan(world.platform)), out.stderr
    assert out.stderr.endswith(
        "\u2717 ssh cannot use the key %s: %s.pub beside it is the public half of another key\n"
        "To mend it: write the key's own public half beside it, ssh-keygen -y -f %s > %s.pub, or arm another key: "
        "vorna build dev.yaml -i <key>\n" % (key, key, key, key)), out.stderr
    assert [call for call in world.platform.api_log() if call[0] != "GET"] == []


def test_a_pub_that_holds_no_key_ends_the_build_before_any_desktop(build_env, run_vorna, tmp_path):
    """A key line cut short passed for a key: the build made its desktop and armed
    its bastion with the cut line, whose login failed only once the install was over.
    It is named, with the command that writes the key's own public half, whether the
    build reads it for the guest (no `user.ssh_key`) or only arms the bastion with it."""
    world, env, _ = build_env
    other = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "o", "-f", str(other)], check=True)
    env.write_file(env.cwd / "keyed.yaml", PROFILE.replace(
        "  name: dev\n", "  name: dev\n  ssh_key: %s\n" % (tmp_path / "other.pub").read_text().strip()))
    key = env.home / ".ssh" / "id_ed25519"
    pub = env.home / ".ssh" / "id_ed25519.pub"
    pub.write_text(pub.read_text()[:40] + "\n")
    fix = "write the key's own public half beside it, ssh-keygen -y -f %s > %s" % (key, pub)
    cases = [
        # (profile, standard output, end of standard error)
        ("dev.yaml", [], "error: dev.yaml: SSH public key %s holds no valid public key. To mend it: %s\n" % (pub, fix)),
        ("keyed.yaml", plan(world.platform),
         "\u2717 the bastion cannot be armed with the key %s: %s beside it holds no valid public key\n"
         "To mend it: %s, or arm another key: vorna build keyed.yaml -i <key>\n" % (key, pub, fix)),
    ]
    for profile, stdout, stderr in cases:
        world.platform.reset()
        out = run_vorna("build", profile)
        shown = out.stdout.splitlines()[-len(PLAN):] if stdout else out.stdout.splitlines()
        assert (out.returncode, shown) == (1, stdout), (profile, out.stdout, out.stderr)
        assert out.stderr.endswith(stderr), (profile, out.stderr)
        assert [call for call in world.platform.api_log() if call[0] != "GET"] == [], profile
