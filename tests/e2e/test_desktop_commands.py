"""The desktop commands end to end against the stand-in platform: `create`, `start`,
`stop`, `delete` and `hardware` — their lines, exit codes and the requests they make,
their refusals, and their questions and menus on a terminal and without one."""
import json

import pytest

KEY = "desktop-api-key"
API = "/api/v4"
DESKTOPS = ("GET", API + "/item/user/desktops")
TEMPLATES = ("GET", API + "/items/templates/allowed/all")
ALLOWED = ("GET", API + "/item/user/get-allowed-hardware")
BOOK = ("POST", API + "/item/booking/event")
CREATE = ("POST", API + "/item/desktop")
USING_KEY = "Using the API key in VORNA_API_KEY.\n"


def start_of(id_):
    return ("PUT", "%s/item/desktop/%s/start" % (API, id_))


def stop_of(id_):
    return ("PUT", "%s/item/desktop/%s/stop" % (API, id_))


def info_of(id_):
    return ("GET", "%s/item/desktop/%s/get-info" % (API, id_))


def edit_of(id_):
    return ("PUT", "%s/item/desktop/%s/edit" % (API, id_))


@pytest.fixture
def env(platform, vorna_env):
    platform.reset()
    platform.seed(desktops=[], templates=[], tokens=[KEY], bookings=[], create_state="Creating",
                  allowed_hardware={"reservables": {"vgpus": [{"id": "nvidia-a16-2q", "name": "NVIDIA A16 2Q"},
                                                              {"id": "nvidia-a16-4q", "name": "NVIDIA A16 4Q"}]}})
    vorna_env.vars.update(VORNA_BASE_URL=platform.origin, VORNA_CA_BUNDLE=platform.ca, VORNA_API_KEY=KEY)
    return vorna_env


def desktop(id_, name, status="Stopped", **extra):
    return dict(id=id_, name=name, status=status, **extra)


def requests(platform):
    """(method, path) of every API request, in order."""
    return [(r["method"], r["path"]) for r in platform.log() if r["path"].startswith(API)]


def body_of(platform, method, path):
    bodies = [json.loads(r["body"]) for r in platform.log() if (r["method"], r["path"]) == (method, path)]
    assert bodies, "no %s %s" % (method, path)
    return bodies[-1]


def screen(p):
    """What a pseudo-terminal run showed, with line ends as the program wrote them."""
    return p.text().replace("\r\n", "\n")


# ---- create ---------------------------------------------------------------------------

TEMPLATE_LIST = [
    {"id": "t-ubu", "name": "Ubuntu 24.04", "os": "linux", "description": "Desktop image", "enabled": True},
    {"id": "t-fed", "name": "Fedora 40", "enabled": True},
    {"id": "t-old", "name": "Ubuntu 18.04", "enabled": False},
]


def created(platform, name):
    found = [d for d in platform.state()["desktops"] if d["name"] == name]
    assert len(found) == 1, platform.state()["desktops"]
    return found[0]


def test_create_with_a_template_and_yes(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "  lab-01 ", "-t", "ubuntu 24.04", "-d", "course work", "--yes")
    assert out.returncode == 0, out.stderr
    new = created(platform, "lab-01")
    assert out.stdout == ("\nCreating desktop:\n"
                          "  Name        : lab-01\n"
                          "  Template    : Ubuntu 24.04\n"
                          "  Template ID : t-ubu\n"
                          "  Description : course work\n"
                          "Creating desktop...\n"
                          "\n\u2713 Desktop 'lab-01' created successfully!\n"
                          "  ID    : %s\n"
                          "  State : Creating\n" % new["id"])
    assert out.stderr == USING_KEY
    assert requests(platform) == [TEMPLATES, ("GET", API + "/item/desktop/t-ubu/get-info"), CREATE]
    body = body_of(platform, *CREATE)
    assert (body["template_id"], body["name"], body["description"]) == ("t-ubu", "lab-01", "course work")


def test_create_sends_the_guest_password_setting_only_when_it_is_text(platform, env, run_vorna):
    """VORNA_GUEST_PASSWORD set to bytes that are not UTF-8 counts as unset: the
    desktop gets the built-in password, never the typed one with a byte replaced."""
    platform.seed(templates=TEMPLATE_LIST)
    sent = {}
    # "\udcff" is the byte 0xff as the process receives it (os.fsencode).
    for case, value in [("unset", None), ("text", "Chosen-pw1"), ("not text", "pass\udcffword")]:
        out = run_vorna("create", "lab-" + case.replace(" ", "-"), "-t", "ubuntu 24.04", "--yes",
                        env={"VORNA_GUEST_PASSWORD": value})
        assert out.returncode == 0, out.stderr
        sent[case] = body_of(platform, *CREATE)["guest_properties"]["credentials"]["password"]
    assert sent["text"] == "Chosen-pw1"
    assert sent["not text"] == sent["unset"] != "pass\ufffdword"


