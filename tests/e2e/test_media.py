"""`vorna media list|add|delete` end to end against the stand-in platform: the table,
registration and the download that follows it, the local checks that send nothing,
and deletion with its confirmation."""
import os
import re
import sys

import pytest

ROOT = os.environ.get("VORNA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests.standins import certs  # noqa: E402
from tests.standins.platform import PlatformServer  # noqa: E402

KEY = "media-api-key"
URL = "https://images.example/os.iso"


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("pki"))
    server = PlatformServer("127.0.0.1", *certs.make_server_cert(folder, "platform", ["127.0.0.1"]),
                            tokens=[KEY]).start()
    server.ca = os.path.join(folder, "ca.pem")
    yield server
    server.stop()


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY], media=[], shared_media=[], media_failures={},
                  download_plans={})
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    return vorna_env


def api(platform):
    return [(r["method"], r["path"]) for r in platform.log() if r["path"].startswith("/api/")]


def test_list_shows_owned_and_shared_media_filtered_by_name(platform, env, run_vorna):
    platform.seed(media=[{"id": "m1", "name": "Fedora 41", "status": "Downloaded", "size": "2.1 GB"},
                         {"id": "m2", "name": "x" * 45, "status": ""}],
                  shared_media=[{"id": "s1", "name": "fedora-shared", "status": "Downloaded"}])
    out = run_vorna("media")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:3] == ["", "-- Media --", "NAME                                      STATUS      SIZE    OWNER"]
    assert lines[3].split() == ["Fedora", "41", "Downloaded", "2.1", "GB", "you"]
    assert lines[4].split() == ["fedora-shared", "Downloaded", "-", "shared"]
    assert lines[5].startswith("x" * 39 + "…")
    filtered = run_vorna("media", "list", "--filter", "FEDORA")
    assert "-- Media (filtered by 'FEDORA') --" in filtered.stdout
    assert "xxxx" not in filtered.stdout
    none = run_vorna("media", "list", "--filter", "nothing")
    assert none.stdout == "No media matching filter 'nothing'.\n"
    platform.seed(media=[], shared_media=[])
    assert run_vorna("media", "list").stdout == "No media available.\n"


def test_list_failure_is_reported(platform, env, run_vorna):
    platform.seed(media_failures={"own": 500, "shared": 500})
    out = run_vorna("media", "list")
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1].startswith("Failed to fetch media: HTTP 404: Unable to fetch media")


@pytest.mark.parametrize("args, message", [
    (["abc ", "--url", URL], "Error: media name must be 4-50 characters (got 3)."),
    (["y" * 51, "--url", URL], "Error: media name must be 4-50 characters (got 51)."),
    (["good name", "--url", "HTTPS://images.example/os.iso"], "Error: --url must be an HTTPS URL."),
    (["good name", "--url", "http://images.example/os.iso"], "Error: --url must be an HTTPS URL."),
])
def test_add_checks_name_and_url_before_anything_is_sent(platform, env, run_vorna, args, message):
    out = run_vorna("media", "add", *args)
    assert out.returncode == 1
    assert out.stderr.strip() == message
    assert api(platform) == []


def test_add_registers_and_follows_the_download(platform, env, run_vorna):
    out = run_vorna("media", "add", "  Ubuntu 24.04  ", "--url", URL, "-d", "LTS")
    assert out.returncode == 0, out.stderr
    new_id = platform.state()["media"][0]["id"]
    assert out.stdout.endswith("\n✓ Media 'Ubuntu 24.04' ready (id: %s).\n" % new_id)
    assert "✓ Media registered" in out.stdout and "✓ Media id: %s" % new_id in out.stdout
    assert "✓ Downloaded: Ubuntu 24.04" in out.stdout
    assert api(platform)[0] == ("POST", "/api/v4/item/media")
    assert platform.state()["media"][0]["name"] == "Ubuntu 24.04"


def test_add_without_waiting(platform, env, run_vorna):
    out = run_vorna("media", "add", "quick one", "--url", URL, "--no-wait")
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith(
        "Download started in the background. Run `vorna media list` to check progress.\n")


