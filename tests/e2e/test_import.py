"""`vorna import` end to end against the stand-in platform: the image URL and the seed
service base checked before anything is sent, the carrier chosen from the library or
looked up in the Ubuntu release index, the seed media, the desktop that the carrier
powers off when the image is written, and the clean-up after it."""
import base64

import pytest

KEY = "import-api-key"
API = "/api/v4"
BASE = "https://seeds.example/seed/import/"
IMAGE = "https://images.example/disks/box.qcow2"
CARRIER = "ubuntu-24.04-live-server-amd64.iso"
INSTALLS = [{"id": "ubuntu24.04", "name": "Ubuntu 24.04"}, {"id": "ubuntu22.04", "name": "Ubuntu 22.04"}]

# A release index whose newest LTS server image is 24.04.1.
NOBLE_STREAM = {"products": {"noble": {
    "arch": "amd64", "image_type": "live-server", "version": "24.04", "release": "noble",
    "release_title": "24.04 LTS", "versions": {"24.04.1": {"items": {"iso": {
        "ftype": "iso", "path": "24.04.1/ubuntu-24.04.1-live-server-amd64.iso", "size": 2600000000}}}}}}}


def seed_url(image, base=BASE):
    return base + base64.urlsafe_b64encode(image.encode()).decode().rstrip("=") + ".iso"


def downloaded(mid, name):
    return {"id": mid, "name": name, "status": "Downloaded"}


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY], media=[downloaded("c1", CARRIER)], shared_media=[],
                  media_failures={}, download_plans={}, installs=INSTALLS, ready_storage=[],
                  next_desktop_ids=["d-imp"], from_media={"stops_after": [1]}, ubuntu_streams={})
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY,
                          VORNA_CARRIER_BASE=BASE)
    return vorna_env