def test_create_refuses_a_bad_name_before_any_request(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", " abc ", "-t", "t-ubu", "-y")
    assert out.returncode == 1
    assert out.stderr == ("error: Desktop name must be at least 4 characters long (got 3). This is a requirement of "
                          "the VornaVDI server.\n")
    assert platform.log() == []


def test_create_409_explains_the_name_clash(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST, desktops=[desktop("d1", "lab-01")])
    out = run_vorna("create", "lab-01", "-t", "T-UBU", "-y")
    assert out.returncode == 1
    assert out.stderr == (USING_KEY +
                          "Failed to create desktop: HTTP 409 \u2014 POST /api/v4/item/desktop: A desktop named lab-01 "
                          "already exists\n"
                          "Desktop with this name already exists. Delete it first (`vorna delete <name>`, add "
                          "`--permanent` to bypass trash), or pick a different Fedora variant.\n")
    assert "Matched template" not in out.stdout  # the id in another case is no near miss
    assert requests(platform)[-1] == CREATE


def test_create_with_an_unknown_template_lists_the_enabled_ones(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "lab-01", "-t", "windows", "-y")
    assert out.returncode == 1
    assert out.stderr == (USING_KEY + "\nTemplate 'windows' not found.\n"
                          "Available templates:\n"
                          "  \u2022 Fedora 40 (ID: t-fed)\n"
                          "  \u2022 Ubuntu 24.04 (ID: t-ubu)\n"
                          "error: \nTemplate 'windows' not found\n")
    assert requests(platform) == [TEMPLATES]


@pytest.mark.parametrize("templates,answer,stderr,stdout", [
    ([dict(TEMPLATE_LIST[2])], None, USING_KEY, "No enabled templates available for desktop creation.\n"),
    (TEMPLATE_LIST, {"status": 404, "json": {"detail": "no such feature"}},
     USING_KEY + "Templates Not Available: The templates feature is not accessible.\nPossible reasons:\n"
     "  \u2022 Your user role doesn't include template access\n"
     "  \u2022 Templates are not enabled in this VornaVDI installation\n"
     "You can still use other commands like 'list', 'start', 'stop', 'ssh'\n", ""),
])
def test_create_without_usable_templates(platform, env, run_vorna, templates, answer, stderr, stdout):
    platform.seed(templates=templates)
    if answer:
        platform.script(*TEMPLATES, answer)
    out = run_vorna("create", "lab-01", "-y")
    assert (out.returncode, out.stdout, out.stderr) == (1, stdout, stderr)
    assert requests(platform) == [TEMPLATES]


def test_create_near_miss_template_is_named(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "lab-01", "-t", "fedor", "-y")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Matched template: 'Fedora 40'\n\nCreating desktop:\n")


def test_create_filter_without_match_and_menu_without_terminal(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "lab-01", "--filter", "win")
    assert out.returncode == 1
    assert out.stderr == (USING_KEY + "No templates found matching filter 'win'.\nAll available templates:\n"
                          "  \u2022 Fedora 40\n  \u2022 Ubuntu 24.04\n")
    # A filter with one match still shows the menu, which needs a terminal.
    out = run_vorna("create", "lab-01", "--filter", "FED")
    assert out.returncode == 1
    assert out.stdout == "Available templates:\n  1. Fedora 40\n"
    assert out.stderr == (USING_KEY + "error: stdin is not a terminal: cannot prompt for 'Select template (1-1)'. "
                          "Pass the value as a flag or run from an interactive shell.\n")
    assert CREATE not in requests(platform)


def test_create_without_terminal_takes_the_defaults_and_starts(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST, create_state="Stopped")
    out = run_vorna("create", "lab-01", "-t", "t-fed")
    assert out.returncode == 0, out.stderr
    new = created(platform, "lab-01")
    assert out.stdout.endswith("  State : Stopped\nStarting desktop...\nDesktop is starting...\n")
    assert requests(platform)[-2:] == [CREATE, start_of(new["id"])]


def test_create_menu_and_questions_on_a_terminal(platform, env, pty_vorna):
    platform.seed(templates=TEMPLATE_LIST, create_state="Stopped")
    p = pty_vorna("create", "lab-01")
    p.expect("Select template (1-2) [1]: ")
    p.send("2\r")
    p.expect("Proceed with desktop creation? [Y/n] ")
    p.send("\r")
    p.expect("Start the desktop now? [Y/n] ")
    p.send("n\r")
    assert p.wait() == 0
    shown = screen(p)
    assert "Available templates:\n  1. Fedora 40\n  2. Ubuntu 24.04 [linux] - Desktop image\n" in shown
    assert "  Template    : Ubuntu 24.04\n" in shown
    assert "Starting desktop" not in shown
    assert requests(platform)[-1] == CREATE


def test_create_declined_creates_nothing(platform, env, pty_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    p = pty_vorna("create", "lab-01", "-t", "t-fed")
    p.expect("Proceed with desktop creation? [Y/n] ")
    p.send("no\r")
    assert p.wait() == 1
    assert screen(p).endswith("Desktop creation cancelled.\n")
    assert CREATE not in requests(platform)


def test_create_with_a_gpu(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "gpu-box", "-t", "t-fed", "--gpu", "2Q", "--yes")
    assert out.returncode == 0, out.stderr
    new = created(platform, "gpu-box")
    assert out.stdout.endswith("  State : Creating\n"
                               "\u2713 gpu-box is now Stopped\n"
                               "\u2713 vGPU nvidia-a16-2q added\n"
                               "A GPU desktop starts on a booking: vorna start gpu-box --book --wait\n")
    assert requests(platform) == [TEMPLATES, ALLOWED, ("GET", API + "/item/desktop/t-fed/get-info"), CREATE,
                                  DESKTOPS, info_of(new["id"]), edit_of(new["id"])]
    assert body_of(platform, *edit_of(new["id"]))["reservables"] == {"vgpus": ["nvidia-a16-2q"]}


def test_create_with_a_gpu_the_account_may_not_use(platform, env, run_vorna):
    platform.seed(templates=TEMPLATE_LIST)
    out = run_vorna("create", "gpu-box", "-t", "t-fed", "--gpu", "A16-2Q", "--yes")
    assert out.returncode == 1
    assert out.stderr == (USING_KEY + "error: no GPU profile \"A16-2Q\" for this account; it may use: nvidia-a16-2q "
                          "(NVIDIA A16 2Q), nvidia-a16-4q (NVIDIA A16 4Q)\n")
    assert requests(platform) == [TEMPLATES, ALLOWED]


# ---- start and stop ---------------------------------------------------------------------

def test_start_and_wait(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab"), desktop("d2", "db")])
    out = run_vorna("start", "lab", "--wait")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Stopped)\n"
                          "\u2713 lab \u2192 Starting\n"
                          "\u2713 lab is now Started\n")
    assert out.stderr == ""
    assert requests(platform) == [DESKTOPS, start_of("d1"), DESKTOPS]


def test_start_near_miss_and_unknown_names(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab-main"), desktop("d2", "db")])
    out = run_vorna("start", "LAB")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("\u2713 Resolved desktop: lab-main (state: Stopped)\nMatched: 'lab-main'\n")
    platform.reset()
    out = run_vorna("start", "web")
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == ("\u2717 Failed to resolve desktop\n"
                          "error: Desktop 'web' not found. Available: \"db\", \"lab-main\"\n")
    assert requests(platform) == [DESKTOPS]


def test_start_several_matches_need_a_terminal(platform, env, run_vorna, pty_vorna):
    platform.seed(desktops=[desktop("d1", "web01", "Started"), desktop("d2", "Web02")])
    out = run_vorna("start", "web")
    assert out.returncode == 1
    # The platform's list comes sorted by bytes: capitals first.
    assert out.stderr.endswith("error: 'web' matches more than one desktop (\"Web02  (Stopped)\", \"web01  "
                               "(Started)\"). Be more specific.\n")
    assert requests(platform) == [DESKTOPS]
    platform.reset()
    p = pty_vorna("start", "web")
    p.expect("Select (1-2) [1]: ")
    p.send("2\r")
    assert p.wait() == 0
    assert "Multiple desktops match 'web':\n  1. Web02  (Stopped)\n  2. web01  (Started)\n" in screen(p)
    assert requests(platform) == [DESKTOPS, start_of("d1")]


def test_start_that_needs_a_booking(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "gpu-box", _needs_booking=True)])
    out = run_vorna("start", "gpu-box")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Cannot start gpu-box: booking required\n"
                          "Cannot start gpu-box: a booking is required before this desktop can be started.\n"
                          "Re-run with --book to create a booking starting now, or visit the VornaVDI web interface.\n")
    assert requests(platform) == [DESKTOPS, start_of("d1")]  # one start, no booking
    platform.reset()
    out = run_vorna("start", "gpu-box", "--book", "--book-minutes", "90", "-w")
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("\u2713 gpu-box \u2192 Starting\n\u2713 gpu-box is now Started\n")
    assert requests(platform) == [DESKTOPS, start_of("d1"), BOOK, start_of("d1"), DESKTOPS]
    booking = body_of(platform, *BOOK)
    assert booking["element_id"] == "d1" and booking["now"] is True


