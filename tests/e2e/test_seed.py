"""`vorna seed cidata` and `vorna seed oemdrv` end to end: images read back with xorriso."""
import os
import select
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import (AS_NOBODY, DEFAULT_TIMEOUT, NOBODY, preload, private_device, run_redirected,
                      unreadable_by_others)
from tests.standins.folders import place, reachable_folder, sanitizer_vars_in

CIDATA_LINES = [
    "Wrote NoCloud seed (volume CIDATA) → {}",
    "Next steps:",
    "  1. Host this file at an HTTPS URL the VornaVDI backend can reach.",
    "  2. vorna media add <name> --url <https-url>",
    "  3. vorna template create --seed-url <https-url>",
]
OEMDRV_LINES = [
    "Wrote OEMDRV seed → {}",
    "Anaconda auto-loads ks.cfg from any volume labelled OEMDRV — no",
    "kernel command-line tweak needed. Host the ISO, register via",
    "`vorna media add`, and attach alongside the Fedora installer ISO.",
]


def image_files(image, into):
    """Every file of the image (Rock Ridge names) and its volume id, as xorriso reads them."""
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", str(image), "-extract", "/", str(into)],
                   check=True, capture_output=True)
    files = {p.name: p.read_bytes() for p in into.iterdir()}
    info = subprocess.run(["isoinfo", "-d", "-i", str(image)], check=True, capture_output=True, text=True).stdout
    volume = next(line.split(": ", 1)[1] for line in info.splitlines() if line.startswith("Volume id:"))
    return volume, files


def test_cidata_writes_both_files_and_prints_next_steps(run_vorna, vorna_env):
    user_data = b"#cloud-config\nautoinstall:\n  version: 1\n\xff\x00tail"
    vorna_env.cwd.joinpath("ud.yaml").write_bytes(user_data)
    vorna_env.cwd.joinpath("md").write_text("instance-id: web01-seed\n")
    out = run_vorna("seed", "cidata", "--user-data", "ud.yaml", "--meta-data", "md", "-o", "out/seeds/c.iso")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [CIDATA_LINES[0].format("out/seeds/c.iso"), *CIDATA_LINES[1:]]
    assert out.stderr == ""
    volume, files = image_files(vorna_env.cwd / "out/seeds/c.iso", vorna_env.root / "x")
    assert volume == "CIDATA"
    assert files == {"user-data": user_data, "meta-data": b"instance-id: web01-seed\n"}


def test_cidata_without_meta_data_writes_an_empty_one(run_vorna, vorna_env):
    vorna_env.cwd.joinpath("ud").write_text("#cloud-config\n")
    target = vorna_env.root / "abs.iso"
    out = run_vorna("seed", "cidata", "--user-data", "ud", "--output", str(target))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == CIDATA_LINES[0].format(target)
    _, files = image_files(target, vorna_env.root / "x")
    assert files == {"user-data": b"#cloud-config\n", "meta-data": b""}


def test_oemdrv_writes_ks_cfg(run_vorna, vorna_env):
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", "ks.iso")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [OEMDRV_LINES[0].format("ks.iso"), *OEMDRV_LINES[1:]]
    volume, files = image_files(vorna_env.cwd / "ks.iso", vorna_env.root / "x")
    assert volume == "OEMDRV"
    assert files == {"ks.cfg": b"lang en_US.UTF-8\n"}


@pytest.mark.parametrize("args,expected", [
    (["cidata", "--user-data", "missing.yaml", "-o", "c.iso"],
     "error: read user-data file missing.yaml: No such file or directory"),
    # Both unreadable: meta-data is read first.
    (["cidata", "--user-data", "missing.yaml", "--meta-data", "nope", "-o", "c.iso"],
     "error: read meta-data file nope: No such file or directory"),
    (["oemdrv", "--kickstart", "gone.ks", "-o", "c.iso"],
     "error: read kickstart file gone.ks: No such file or directory"),
    (["oemdrv", "--kickstart", ".", "-o", "c.iso"],
     "error: read kickstart file .: Is a directory"),
])
def test_unreadable_inputs_fail_without_writing(run_vorna, vorna_env, args, expected):
    out = run_vorna("seed", *args)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [expected]
    assert out.stdout == ""
    assert not (vorna_env.cwd / "c.iso").exists()


