"""`vorna template list|create|promote` end to end against the stand-in platform and its
Fedora release index: the table, the promotion with its disk check, and the install
made by hand between a created desktop and the clean-up that follows the user's Enter."""
import re

import pytest

KEY = "template-api-key"
API = "/api/v4"
USING_KEY = "Using the API key in VORNA_API_KEY.\n"
FEDORA_ISO = "Fedora-Server-netinst-x86_64-42-1.1.iso"
FEDORA_URL = "https://download.example/fedora/42/Server/x86_64/iso/" + FEDORA_ISO
WORKSTATION_ISO = "Fedora-Workstation-Live-42-1.1.x86_64.iso"
RELEASES = [
    {"version": "42", "arch": "x86_64", "variant": "Server", "subvariant": "Server", "link": FEDORA_URL},
    {"version": "42", "arch": "x86_64", "variant": "Workstation", "subvariant": "Workstation",
     "link": "https://download.example/fedora/42/Workstation/x86_64/iso/" + WORKSTATION_ISO},
    {"version": "41", "arch": "x86_64", "variant": "Server", "subvariant": "Server",
     "link": "https://download.example/fedora/41/Server/x86_64/iso/Fedora-Server-netinst-x86_64-41-1.4.iso"},
]
INSTALLS = [{"id": "fedora41", "name": "Fedora 41"}, {"id": "fedora42", "name": "Fedora 42"},
            {"id": "ubuntu24.04", "name": "Ubuntu 24.04"}]


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY], media=[], shared_media=[], media_failures={},
                  download_plans={}, installs=INSTALLS, ready_storage=[], from_media={}, next_desktop_ids=[],
                  fedora_releases=RELEASES)
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY,
                          VORNA_FEDORA_INDEX=platform.origin + "/releases/fedora/releases.json")
    return vorna_env