def test_start_refused_otherwise(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab", _start_refusal={"status": 428, "detail": "memory quota exceeded"})])
    out = run_vorna("start", "lab", "--book")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Failed to start lab\n"
                          "Failed to start desktop: HTTP 428: PUT /api/v4/item/desktop/d1/start: memory quota "
                          "exceeded\n")
    assert requests(platform) == [DESKTOPS, start_of("d1")]


def test_booking_refused(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "gpu-box", _needs_booking=True)])
    out = run_vorna("start", "gpu-box", "--book", "--book-minutes=-5")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Failed to book or start gpu-box\n"
                          "Failed to book or start: HTTP 400: POST /api/v4/item/booking/event: A booking cannot end "
                          "before it starts\n")
    assert requests(platform) == [DESKTOPS, start_of("d1"), BOOK]


def test_stop_and_wait(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab", "Started")])
    out = run_vorna("stop", "lab", "-w", "--timeout", "30")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Started)\n"
                          "\u2713 lab \u2192 Stopping\n"
                          "\u2713 lab is now Stopped\n")
    assert requests(platform) == [DESKTOPS, stop_of("d1"), DESKTOPS]


@pytest.mark.parametrize("command, state", [("start", "Started"), ("stop", "Stopped")])
@pytest.mark.parametrize("timeout", ["0", "1.5", "1e10", "inf"])
def test_wait_takes_any_number_of_seconds(platform, env, run_vorna, command, state, timeout):
    """Any number of seconds from 0 up; huge and infinite ones are no limit."""
    platform.seed(desktops=[desktop("d1", "lab", status="Started" if command == "stop" else "Stopped")])
    out = run_vorna(command, "lab", "-w", "--timeout=" + timeout)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("\u2713 lab is now %s\n" % state)