@pytest.mark.parametrize("plan, progress, tail", [
    (["DownloadFailed"], None, "with no bytes transferred."),
    (["Download Failed"], " 0 ", "with no bytes transferred."),
    (["DownloadFailed"], "12%", "It had started, so the transfer broke part-way — retrying may work."),
])
def test_add_explains_a_failed_download(platform, env, run_vorna, plan, progress, tail):
    platform.seed(download_plans={URL: plan})
    if progress is not None:
        # The failed state carries its progress when the stand-in lists it.
        platform.seed(download_plans={URL: [{"status": plan[0], "progress": progress}]})
    out = run_vorna("media", "add", "broken iso", "--url", URL)
    assert out.returncode == 1
    assert "✗ Download failed" in out.stderr
    assert "media 'broken iso' download failed (status: %s)" % plan[0] in out.stderr
    assert tail in out.stderr


@pytest.mark.parametrize("timeout", [["--timeout", "0"], ["--timeout", "-5"], ["--timeout=NaN"], ["--timeout=-inf"]])
def test_add_with_zero_timeout_reads_once_and_times_out(platform, env, run_vorna, timeout):
    """A negative timeout, or one that is not a number, is a timeout of 0."""
    platform.seed(download_plans={URL: ["Downloading", "Downloading", "Downloaded"]})
    out = run_vorna("media", "add", "slow iso", "--url", URL, *timeout)
    assert out.returncode == 1
    assert re.fullmatch(r"timeout: media 'm-\d+' did not reach 'Downloaded' within 0s", out.stderr.splitlines()[-1])
    assert api(platform).count(("GET", "/api/v4/items/media")) == 2  # the lookup and the one read


def test_add_conflict_is_explained(platform, env, run_vorna):
    platform.seed(media=[{"id": "m9", "name": "taken name", "status": "Downloaded"}])
    out = run_vorna("media", "add", "taken name", "--url", URL)
    assert out.returncode == 1
    assert "A media named 'taken name' already exists." in out.stderr
    assert "Delete it from the Media tab and rerun, or wait for it to finish." in out.stderr


def test_delete_confirms_resolves_and_reports(platform, env, run_vorna, pty_vorna):
    platform.seed(media=[{"id": "m1", "name": "Fedora 41", "status": "Downloaded"},
                         {"id": "m2", "name": "in use", "_delete_refusal": {"status": 409}}],
                  shared_media=[{"id": "s1", "name": "Shared One"}])
    missing = run_vorna("media", "delete", "nope", "--yes")
    assert missing.returncode == 1
    assert missing.stderr.splitlines()[1:] == ["Media 'nope' not found.", "Available media:",
                                           "  • Fedora 41 (ID: m1)", "  • in use (ID: m2)",
                                           "  • Shared One (ID: s1)"]
    busy = run_vorna("media", "delete", "in use", "--yes")
    assert busy.returncode == 1
    assert "Media is referenced by an existing desktop. Detach it first." in busy.stderr
    # Without --yes the question is asked on the terminal; "n" keeps the media.
    p = pty_vorna("media", "delete", "fedora")
    p.expect("Delete this media?")
    p.send("n\r")
    assert p.wait() == 0
    assert "Delete cancelled." in p.text()
    assert ("DELETE", "/api/v4/item/media/m1") not in api(platform)
    done = run_vorna("media", "delete", "m1", "--yes")
    assert done.returncode == 0, done.stderr
    assert "⚠ About to delete media:\n  Name : Fedora 41\n  ID   : m1\n  State: Downloaded\n" in done.stdout
    assert "✓ Media deleted" in done.stdout
    shared = run_vorna("media", "delete", "Shared One", "--yes")
    assert "Warning: this media is shared with you, not owned by you. Deletion may be refused." in shared.stderr


def test_delete_in_an_empty_library(platform, env, run_vorna):
    out = run_vorna("media", "delete", "anything", "--yes")
    assert out.returncode == 1
    assert out.stderr == "Using the API key in VORNA_API_KEY.\nMedia 'anything' not found.\n"