@pytest.mark.parametrize("image, message", [
    ("http://images.example/box.qcow2", "the image URL must be https://"),
    ("HTTPS://images.example/box.qcow2", "the image URL must be https://"),
    ("https://images.example/my box.qcow2", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"),
    ("https://images.example/it's.qcow2", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"),
    ("https://images.example/b\u00f6x.qcow2", "the image URL must be percent-encoded (no spaces, quotes or non-ASCII)"),
    ("https://images.example/" + "a" * 2026, "the image URL is over 2048 characters"),
])
def test_refused_image_urls_send_nothing(platform, env, run_vorna, image, message):
    out = run_vorna("import", "box-one", "--image", image)
    assert out.returncode == 1
    assert out.stderr == "error: %s\n" % message
    assert platform.api_log() == []


@pytest.mark.parametrize("base, message", [
    ("", "VORNA_CARRIER_BASE is set but empty: unset it to use the built-in seed service, or set it to an https:// "
         "URL"),
    ("http://seeds.example/seed/import/", "VORNA_CARRIER_BASE must be an https:// URL (got "
                                          "'http://seeds.example/seed/import/')"),
    ("https://user:pw@/x/", "VORNA_CARRIER_BASE must be an https:// URL (got 'https:///x/')"),
])
def test_the_seed_service_must_be_https(platform, env, run_vorna, base, message):
    out = run_vorna("import", "box-one", "--image", IMAGE, env={"VORNA_CARRIER_BASE": base})
    assert out.returncode == 1
    assert out.stderr == "error: %s\n" % message
    assert platform.api_log() == []


def test_import_with_the_carrier_in_the_library(platform, env, run_vorna):
    image = "https://someone:secret@images.example/disks/box.qcow2?X-Token=abc&sig=def"
    out = run_vorna("import", "box-one", "--image", image, "--user", "admin", "--password", "pw-123",
                    "--memory-gb", "6", "--vcpus", "3", "--disk-gb", "50", "--bus", "sata")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "Installer: %s (already in the library)" % CARRIER
    assert lines[1] == "Install profile: Ubuntu 24.04 (id: ubuntu24.04)"
    assert lines[2] == "  URL: " + seed_url(image)
    for line in ["\u2713 Created box-one (d-imp)", "\u2713 Bastion will log in as 'admin'",
                 "\u2713 Carrier booting: download, write, power off", "\u2713 box-one is now Started",
                 "\u2713 box-one is now Stopped", "\u2713 Booting from disk", "\u2713 Deleted 'vorna-import-box-one'"]:
        assert line in lines, line
    assert lines[-2:] == ["", "\u2713 box-one holds the image. Next: vorna up box-one"]
    assert "pw-123" not in out.stdout + out.stderr

    media = platform.request_bodies("POST", API + "/item/media")[0]
    assert media["name"] == "vorna-import-box-one"
    assert media["url"] == seed_url(image)  # the seed service needs the whole image URL
    # What others can read on the platform carries neither the credentials nor the query.
    assert media["description"] == "`vorna import` carrier for https://images.example/disks/box.qcow2"
    created = platform.request_bodies("POST", API + "/item/desktop/from-media")[0]
    assert created["description"] == "Imported from https://images.example/disks/box.qcow2"
    assert created["media_id"] == "c1"
    assert created["hardware"]["vcpus"] == 3 and created["hardware"]["memory"] == 6
    assert created["hardware"]["disk_size"] == 50 and created["hardware"]["disk_bus"] == "sata"
    desktop = platform.state()["desktops"][0]
    definition = desktop["_definition"]
    assert definition["guest_properties"]["credentials"] == {"username": "admin", "password": "pw-123"}
    assert definition["hardware"]["boot_order"] == ["disk"] and definition["hardware"]["isos"] == []
    assert desktop["status"] == "Stopped"  # not started again
    assert [m["name"] for m in platform.state()["media"]] == [CARRIER]  # the carrier stays for the next import


def test_import_keeps_the_seed_and_promotes(platform, env, run_vorna):
    out = run_vorna("import", "box-two", "--image", IMAGE, "--template", "box-template", "--keep-media")
    assert out.returncode == 0, out.stderr
    template = platform.state()["templates"][0]
    assert "\u2713 Template 'box-template' (%s)" % template["id"] in out.stdout.splitlines()
    assert "Deleting media" not in out.stdout + out.stderr
    assert sorted(m["name"] for m in platform.state()["media"]) == [CARRIER, "vorna-import-box-two"]
    assert template["name"] == "box-template" and template["enabled"] is True
    # Without --user and --password the guest credentials stay those the desktop was made with.
    assert "Bastion will log in" not in out.stdout
    created = platform.request_bodies("POST", API + "/item/desktop/from-media")[0]
    final = platform.state()["desktops"][0]["_definition"]["guest_properties"]
    assert final["credentials"] == created["guest_properties"]["credentials"]

    # A second import under the same name reuses the seed media that was kept.
    seed_id = [m["id"] for m in platform.state()["media"] if m["name"] == "vorna-import-box-two"][0]
    platform.seed(desktops=[], next_desktop_ids=["d-imp2"], from_media={"stops_after": [1]})
    again = run_vorna("import", "box-two", "--image", IMAGE)
    assert again.returncode == 0, again.stderr
    assert "\u2713 Reusing existing media 'vorna-import-box-two' (id: %s)" % seed_id in again.stdout
    assert len(platform.request_bodies("POST", API + "/item/media")) == 1
    # ... and keeps it: it was there before this import.
    assert ("Keeping media 'vorna-import-box-two': this import found it in the library and did not download it. "
            "Remove it with `vorna media delete %s` when nothing needs it." % seed_id) in again.stdout.splitlines()
    assert ("DELETE", API + "/item/media/" + seed_id) not in platform.api_log()


@pytest.mark.parametrize("told", [None, IMAGE, "https://images.example/disks/b.qcow2"])
def test_a_kept_seed_is_reused_unless_it_tells_another_image(platform, env, run_vorna, told):
    """A seed left by an earlier import of web01: one whose record tells no URL, or the
    URL this run asks for, is reused and kept; one that tells another image's seed stops
    the import before anything is registered (with no carrier in the library, not even the
    installer it would fetch). Nothing is deleted either way."""
    seed = {"id": "s-old", "name": "vorna-import-web01", "status": "Downloaded"}
    if told:
        seed["url"] = seed_url(told)
    stops = told not in (None, IMAGE)
    platform.seed(media=[seed] if stops else [downloaded("c1", CARRIER), seed],
                  ubuntu_streams={"com.ubuntu.releases:ubuntu-server": NOBLE_STREAM})
    out = run_vorna("import", "web01", "--image", IMAGE,
                    env={"VORNA_UBUNTU_MIRROR": platform.origin + "/releases/ubuntu/"})
    assert ("DELETE", API + "/item/media/s-old") not in platform.api_log()
    assert platform.request_bodies("POST", API + "/item/media") == []
    assert sorted(m["id"] for m in platform.state()["media"]) == (["s-old"] if stops else ["c1", "s-old"])
    if not stops:
        assert out.returncode == 0, out.stderr
        assert "\u2713 Reusing existing media 'vorna-import-web01' (id: s-old)" in out.stdout.splitlines()
        assert ("Keeping media 'vorna-import-web01': this import found it in the library and did not download it. "
                "Remove it with `vorna media delete s-old` when nothing needs it.") in out.stdout.splitlines()
        created = platform.request_bodies("POST", API + "/item/desktop/from-media")[0]
        assert created["hardware"]["isos"][1]["id"] == "s-old"
    else:
        assert out.returncode == 1
        assert out.stderr.splitlines()[-2:] == [
            "\u2717 Seed media 'vorna-import-web01' (id: s-old) was registered from another URL",
            "It is not the seed this run needs, and it is left as it is. Delete it with `vorna media delete s-old` "
            "(or from the VornaVDI Media tab) and run this again."]
        assert platform.state()["desktops"] == []


@pytest.mark.parametrize("timeout", ["--timeout=0", "--timeout=-0", "--timeout=-3", "--timeout=NaN"])
def test_carrier_that_never_powers_off(platform, env, run_vorna, timeout):
    """A timeout of 0 seconds, or a negative one or one that is not a number, which
    count as 0: the first look at the carrier is the last."""
    platform.seed(next_desktop_ids=["d-imp"], from_media={})
    out = run_vorna("import", "box-one", "--image", IMAGE, timeout)
    assert out.returncode == 1
    # The desktop it made stays, and the last line says so and how to remove it: an import
    # run again makes a desktop of its own.
    assert out.stderr.endswith("\nThe carrier holds the console with the reason when it fails: vorna view box-one\n"
                               "The desktop 'box-one' that this import created stays as it is. Remove it with "
                               "`vorna delete box-one`.\n")
    assert "timeout: " in out.stderr
    assert ("PUT", API + "/item/desktop/d-imp/edit") not in platform.api_log()[-1:]
    assert len(platform.state()["media"]) == 2  # both ISOs stay for a look at the console


def test_a_refused_promotion_names_the_desktop_that_holds_the_image(platform, env, run_vorna):
    platform.script("POST", API + "/item/template", {"status": 500, "json": {"detail": "storage busy"}})
    out = run_vorna("import", "box-two", "--image", IMAGE, "--template", "box template")
    assert out.returncode == 1
    assert out.stderr.endswith(
        "error: HTTP 500: POST /api/v4/item/template: storage busy\nThe desktop 'box-two' holds the image: promote "
        "it with `vorna template promote box-two --name 'box template'`, or remove it with `vorna delete box-two`.\n")
    assert platform.state()["templates"] == []


def test_newest_carrier_is_picked_and_others_are_skipped(platform, env, run_vorna):
    platform.seed(media=[downloaded("c1", "ubuntu-22.04-live-server-amd64.iso"),
                         downloaded("c2", "ubuntu-24.10-live-server-amd64.iso"),
                         downloaded("c3", "ubuntu-24.04-live-server-amd64.iso"),
                         downloaded("c4", "ubuntu-25.04-desktop-amd64.iso"),
                         {"id": "c5", "name": "ubuntu-25.10-live-server-amd64.iso", "status": "Downloading"}],
                  installs=[{"id": "ubuntu24.10", "name": "Ubuntu 24.10"}])
    out = run_vorna("import", "box-one", "--image", IMAGE)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Installer: ubuntu-24.10-live-server-amd64.iso (already in the library)\n"
                                 "Install profile: Ubuntu 24.10 (id: ubuntu24.10)\n")
    assert platform.request_bodies("POST", API + "/item/desktop/from-media")[0]["media_id"] == "c2"


def test_without_a_carrier_the_newest_lts_is_fetched(platform, env, run_vorna):
    platform.seed(media=[downloaded("c1", "ubuntu-22.04-live-server-amd64.iso")],
                  ubuntu_streams={"com.ubuntu.releases:ubuntu-server": NOBLE_STREAM})
    out = run_vorna("import", "box-one", "--image", IMAGE,
                    env={"VORNA_UBUNTU_MIRROR": platform.origin + "/releases/ubuntu/"})
    assert out.returncode == 0, out.stderr
    registered = platform.request_bodies("POST", API + "/item/media")
    assert [m["name"] for m in registered] == ["ubuntu-24.04.1-live-server-amd64", "vorna-import-box-one"]
    assert registered[0]["description"] == "Auto-downloaded by `vorna import` (ubuntu-24.04.1-live-server-amd64.iso)"
    assert registered[0]["url"] == platform.origin + "/releases/ubuntu/24.04.1/ubuntu-24.04.1-live-server-amd64.iso"
    assert "Install profile: Ubuntu 24.04 (id: ubuntu24.04)" in out.stdout.splitlines()
    # The fetched carrier stays in the library; only the seed goes.
    assert [m["name"] for m in platform.state()["media"]] == ["ubuntu-22.04-live-server-amd64.iso",
                                                              "ubuntu-24.04.1-live-server-amd64"]


@pytest.mark.parametrize("failures", [[500], [None, 500]], ids=["at the library", "at the seed lookup"])
def test_a_list_that_lacks_the_users_own_media_registers_nothing(platform, env, run_vorna, failures):
    """The user's own media fail once, when the library is read (which holds the carrier)
    or when the seed is looked up (a seed kept from an earlier import): what is there
    cannot be told from what is not, so nothing is registered again."""
    platform.seed(media=[downloaded("c1", CARRIER), dict(downloaded("s-old", "vorna-import-web01"),
                                                         url=seed_url(IMAGE))],
                  media_failures={"own": failures},
                  ubuntu_streams={"com.ubuntu.releases:ubuntu-server": NOBLE_STREAM})
    out = run_vorna("import", "web01", "--image", IMAGE,
                    env={"VORNA_UBUNTU_MIRROR": platform.origin + "/releases/ubuntu/"})
    assert out.returncode == 1
    assert "will register" not in out.stdout
    assert "HTTP 500: the media list is incomplete: GET /api/v4/items/media:" in out.stderr
    assert platform.request_bodies("POST", API + "/item/media") == []
    assert platform.state()["desktops"] == []
    assert "vorna delete" not in out.stderr  # no desktop of its own to remove