@pytest.mark.parametrize("timeout", [["--timeout=-3"], ["--timeout", "-3"], ["--timeout", "NaN"], ["--timeout=-inf"]])
def test_a_wait_of_negative_or_nan_seconds_is_a_wait_of_0(platform, env, run_vorna, timeout):
    """One poll: a desktop that is there already is reported, another one times out."""
    platform.seed(desktops=[desktop("d1", "lab", "Started"), desktop("d2", "box", _stops_after=[0])])
    stopped = run_vorna("stop", "lab", "-w", *timeout)
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stdout.endswith("\u2713 lab is now Stopped\n")
    assert requests(platform) == [DESKTOPS, stop_of("d1"), DESKTOPS]

    before = len(requests(platform))
    started = run_vorna("start", "box", "-w", *timeout)
    assert started.returncode == 1
    assert started.stderr == ("\u2717 Timed out waiting for box (last state: Stopped)\n"
                              "Timed out waiting: timeout: Desktop 'd2' did not reach state 'Started' within 0s "
                              "(last state: 'Stopped')\n")
    assert requests(platform)[before:] == [DESKTOPS, start_of("d2"), DESKTOPS]


def test_stop_refused(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab", "Started")])
    platform.script("PUT", API + "/item/desktop/d1/stop", {"status": 500, "json": {"detail": "hypervisor busy"}})
    out = run_vorna("stop", "lab", "--wait")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Failed to stop lab\n"
                          "Failed to stop desktop: HTTP 500: PUT /api/v4/item/desktop/d1/stop: hypervisor busy\n")
    assert requests(platform) == [DESKTOPS, stop_of("d1")]


# ---- delete ---------------------------------------------------------------------------------

RECYCLE_SUMMARY = ("\n\u26a0 WARNING: You are about to move to the recycle bin:\n"
                   "  Desktop: lab\n  ID     : d1\n  State  : Stopped\n"
                   "\nThis moves the desktop to the recycle bin, where it can still be restored.\n"
                   "Use --permanent to purge it as well.\n")