def screen(p):
    """What a terminal run left on the screen, line by line: colours dropped, and of a
    line that a spinner redrew only what was written after its last carriage return."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", p.text().replace("\r\n", "\n"))
    return "\n".join(line.rsplit("\r", 1)[-1] for line in text.split("\n"))


def ready(*desktop_ids):
    """A ready-storage item holding the disks of these desktops."""
    return {"id": "s-" + "-".join(desktop_ids), "domains": [{"id": d} for d in desktop_ids]}


# ---- list -----------------------------------------------------------------------------

TEMPLATES = [
    {"id": "t1", "name": "Ubuntu 24.04 desktop", "description": "A" * 45, "os": "linux", "enabled": True,
     "create_dict": {"hardware": {"vcpus": 4, "memory": 8192 * 1024, "disks": [{"size": 60 << 30}]}}},
    {"id": "t2", "name": "Fedora server", "enabled": True, "create_dict": {"hardware": {"vcpus": 2, "memory": 0}}},
    {"id": "t3", "name": "Old ubuntu", "enabled": False},
]


def test_list_shows_enabled_templates_with_their_hardware(platform, env, run_vorna):
    platform.seed(templates=TEMPLATES)
    out = run_vorna("template", "--hardware")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["", "-- Available Templates --"]
    assert lines[2].split() == ["NAME", "DESCRIPTION", "OS", "CPU", "MEMORY", "DISK"]
    assert len(lines) == 5  # the disabled template is not a row
    assert lines[3].startswith("Fedora server ") and lines[3].split()[2:] == ["-", "-", "2", "vCPU", "-", "-"]
    assert lines[4].startswith("Ubuntu 24.04 desktop  " + "A" * 39 + "\u2026")
    assert lines[4].split()[-7:] == ["linux", "4", "vCPU", "8192", "MB", "60", "GB"]

    filtered = run_vorna("template", "list", "--filter", "UBUNTU")
    assert filtered.returncode == 0
    assert filtered.stdout.splitlines()[1] == "-- Available Templates (filtered by 'UBUNTU') --"
    # The disabled match counts for the filter but is not shown.
    assert [line.split()[0] for line in filtered.stdout.splitlines()[3:]] == ["Ubuntu"]
    assert run_vorna("template", "list", "--filter", "debian").stdout == "No templates found matching filter 'debian'.\n"

    platform.seed(templates=[TEMPLATES[2]])
    only_disabled = run_vorna("template", "list")
    assert only_disabled.stdout.splitlines() == ["", "-- Available Templates --", "NAME  DESCRIPTION  OS"]
    platform.seed(templates=[])
    assert run_vorna("template").stdout == "No templates found.\n"


def test_list_by_category(platform, env, run_vorna):
    platform.seed(templates=[dict(TEMPLATES[0], category="c1"), dict(TEMPLATES[1], category="c2")])
    out = run_vorna("template", "list", "-c", "c2")
    assert [line.split()[0] for line in out.stdout.splitlines()[3:]] == ["Fedora"]


@pytest.mark.parametrize("status, lines", [
    (404, ["Templates Not Available: The templates feature is not accessible.", "Possible reasons:",
           "  \u2022 Your user role doesn't include template access",
           "  \u2022 Templates are not enabled in this VornaVDI installation"]),
    (500, ["Failed to fetch templates: HTTP 500"]),
])
def test_list_failure_is_explained(platform, env, run_vorna, status, lines):
    platform.script("GET", API + "/items/templates/allowed/all", {"status": status, "json": {"detail": "no"}})
    out = run_vorna("template", "list")
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == USING_KEY + "\n".join(lines + ["You can still use other commands like 'list', 'start', "
                                                        "'stop', 'ssh'"]) + "\n"


# ---- promote ----------------------------------------------------------------------------

def test_promote_after_the_disk_check(platform, env, run_vorna):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Stopped"}],
                  ready_storage=[ready("other", "d1")])
    out = run_vorna("template", "promote", "GOLDEN", "-d", "the base image")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: golden\n"
                          "Matched: 'golden'\n"
                          "\u2713 Disk ready\n"
                          "\n\u2713 Template 'golden' created.\n"
                          "  Template ID : %s\n"
                          "  Source      : golden (d1)\n"
                          "  Enabled     : yes\n") % platform.state()["templates"][0]["id"]
    assert out.stderr == ""  # the session's source is not announced
    sent = platform.request_bodies("POST", API + "/item/template")[-1]
    assert (sent["desktop_id"], sent["name"], sent["description"], sent["enabled"]) == (
        "d1", "golden", "the base image", True)


def test_promote_a_running_desktop_disabled_under_another_name(platform, env, run_vorna):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Started"}],
                  ready_storage=[ready("d1")])
    out = run_vorna("template", "promote", "golden", "-n", "golden-v2", "--disabled")
    assert out.returncode == 0, out.stderr
    assert out.stderr == ("Warning: source desktop is in state 'Started', not 'Stopped'. The template snapshot will "
                          "reflect the current (possibly inconsistent) disk state.\n")
    assert "  Enabled     : no\n" in out.stdout
    assert platform.state()["templates"][0]["name"] == "golden-v2"
    assert platform.state()["templates"][0]["enabled"] is False


def test_promote_refuses_a_disk_that_is_not_ready(platform, env, run_vorna):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Stopped"}],
                  ready_storage=[ready("d2")])
    out = run_vorna("template", "promote", "golden")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Disk not ready\n'golden' has no disk in the `ready` state yet (it is still being "
                          "created or written), so VornaVDI would refuse the promote. Try again in a minute.\n")
    assert ("POST", API + "/item/template") not in platform.api_log()


def test_promote_when_the_disk_check_fails_and_when_the_promotion_fails(platform, env, run_vorna):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Stopped"}],
                  templates=[{"id": "t0", "name": "taken"}])
    platform.script("GET", API + "/items/storage/get-ready", {"status": 500, "json": {"detail": "storage down"}})
    out = run_vorna("template", "promote", "golden")
    assert out.returncode == 0, out.stderr
    assert out.stderr.startswith("\u2717 Could not check the disk (HTTP 500: GET /api/v4/items/storage/get-ready: "
                                 "storage down); promoting anyway\n")
    refused = run_vorna("template", "promote", "golden", "--name", "taken")
    assert refused.returncode == 1
    assert refused.stderr.endswith("\u2717 Failed to promote\nFailed to promote: HTTP 409: POST /api/v4/item/template: "
                                   "Template name already exists\n")


@pytest.mark.parametrize("args, message", [
    (["-n", "x" * 51], "Template name must be \u2264 50 characters (upstream VornaVDI schema cap)"),
    (["-d", "d" * 256], "Description must be \u2264 255 characters (upstream VornaVDI schema cap)"),
])
def test_promote_length_limits_before_anything_is_promoted(platform, env, run_vorna, args, message):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Stopped"}])
    out = run_vorna("template", "promote", "golden", *args)
    assert out.returncode == 1
    assert out.stderr == "error: " + message + "\n"
    assert platform.api_log() == [("GET", API + "/item/user/desktops")]
    # 50 characters, each of several bytes, are within the limit.
    ok = run_vorna("template", "promote", "golden", "-n", "\u00e9" * 50)
    assert "Template name must be" not in ok.stderr


def test_promote_an_unknown_desktop(platform, env, run_vorna):
    platform.seed(desktops=[{"id": "d1", "name": "golden", "status": "Stopped"}])
    out = run_vorna("template", "promote", "silver")
    assert out.returncode == 1
    assert out.stderr.startswith("\u2717 Failed to resolve desktop\nerror: ")


# ---- create -----------------------------------------------------------------------------

def test_create_refuses_a_seed_url_that_is_not_https(platform, env, run_vorna):
    for url, message in (("http://seeds.example/ks.iso", "--seed-url must be an https:// URL"),
                         ("https://", "--seed-url must be an https:// URL")):
        out = run_vorna("template", "create", "--seed-url", url)
        assert out.returncode == 1
        assert out.stderr == "error: %s\n" % message
    assert platform.api_log() == []


def start_create(pty_vorna, *args, edition="\r"):
    """`template create` on a terminal, the edition chosen, waiting at "Press Enter"."""
    p = pty_vorna("template", "create", *args)
    p.expect("Select (1-2) [1]: ")
    p.send(edition)
    p.expect("Press Enter when installation is complete ")
    return p


def test_create_installs_and_cleans_up_after_enter(platform, env, pty_vorna):
    p = start_create(pty_vorna)
    state = platform.state()
    desktop = state["desktops"][0]
    assert desktop["name"] == "fedora-server-42"
    assert desktop["status"] == "Started"
    p.send("\r")
    assert p.wait() == 0
    out = screen(p)
    media_id = "m-1"
    for line in ["Template source:\n  1. Fedora Server (Net Install)\n  2. Fedora Workstation (Live)\n",
                 "\u2713 Fedora 42 Server (Net Install) (%s)\n" % FEDORA_ISO,
                 "Template name: fedora-server-42\n",
                 "  URL: %s\n" % FEDORA_URL,
                 "\u2713 No existing media \u2014 will register\n",
                 "\u2713 Downloaded: Fedora-Server-netinst-x86_64-42-1.1\n",
                 "Install profile: Fedora 42 (id: fedora42)\n",
                 "\u2713 Created fedora-server-42\n",
                 "\n\u2713 Desktop 'fedora-server-42' created from media!\n",
                 "\nStarting desktop so you can install Fedora...\nDesktop is starting.\n",
                 "\nNext: open a viewer and install Fedora.\n  vorna view fedora-server-42\n",
                 "\u2713 Desktop stopped\n", "\u2713 ISO detached\n", "\u2713 Media deleted\n",
                 "\n\u2713 Cleanup complete. Promote the desktop with `vorna template promote fedora-server-42`.\n"]:
        assert line in out, line
    media_body = platform.request_bodies("POST", API + "/item/media")[-1]
    assert media_body["name"] == "Fedora-Server-netinst-x86_64-42-1.1"
    assert media_body["url"] == FEDORA_URL
    assert media_body["description"] == "Auto-downloaded by `vorna template create` (%s)" % FEDORA_ISO
    created = platform.request_bodies("POST", API + "/item/desktop/from-media")[-1]
    assert created["name"] == "fedora-server-42"
    assert created["hardware"]["vcpus"] == 4 and created["hardware"]["memory"] == 8
    assert created["hardware"]["disk_size"] == 100 and created["hardware"]["disk_bus"] == "virtio"
    assert platform.state()["media"] == []
    assert ("DELETE", API + "/item/media/" + media_id) in platform.api_log()
    assert platform.state()["templates"] == []


def test_create_workstation_with_a_seed_and_promotion(platform, env, pty_vorna):
    platform.seed(ready_storage=[ready("d-new")], next_desktop_ids=["d-new"])
    p = start_create(pty_vorna, "--seed-url", "https://seeds.example/ks.iso", "--promote-on-done", edition="2\r")
    p.send("\r")
    assert p.wait() == 0
    out = screen(p)
    assert "Template name: fedora-workstation-42\n" in out
    assert "Seed URL: https://seeds.example/ks.iso\n" in out
    assert "\u2713 Seed media deleted\n" in out
    template = platform.state()["templates"][0]
    assert "\n\u2713 Template 'fedora-workstation-42' created (%s).\n" % template["id"] in out
    names = [m["name"] for m in platform.request_bodies("POST", API + "/item/media")]
    assert names == ["Fedora-Workstation-Live-42-1.1.x86_64", "fedora-workstation-42-seed"]
    assert platform.state()["media"] == []
    assert template["name"] == "fedora-workstation-42" and template["_from_desktop"] == "d-new"


def test_create_with_an_empty_seed_url_has_no_seed(platform, env, pty_vorna):
    p = start_create(pty_vorna, "--seed-url", "")
    p.send("\x04")
    assert p.wait() == 0
    assert "Seed URL" not in screen(p)
    assert [m["name"] for m in platform.request_bodies("POST", API + "/item/media")] == [FEDORA_ISO[:-4]]
    assert len(platform.request_bodies("POST", API + "/item/desktop/from-media")[0]["hardware"]["isos"]) == 1


def test_create_leaves_everything_at_end_of_input(platform, env, pty_vorna):
    p = start_create(pty_vorna)
    p.send("\x04")  # end of input on the terminal
    assert p.wait() == 0
    assert ("\nLeaving desktop and media untouched. You can clean up later via the VornaVDI web UI.\n"
            in screen(p))
    assert len(platform.state()["media"]) == 1
    assert platform.state()["desktops"][0]["status"] == "Started"


def test_create_exits_1_when_a_clean_up_step_fails(platform, env, pty_vorna):
    platform.seed(next_desktop_ids=["d-new"])
    platform.script("PUT", API + "/item/desktop/d-new/edit", {"status": 500, "json": {"detail": "locked"}})
    p = start_create(pty_vorna)
    p.send("\r")
    assert p.wait() == 1
    out = screen(p)
    assert "\u2717 Failed to detach ISO\n" in out
    assert "The downloaded media will not be deleted because the desktop still references it.\n" in out
    assert len(platform.state()["media"]) == 1  # left for the user to delete after the detach


@pytest.mark.parametrize("seed, name, status", [
    # The user's own, whose deletion the platform would refuse (in use): never asked.
    ({"media": [{"id": "m9", "name": "Fedora-Server-netinst-x86_64-42-1.1", "status": "Download Failed",
                 "url": FEDORA_URL, "_delete_refusal": {"status": 409, "detail": "in use"}}]},
     "Fedora-Server-netinst-x86_64-42-1.1", "Download Failed"),
    # Shared with the user.
    ({"shared_media": [{"id": "s9", "name": "Fedora-Server-netinst-x86_64-42-1.1.iso", "status": "Download Failed",
                        "url": FEDORA_URL}]},
     "Fedora-Server-netinst-x86_64-42-1.1.iso", "Download Failed"),
    # The user's own, with a record that tells no URL.
    ({"media": [{"id": "old", "name": FEDORA_ISO[:-4], "status": "DownloadFailed"}]}, FEDORA_ISO[:-4],
     "DownloadFailed"),
])
def test_create_waits_on_a_failed_media_and_deletes_nothing(platform, env, pty_vorna, seed, name, status):
    platform.seed(**seed)
    p = pty_vorna("template", "create")
    p.expect("Select (1-2) [1]: ")
    p.send("\r")
    assert p.wait() == 1
    out = screen(p)
    media_id = (seed.get("media") or seed.get("shared_media"))[0]["id"]
    for line in ["\u2713 Found existing media '%s' (status: %s)\n" % (name, status), "\u2717 Download failed\n",
                 # Every rerun finds the same record: how to clear it.
                 "Delete it first with `vorna media delete %s` (or from the VornaVDI Media tab).\n" % media_id,
                 "error: media '%s' download failed (status: %s)" % (name, status)]:
        assert line in out, line
    # Why it failed comes before how to clear it.
    assert out.index("error: media '%s' download failed" % name) < out.index("Delete it first with")
    assert [c for c in platform.api_log() if c[0] in ("DELETE", "POST")] == []
    assert platform.state()["desktops"] == []
    assert len(platform.state()["media"] + platform.state()["shared_media"]) == 1


@pytest.mark.parametrize("url", [{}, {"url": FEDORA_URL}, {"url": "https://mirror.example/" + FEDORA_ISO}])
def test_create_keeps_the_media_it_only_reused(platform, env, pty_vorna, url):
    """An installer shared by someone else (whatever URL its record tells, or none), and a
    seed left from an earlier run from the URL this run asks for: reused, and kept at the
    end."""
    platform.seed(shared_media=[dict({"id": "m-shared", "name": FEDORA_ISO[:-4], "status": "Downloaded"}, **url)],
                  media=[{"id": "m-seed", "name": "fedora-server-42-seed", "status": "Downloaded",
                          "url": "https://seeds.example/ks.iso"}])
    p = start_create(pty_vorna, "--seed-url", "https://seeds.example/ks.iso")
    p.send("\r")
    assert p.wait() == 0
    out = screen(p)
    assert "\u2713 Reusing existing media '%s' (id: m-shared)\n" % FEDORA_ISO[:-4] in out
    assert "\u2713 Reusing existing seed media 'fedora-server-42-seed' (id: m-seed)\n" in out
    for name, media_id in [(FEDORA_ISO[:-4], "m-shared"), ("fedora-server-42-seed", "m-seed")]:
        assert ("Keeping media '%s': this template create found it in the library and did not download it. Remove it "
                "with `vorna media delete %s` when nothing needs it.\n" % (name, media_id)) in out
    assert [c for c in platform.api_log() if c[0] in ("DELETE", "POST") and "/media" in c[1]] == []
    assert [m["id"] for m in platform.state()["media"]] == ["m-seed"]
    assert [m["id"] for m in platform.state()["shared_media"]] == ["m-shared"]


@pytest.mark.parametrize("known", [True, False])
def test_create_stops_at_a_seed_of_another_url(platform, env, pty_vorna, known):
    """A seed left from a run with another seed URL stops the run before anything is
    registered or made, and stays; one whose record tells no URL is reused."""
    seed = {"id": "old", "name": "fedora-server-42-seed", "status": "Downloaded"}
    if known:
        seed["url"] = "https://seeds.example/old.iso"
    platform.seed(media=[seed])
    p = pty_vorna("template", "create", "--seed-url", "https://seeds.example/new.iso")
    p.expect("Select (1-2) [1]: ")
    p.send("\r")
    if known:
        assert p.wait() == 1
        out = screen(p)
        assert "\u2717 Seed media 'fedora-server-42-seed' (id: old) was registered from another URL\n" in out
        assert ("Delete it with `vorna media delete old` (or from the VornaVDI Media tab) and run this again.\n"
                in out)
        assert platform.state()["desktops"] == []
    else:
        p.expect("Press Enter when installation is complete ")
        p.send("\x04")
        assert p.wait() == 0
        assert "\u2713 Reusing existing seed media 'fedora-server-42-seed' (id: old)\n" in screen(p)
        created = platform.request_bodies("POST", API + "/item/desktop/from-media")[0]
        assert created["hardware"]["isos"][1]["id"] == "old"
    assert ("DELETE", API + "/item/media/old") not in platform.api_log()
    registered = [m["name"] for m in platform.request_bodies("POST", API + "/item/media")]
    # The installer only, and not even that when the seed stops the run.
    assert registered == ([] if known else [FEDORA_ISO[:-4]])
    assert [m["status"] for m in platform.state()["media"] if m["id"] == "old"] == ["Downloaded"]


def test_create_checks_only_the_seed_name_it_uses(platform, env, pty_vorna):
    """A media named as an import would name a seed ("….iso") is not this run's seed,
    whatever URL it came from."""
    platform.seed(media=[{"id": "iso-seed", "name": "fedora-server-42-seed.iso", "status": "Downloaded",
                          "url": "https://seeds.example/old.iso"}])
    p = start_create(pty_vorna, "--seed-url", "https://seeds.example/new.iso")
    p.send("\x04")
    assert p.wait() == 0
    registered = [m["name"] for m in platform.request_bodies("POST", API + "/item/media")]
    assert registered == [FEDORA_ISO[:-4], "fedora-server-42-seed"]


def test_create_stops_when_the_seed_check_cannot_see_the_users_media(platform, env, pty_vorna):
    """The user's own media fail once at the seed check: the seed of another URL there
    cannot be ruled out, so nothing is registered (not even the installer)."""
    platform.seed(media=[{"id": "old", "name": "fedora-server-42-seed", "status": "Downloaded",
                          "url": "https://seeds.example/old.iso"}], media_failures={"own": [500]})
    p = pty_vorna("template", "create", "--seed-url", "https://seeds.example/new.iso")
    p.expect("Select (1-2) [1]: ")
    p.send("\r")
    assert p.wait() == 1
    assert ("error: HTTP 500: the media list is incomplete: GET /api/v4/items/media: Media list unavailable\n"
            in screen(p))
    assert platform.request_bodies("POST", API + "/item/media") == []
    assert platform.state()["desktops"] == []