def test_delete_keeps_a_name_with_line_feeds_on_its_own_line(platform, env, run_vorna, pty_vorna):
    """A name cannot forge a line of the summary above the question, nor an entry of the
    list of media."""
    evil = "evil\n  ID   : m-mine"
    shown = "evil\ufffd  ID   : m-mine"
    platform.seed(media=[{"id": "m-evil", "name": evil, "status": "Downloaded"}, {"id": "m-mine", "name": "mine"}])
    p = pty_vorna("media", "delete", "evil")
    p.expect("Delete this media?")
    p.send("n\r")
    assert p.wait() == 0
    lines = p.text().replace("\r\n", "\n").split("\n")
    assert lines[lines.index("  Name : " + shown) + 1] == "  ID   : m-evil", lines
    assert "  ID   : m-mine" not in lines
    missing = run_vorna("media", "delete", "nope")
    assert missing.returncode == 1
    assert missing.stderr.splitlines()[3:] == ["  \u2022 %s (ID: m-evil)" % shown, "  \u2022 mine (ID: m-mine)"]
    assert [c for c in api(platform) if c[0] == "DELETE"] == []


def test_a_list_that_lacks_the_users_own_media(platform, env, run_vorna):
    """Shown, the rest is listed with a note; for a lookup it is no answer, so `delete`
    neither says "not found" nor picks another media."""
    platform.seed(media=[{"id": "m1", "name": "mine"}], shared_media=[{"id": "s1", "name": "mine too"}],
                  media_failures={"own": 500})
    incomplete = "HTTP 500: the media list is incomplete: GET /api/v4/items/media: Media list unavailable"
    listed = run_vorna("media", "list")
    assert listed.returncode == 0, listed.stderr
    assert [line.split()[:2] for line in listed.stdout.splitlines()[3:]] == [["mine", "too"]]
    assert listed.stderr.splitlines()[-1] == "Note: only part of the media could be listed: " + incomplete
    deleted = run_vorna("media", "delete", "mine", "--yes")
    assert deleted.returncode == 1
    assert deleted.stderr.splitlines()[-1] == "Failed to fetch media: " + incomplete
    assert [c for c in api(platform) if c[0] == "DELETE"] == []
    # A deployment without the user's own list: the shared list is the whole library.
    platform.seed(media_failures={"own": 404})
    listed = run_vorna("media", "list")
    assert listed.returncode == 0 and "Note:" not in listed.stderr


def test_a_failed_poll_during_the_download_is_no_disappearance(platform, env, run_vorna):
    """The user's own media fail once while the download is followed: the wait ends as
    for any failed check, and the media is not called gone."""
    platform.seed(media_failures={"own": [None, 500]})  # the lookup after the registration, then the first poll
    out = run_vorna("media", "add", "some iso", "--url", URL)
    assert out.returncode == 1
    assert "disappeared" not in out.stderr
    assert "\u2717 Download check failed" in out.stderr.splitlines()
    assert out.stderr.splitlines()[-1].startswith("HTTP 500: the media list is incomplete: GET /api/v4/items/media:")


def test_a_failed_download_says_how_to_clear_it(platform, env, run_vorna):
    """The failed media stays under its name, where every run finds it again: after the
    failure and why it failed, the last line names it and the command that clears it,
    the id one shell word."""
    platform.seed(download_plans={URL: ["DownloadFailed"]}, next_media_ids=["x; rm -rf ~ #"])
    out = run_vorna("media", "add", "broken iso", "--url", URL)
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert lines[lines.index("\u2717 Download failed") + 1] == (
        "media 'broken iso' download failed (status: DownloadFailed), with no bytes transferred.")
    assert lines[-1] == (
        "Media 'broken iso' (id: x; rm -rf ~ #) stays in the library as a failed download, and a run that looks "
        "for it finds it again. Delete it first with `vorna media delete 'x; rm -rf ~ #'` (or from the VornaVDI "
        "Media tab).")