@pytest.mark.parametrize("permanent", [False, True])
def test_delete_with_yes(platform, env, run_vorna, permanent):
    platform.seed(desktops=[desktop("d1", "lab"), desktop("d2", "db")])
    out = run_vorna("delete", "LAB", "-y", *(["--permanent"] if permanent else []))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "\u2713 Desktop 'lab' has been %s.\n" % (
        "permanently deleted" if permanent else "moved to the recycle bin")
    assert out.stderr == USING_KEY
    path = API + "/item/desktop/d1" + ("?permanent=true" if permanent else "")
    assert requests(platform) == [DESKTOPS, ("DELETE", path)]
    state = platform.state()
    assert [d["id"] for d in state["desktops"]] == ["d2"]
    assert [d["id"] for d in state["deleted"]] == ([] if permanent else ["d1"])


def test_delete_without_terminal_cancels(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab")])
    out = run_vorna("delete", "lab")
    assert out.returncode == 0
    assert out.stdout == RECYCLE_SUMMARY + "Deletion cancelled.\n"
    out = run_vorna("delete", "lab", "--permanent")
    assert out.returncode == 0
    assert out.stdout == ("\n\u26a0 DANGER: You are about to PERMANENTLY DELETE:\n"
                          "  Desktop: lab\n  ID     : d1\n  State  : Stopped\n"
                          "\nThe desktop will be deleted and then purged from the recycle bin.\n"
                          "THIS OPERATION CANNOT BE UNDONE!\n"
                          "Permanent deletion cancelled.\n")
    assert requests(platform) == [DESKTOPS, DESKTOPS]


@pytest.mark.parametrize("answer,deleted", [("y", True), ("YES", True), ("", False), ("n", False)])
def test_delete_asks_on_a_terminal(platform, env, pty_vorna, answer, deleted):
    platform.seed(desktops=[desktop("d1", "lab")])
    p = pty_vorna("delete", "lab")
    p.expect("Do you want to move this desktop to the recycle bin? [y/N] ")
    p.send(answer + "\r")
    assert p.wait() == 0
    shown = screen(p)
    assert RECYCLE_SUMMARY in shown
    if deleted:
        assert shown.endswith("\u2713 Desktop 'lab' has been moved to the recycle bin.\n")
        assert requests(platform) == [DESKTOPS, ("DELETE", API + "/item/desktop/d1")]
    else:
        assert shown.endswith("Deletion cancelled.\n")
        assert requests(platform) == [DESKTOPS]


def test_delete_refused_and_unknown(platform, env, run_vorna):
    platform.seed(desktops=[desktop("d1", "lab")])
    platform.script("DELETE", API + "/item/desktop/d1", {"status": 403, "json": {"detail": "not yours"}})
    out = run_vorna("delete", "lab", "--yes")
    assert out.returncode == 1
    assert out.stderr == USING_KEY + "\nFailed to delete desktop: HTTP 403: DELETE /api/v4/item/desktop/d1: not yours\n"
    out = run_vorna("delete", "nothing-like-it", "--yes")
    assert out.returncode == 1
    assert out.stderr == USING_KEY + "error: Desktop 'nothing-like-it' not found. Available: \"lab\"\n"


# ---- hardware ---------------------------------------------------------------------------------

def hw_desktop(status, vcpus=2, memory=4, vgpus=None):
    definition = {"id": "d1", "name": "lab", "description": "", "guest_properties": {},
                  "hardware": {"vcpus": vcpus, "memory": memory, "boot_order": ["disk"]},
                  "reservables": {"vgpus": vgpus}, "image": {"id": "default.png", "type": "stock"}}
    return desktop("d1", "lab", status, _definition=definition)


def test_hardware_shows_the_current_values(platform, env, run_vorna):
    platform.seed(desktops=[hw_desktop("Started", vgpus=["nvidia-a16-2q"])])
    out = run_vorna("hardware", "lab")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Started)\n"
                          "\u2713 Read lab\n"
                          "lab (Started)\n"
                          "  current  2 vCPU, 4 GB\n"
                          "  current  vGPU nvidia-a16-2q\n")
    assert requests(platform) == [DESKTOPS, info_of("d1")]