def test_a_failed_write_keeps_the_previous_image(run_vorna, vorna_env):
    vorna_env.cwd.joinpath("ks").write_text("first\n")
    assert run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", "seed.iso").returncode == 0
    before = (vorna_env.cwd / "seed.iso").read_bytes()
    # The output's folder cannot be made: a file stands where it would be.
    out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", "seed.iso/inner.iso")
    assert out.returncode == 1
    assert out.stderr.startswith("error: create directory seed.iso: ")
    assert (vorna_env.cwd / "seed.iso").read_bytes() == before
    assert sorted(p.name for p in vorna_env.cwd.iterdir()) == ["ks", "seed.iso"]


def test_ctrl_c_while_writing_removes_the_unfinished_image(vorna_bin, vorna_env, hold_rename):
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    proc = subprocess.Popen([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", "out/seed.iso"],
                            cwd=vorna_env.cwd, env=vorna_env.with_vars({"LD_PRELOAD": preload(hold_rename)}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stderr.readline() == b"rename held\n"
        assert [p.name for p in (vorna_env.cwd / "out").iterdir()][0].endswith(".tmp"), "the image in the making"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=DEFAULT_TIMEOUT) == 130
    finally:
        proc.kill()
        proc.wait()
    assert proc.stderr.read() == b"\nAborted.\n"
    assert list((vorna_env.cwd / "out").iterdir()) == []


@pytest.mark.parametrize("args", [
    [],
    ["cidata", "--user-data", "u"],
    ["cidata", "-o", "o"],
    ["other"],
    ["cidata", "--user-data", "u", "-o", "o", "extra"],
])
def test_usage_errors_write_nothing(run_vorna, vorna_env, args):
    out = run_vorna("seed", *args)
    assert out.returncode == 2
    assert list(vorna_env.cwd.iterdir()) == []


# ---- the image goes into what -o names ------------------------------------------------

def ks_and_image(run_vorna, vorna_env):
    """A kickstart file, and the image it makes written to a plain new file."""
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    assert run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", "plain.iso").returncode == 0
    return (vorna_env.cwd / "plain.iso").read_bytes()


# A link is followed: what it names gets the image (with its own mode kept, when it
# was there) and the link stays a link. Nothing is left beside either.
@pytest.mark.parametrize("target_there", [True, False])
def test_the_image_goes_through_a_link_into_what_it_names(run_vorna, vorna_env, target_there):
    image = ks_and_image(run_vorna, vorna_env)
    real = vorna_env.root / "media"
    real.mkdir()
    target = real / "seed.iso"
    if target_there:
        target.write_bytes(b"an older image")
        os.chmod(target, 0o640)
    os.symlink(target, vorna_env.cwd / "link.iso")
    out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", "link.iso")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == OEMDRV_LINES[0].format("link.iso")
    assert os.readlink(vorna_env.cwd / "link.iso") == str(target)
    assert target.read_bytes() == image
    if target_there:
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.listdir(real) == ["seed.iso"]
    assert sorted(os.listdir(vorna_env.cwd)) == ["ks", "link.iso", "plain.iso"]


def test_the_image_streams_into_a_fifo_and_into_standard_output(run_vorna, vorna_bin, vorna_env):
    """Written into, not replaced: a FIFO that the test reads stays a FIFO and passes
    the whole image; /dev/stdout, a pipe or a file, carries the image alone, the
    lines about it going to standard error."""
    image = ks_and_image(run_vorna, vorna_env)
    fifo = vorna_env.root / "seed.fifo"
    os.mkfifo(fifo)
    # Both ends held here: vorna's open never waits, and only the image is read.
    reader = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        proc = subprocess.Popen([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", str(fifo)],
                                cwd=vorna_env.cwd, env=vorna_env.with_vars(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = b""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while len(got) < len(image):
            assert time.monotonic() < deadline, "the image did not come through the FIFO"
            if select.select([reader], [], [], 0.05)[0]:
                got += os.read(reader, 1 << 16)
            elif proc.poll() is not None:
                break  # ended, and nothing more is on its way
        out, err = proc.communicate(timeout=DEFAULT_TIMEOUT)
    finally:
        os.close(reader)
    assert proc.returncode == 0, err
    assert got == image
    assert out.decode().splitlines()[0] == OEMDRV_LINES[0].format(fifo)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)

    # /dev/stdout by a link of the test's own, which a writer that replaced what
    # it was given could only ever replace in the test's folder, never in /dev.
    stdout = vorna_env.root / "stdout"
    os.symlink("/dev/stdout", stdout)
    lines = [OEMDRV_LINES[0].format(stdout), *OEMDRV_LINES[1:]]
    piped = subprocess.run([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", str(stdout)],
                           cwd=vorna_env.cwd, env=vorna_env.with_vars(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=DEFAULT_TIMEOUT)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == image
    assert piped.stderr.decode().splitlines() == lines
    # Standard output that is a file: the image goes into it, in its place.
    with open(vorna_env.root / "captured.iso", "wb") as captured:
        into_file = subprocess.run([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", str(stdout)],
                                   cwd=vorna_env.cwd, env=vorna_env.with_vars(), stdin=subprocess.DEVNULL,
                                   stdout=captured, stderr=subprocess.PIPE, timeout=DEFAULT_TIMEOUT)
    assert into_file.returncode == 0, into_file.stderr
    assert into_file.stderr.decode().splitlines() == lines
    assert (vorna_env.root / "captured.iso").read_bytes() == image
    assert os.readlink(stdout) == "/dev/stdout"


# A device is written into, never replaced by a file: a private copy of /dev/null
# takes the image; one of /dev/full refuses it, and its error fails the command.
@pytest.mark.parametrize("minor,error", [(3, None), (7, "No space left on device")])
def test_a_device_is_written_into_and_its_errors_fail_the_command(run_vorna, vorna_env, minor, error):
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    node = private_device(vorna_env.root, minor)
    out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", str(node))
    if error:
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr == "error: write ISO 9660 image %s: %s\n" % (node, error)
    else:
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines()[0] == OEMDRV_LINES[0].format(node)
    st = os.lstat(node)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, minor)
    assert sorted(os.listdir(vorna_env.root)) == ["device", "home", "work"]


# Standard output by any name is written as descriptor 1: after what came before it
# (">>", or a header the same shell wrote first), never truncated or replaced.
@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "the file itself"])
def test_standard_output_by_any_name_keeps_what_came_before(run_vorna, vorna_bin, vorna_env, name):
    image = ks_and_image(run_vorna, vorna_env)
    captured = vorna_env.root / "app.log"
    output = str(captured) if name == "the file itself" else name
    lines = [OEMDRV_LINES[0].format(output), *OEMDRV_LINES[1:]]
    for mode, before in (("ab", b"earlier lines\n"), ("wb", b"HEADER\n")):
        if mode == "ab":
            captured.write_bytes(before)
        with open(captured, mode) as out:
            if mode == "wb":
                out.write(before)
                out.flush()
            ran = subprocess.run([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", output],
                                 cwd=vorna_env.cwd, env=vorna_env.with_vars(), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.PIPE, timeout=DEFAULT_TIMEOUT)
            out.write(b"TRAILER\n")
        assert ran.returncode == 0, ran.stderr
        assert ran.stderr.decode().splitlines() == lines
        assert captured.read_bytes() == before + image + b"TRAILER\n", mode
    assert sorted(os.listdir(vorna_env.root)) == ["app.log", "home", "work"]


def test_the_image_goes_into_a_pipe_another_user_made(run_vorna, vorna_bin, vorna_env):
    """Run as nobody, into a pipe of the test's (root's, mode 0600): descriptor 1 is
    open for writing, though /dev/stdout could not be opened again."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run vorna as another user")
    image = ks_and_image(run_vorna, vorna_env)
    folder = reachable_folder("vorna-seed-user-")
    try:
        vorna = place(vorna_bin, folder, "vorna")
        ks = place(vorna_env.cwd / "ks", folder, "ks", 0o644)
        env = vorna_env.with_vars(dict(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, ".config"),
                                       **sanitizer_vars_in(folder)))
        ran = subprocess.run(AS_NOBODY + [vorna, "seed", "oemdrv", "--kickstart", ks, "-o", "/dev/stdout"],
                             cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=DEFAULT_TIMEOUT)
    finally:
        shutil.rmtree(folder)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == image
    assert ran.stderr.decode().splitlines() == [OEMDRV_LINES[0].format("/dev/stdout"), *OEMDRV_LINES[1:]]


# A link that another user made in a folder others can write (sticky or not, where
# the kernel may guard nothing) is not followed, and a dangling one makes nothing.
@pytest.mark.parametrize("mode", [0o1777, 0o770, 0o1770])
def test_a_link_another_user_planted_is_refused(run_vorna, vorna_env, planted, mode):
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    p = planted(mode)
    for link in (p.link, p.dangling):
        out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", str(link))
        assert (out.returncode, out.stdout) == (1, "")
        assert out.stderr == "error: write ISO 9660 image %s: %s\n" % (link, p.refusal(link))
    p.untouched()


# One step further than a link named in the path: another user's link reached
# through a link of one's own, and another user's file or FIFO in a sticky folder,
# are refused alike, and nothing of theirs is written into or replaced.
@pytest.mark.parametrize("mode", [0o1777, 0o770])
def test_what_another_user_made_is_refused_whoever_led_there(run_vorna, vorna_env, planted, mode):
    vorna_env.cwd.joinpath("ks").write_text("lang en_US.UTF-8\n")
    p = planted(mode)
    reader = p.fifo_reader()
    for named, refusal in p.refused_further():
        out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", str(named))
        assert (out.returncode, out.stdout) == (1, ""), named
        assert out.stderr == "error: write ISO 9660 image %s: %s\n" % (named, refusal)
    p.untouched(reader)


# Every descriptor by its name is written through as it stands, as descriptor 1 is:
# the file behind "2>>" or "3>>" keeps its earlier bytes and gets the image after
# them; a descriptor open only for reading is named, and nothing is written.
@pytest.mark.parametrize("name,redirect", [("/dev/stderr", "2>>"), ("/dev/fd/3", "3>>"), ("/proc/self/fd/3", "3>>")])
def test_any_descriptor_by_its_name_keeps_what_came_before(run_vorna, vorna_bin, vorna_env, name, redirect):
    image = ks_and_image(run_vorna, vorna_env)
    log = vorna_env.root / "fd.log"
    log.write_bytes(b"earlier lines\n")
    ran = run_redirected([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", name], redirect, log,
                         vorna_env.with_vars(), vorna_env.cwd)
    assert ran.returncode == 0, (ran.stderr, log.read_bytes()[-200:])
    assert ran.stdout.decode().splitlines() == [OEMDRV_LINES[0].format(name), *OEMDRV_LINES[1:]]
    assert log.read_bytes() == b"earlier lines\n" + image
    assert sorted(os.listdir(vorna_env.root)) == ["fd.log", "home", "work"]

    refused = run_redirected([vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", "/dev/fd/3"], "3<", log,
                             vorna_env.with_vars(), vorna_env.cwd)
    assert (refused.returncode, refused.stdout) == (1, b"")
    assert refused.stderr.decode() == "error: write ISO 9660 image /dev/fd/3: descriptor 3 is not open for writing\n"
    assert log.read_bytes() == b"earlier lines\n" + image


# ---- the temporary file, new folders, and what names a descriptor ---------------------

@pytest.mark.parametrize("user", ["root", "nobody"])
def test_the_file_that_replaces_an_output_is_private_while_it_is_written(run_vorna, vorna_bin, vorna_env, chmod_hold,
                                                                          user):
    """Before, the temporary file beside an existing output was made with the mode a new
    file gets (0644 under umask 022), and another user could open it while the image was
    written and read it through that opening after any change of mode. Held at the
    moment it is full and about to take the replaced file's mode, it is 0600 and no
    other user can open it; afterwards the output has the image and its own mode."""
    image = ks_and_image(run_vorna, vorna_env)
    folder = reachable_folder("vorna-seed-private-")
    try:
        vorna = place(vorna_bin, folder, "vorna")
        ks = place(vorna_env.cwd / "ks", folder, "ks", 0o644)
        secret = os.path.join(folder, "secret.iso")
        with open(secret, "wb") as f:
            f.write(b"an older image")
        os.chmod(secret, 0o640)
        uid = NOBODY if user == "nobody" else 0
        os.chown(folder, uid, uid)
        os.chown(secret, uid, uid)
        hold = chmod_hold.vars(folder)
        # Preloaded into vorna alone, not into setpriv on its way.
        preloaded = "LD_PRELOAD=" + hold.pop("LD_PRELOAD")
        env = vorna_env.with_vars(dict(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, ".config"),
                                       **sanitizer_vars_in(folder), **hold))
        proc = subprocess.Popen((AS_NOBODY if user == "nobody" else []) + ["env", preloaded, vorna, "seed", "oemdrv",
                                                                           "--kickstart", ks, "-o", secret],
                                cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
        try:
            temp = chmod_hold.held(proc)
            st = os.stat(temp)
            assert str(temp.parent) == folder and temp.name.startswith(".secret.iso."), temp
            assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_size) == (0o600, uid, len(image))
            assert unreadable_by_others(temp)
            with open(secret, "rb") as f:
                assert f.read() == b"an older image"
            chmod_hold.release()
            assert proc.wait(timeout=DEFAULT_TIMEOUT) == 0, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        st = os.stat(secret)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o640, uid)
        with open(secret, "rb") as f:
            assert f.read() == image
        assert sorted(os.listdir(folder)) == sorted(["ks", "secret.iso", "vorna"] + (
            ["lsan_suppressions.txt"] if os.environ.get("LSAN_OPTIONS") else []))
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("depth", [17, 40])
def test_a_path_with_many_folders_still_to_make_is_made_and_written(run_vorna, vorna_env, depth):
    """Before, every folder made counted against the guard on a path that changes
    under the walk: 17 new levels failed with "the output was replaced while it was
    being opened" and the folders made went again."""
    image = ks_and_image(run_vorna, vorna_env)
    path = "/".join("d%d" % i for i in range(1, depth + 1)) + "/x.iso"
    out = run_vorna("seed", "oemdrv", "--kickstart", "ks", "-o", path)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    assert (vorna_env.cwd / path).read_bytes() == image


# What the caller handed in is an output; a descriptor the program opened for itself
# (its Ctrl-C pipe is 3 and 4 when nothing else is open, and takes 0 and 1 when those
# are closed) is not, and nothing is written anywhere or made. Before, /dev/fd/4 and
# a closed standard output wrote the image into that pipe, which ended the program
# with "Aborted." (130), and /dev/fd/3 was "not open for writing".
@pytest.mark.parametrize("redirect,named,said,status", [
    ("", "/dev/fd/4", "descriptor 4 is not open", 1),
    ("", "/dev/fd/3", "descriptor 3 is not open", 1),
    ("<&- >&-", "/dev/stdout", "descriptor 1 is not open", 1),
    (">&-", "/dev/fd/1", "descriptor 1 is not open", 1),
    ("3>handed", "/dev/fd/3", None, 0),
    ("4>handed", "/proc/self/fd/4", None, 0),
])
def test_only_a_descriptor_the_caller_handed_in_is_an_output(run_vorna, vorna_bin, vorna_env, redirect, named, said,
                                                             status):
    image = ks_and_image(run_vorna, vorna_env)
    os.remove(vorna_env.cwd / "plain.iso")
    ran = subprocess.run(["/bin/sh", "-c", 'exec "$@" %s' % redirect, "sh", vorna_bin, "seed", "oemdrv",
                          "--kickstart", "ks", "-o", named], cwd=vorna_env.cwd, env=vorna_env.with_vars(),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == status, ran.stderr
    if said is None:
        assert (vorna_env.cwd / "handed").read_bytes() == image
        assert sorted(os.listdir(vorna_env.cwd)) == ["handed", "ks"]
    else:
        assert ran.stderr.decode() == "error: write ISO 9660 image %s: %s\n" % (named, said)
        assert sorted(os.listdir(vorna_env.cwd)) == ["ks"]


@pytest.mark.parametrize("number", [3, 9, 100, 251])
@pytest.mark.parametrize("streams", ["", "<&- >&- 2>&-"], ids=["streams-open", "streams-closed"])
def test_a_descriptor_handed_in_at_any_number_is_appended_to(run_vorna, vorna_bin, vorna_env, number, streams):
    """Whatever its number, and with the standard streams closed too (their numbers then
    held by vorna itself), a descriptor the caller handed in is written through. With
    standard output closed, the report that follows the image cannot be written, which
    fails the command (status 1) once the image is whole."""
    image = ks_and_image(run_vorna, vorna_env)
    os.remove(vorna_env.cwd / "plain.iso")
    handed = vorna_env.cwd / "handed"
    handed.write_bytes(b"earlier\n")
    ran = subprocess.run(["/bin/bash", "-c", 'exec "$@" %d>>handed %s' % (number, streams), "bash", vorna_bin, "seed",
                          "oemdrv", "--kickstart", "ks", "-o", "/dev/fd/%d" % number], cwd=vorna_env.cwd,
                         env=vorna_env.with_vars(), stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=DEFAULT_TIMEOUT)
    if streams:
        assert (ran.returncode, ran.stdout, ran.stderr) == (1, b"", b"")
    else:
        assert ran.returncode == 0, ran.stderr
    assert handed.read_bytes() == b"earlier\n" + image
    assert sorted(os.listdir(vorna_env.cwd)) == ["handed", "ks"]


def test_refusals_name_the_path_given_and_read_it_as_the_kernel_does(run_vorna, vorna_bin, vorna_env):
    """Before: a link to a missing folder was "create directory : ..." (no name);
    /dev/fd/01 was taken for descriptor 1, which the kernel has no entry for; a
    folder handed in on descriptor 3 could not be written into by /dev/fd/3/x.iso."""
    image = ks_and_image(run_vorna, vorna_env)
    os.symlink("nodir/t", vorna_env.cwd / "lnk")
    (vorna_env.cwd / "dir").mkdir()
    cases = [
        # (redirections, -o, stderr, status)
        ("", "lnk", "error: write ISO 9660 image lnk: No such file or directory\n", 1),
        ("", "/dev/fd/01", "error: write ISO 9660 image /dev/fd/01: No such file or directory\n", 1),
        ("3<dir", "/dev/fd/3/x.iso", "\n".join(OEMDRV_LINES).format("/dev/fd/3/x.iso") + "\n", 0),
        ("3<ks", "/dev/fd/3/x.iso", "error: create directory /dev/fd/3: Not a directory\n", 1),
        ("", "/dev/fd/3/x.iso", "error: write ISO 9660 image /dev/fd/3/x.iso: descriptor 3 is not open\n", 1),
    ]
    for redirect, named, said, status in cases:
        ran = subprocess.run(["/bin/sh", "-c", 'exec "$@" %s' % redirect, "sh", vorna_bin, "seed", "oemdrv",
                              "--kickstart", "ks", "-o", named], cwd=vorna_env.cwd, env=vorna_env.with_vars(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)
        assert (ran.returncode, ran.stdout.decode() + ran.stderr.decode()) == (status, said), named
    assert (vorna_env.cwd / "dir" / "x.iso").read_bytes() == image
    assert sorted(os.listdir(vorna_env.cwd)) == ["dir", "ks", "lnk", "plain.iso"]
    assert os.listdir(vorna_env.cwd / "dir") == ["x.iso"]


def test_standard_output_is_known_in_a_pid_namespace_without_its_own_proc(run_vorna, vorna_bin, vorna_env):
    """In a new PID namespace whose /proc is still the parent's, the process's folder
    there has another number than getpid() gives. Before, /dev/stdout was then taken
    for an ordinary link and the image was lost ("No such file or directory")."""
    if subprocess.run(["unshare", "-p", "-f", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a PID namespace here")
    image = ks_and_image(run_vorna, vorna_env)
    ran = subprocess.run(["unshare", "-p", "-f", vorna_bin, "seed", "oemdrv", "--kickstart", "ks", "-o", "/dev/stdout"],
                         cwd=vorna_env.cwd, env=vorna_env.with_vars(), stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=DEFAULT_TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == image