def test_hardware_change_needs_a_stopped_desktop(platform, env, run_vorna):
    platform.seed(desktops=[hw_desktop("Started")])
    out = run_vorna("hardware", "lab", "--gpu", "4q")
    assert out.returncode == 1
    assert out.stderr == ("'lab' is Started, not Stopped \u2014 hardware is read at boot, so the change would not take "
                          "effect. Run `vorna stop lab` first.\n")
    assert requests(platform) == [DESKTOPS, info_of("d1")]  # the allowed profiles were not fetched


def test_hardware_changes_cpu_and_memory(platform, env, run_vorna):
    platform.seed(desktops=[hw_desktop("Stopped")])
    out = run_vorna("hardware", "lab", "--vcpus", "4", "-m", "8")
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("\u2713 Resolved desktop: lab (state: Stopped)\n"
                          "\u2713 Read lab\n"
                          "\u2713 Updated lab\n"
                          "lab\n"
                          "  was      2 vCPU, 4 GB\n"
                          "  now      4 vCPU, 8.0 GB\n"
                          "\nStarting it may now answer 428 'memory quota exceeded' \u2014 the quota covers every "
                          "running desktop at once, so stop the others first (`vorna list`).\n")
    assert requests(platform) == [DESKTOPS, info_of("d1"), info_of("d1"), edit_of("d1"), info_of("d1")]
    hardware = body_of(platform, *edit_of("d1"))["hardware"]
    assert (hardware["vcpus"], hardware["memory"]) == (4, 8.0)


def test_hardware_memory_only_keeps_the_vcpus(platform, env, run_vorna):
    platform.seed(desktops=[hw_desktop("Stopped", vcpus=6)])
    out = run_vorna("hardware", "lab", "--memory-gb", "12.5")
    assert out.returncode == 0, out.stderr
    assert "  now      6 vCPU, 12.5 GB\n" in out.stdout
    assert body_of(platform, *edit_of("d1"))["hardware"]["vcpus"] == 6


@pytest.mark.parametrize("gpu,vgpus,shown", [("2q", ["nvidia-a16-2q"], "nvidia-a16-2q"), (" NONE ", None, "none")])
def test_hardware_sets_or_removes_the_vgpu(platform, env, run_vorna, gpu, vgpus, shown):
    platform.seed(desktops=[hw_desktop("Stopped", vgpus=["nvidia-a16-4q"])])
    out = run_vorna("hardware", "lab", "--gpu", gpu)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("\u2713 Updated lab\nlab\n"
                               "  was      2 vCPU, 4 GB\n"
                               "  now      2 vCPU, 4 GB\n"
                               "  was      vGPU nvidia-a16-4q\n"
                               "  now      vGPU %s\n" % shown)
    assert requests(platform) == [DESKTOPS, info_of("d1"), ALLOWED, info_of("d1"), edit_of("d1"), info_of("d1")]
    assert body_of(platform, *edit_of("d1"))["reservables"] == {"vgpus": vgpus}


@pytest.mark.parametrize("args,message", [
    (["--memory-gb", "nan"], "--memory-gb must be a finite number of GB greater than 0 (got nan)"),
    (["--memory-gb", "inf"], "--memory-gb must be a finite number of GB greater than 0 (got inf)"),
    (["--memory-gb", "0"], "--memory-gb must be a finite number of GB greater than 0 (got 0)"),
    (["--memory-gb=-2"], "--memory-gb must be a finite number of GB greater than 0 (got -2)"),
    (["--vcpus", "0"], "--vcpus must be a whole number greater than 0 (got 0)"),
    (["--vcpus=-1"], "--vcpus must be a whole number greater than 0 (got -1)"),
])
def test_hardware_refuses_values_before_any_request(platform, env, run_vorna, args, message):
    platform.seed(desktops=[hw_desktop("Stopped")])
    out = run_vorna("hardware", "lab", *args)
    assert out.returncode == 1
    assert out.stderr == "error: %s\n" % message
    assert platform.log() == []


def test_hardware_change_refused_by_the_platform(platform, env, run_vorna):
    platform.seed(desktops=[hw_desktop("Stopped")])
    platform.script("PUT", API + "/item/desktop/d1/edit", {"status": 422, "json": {"detail": "vcpus out of range"}})
    out = run_vorna("hardware", "lab", "--vcpus", "64", "--gpu", "2q")
    assert out.returncode == 1
    assert out.stderr == ("\u2717 Failed to update lab\n"
                          "Failed to set hardware: HTTP 422: PUT /api/v4/item/desktop/d1/edit: vcpus out of range\n")
    assert requests(platform)[-1] == edit_of("d1")  # the vGPU step was skipped
