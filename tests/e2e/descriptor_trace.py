"""A program run under strace with some of its standard streams closed, and what its own
process (its threads, not the programs it starts) then did with those numbers: whether
it ever took one for a file, socket or pipe of its own, and whether any read or write
through one got anywhere."""
import glob
import os
import re
import subprocess

# Calls that give a new descriptor as their result.
CREATING = {"open", "openat", "openat2", "creat", "socket", "accept", "accept4", "dup", "dup2", "dup3",
            "eventfd", "eventfd2", "epoll_create", "epoll_create1", "memfd_create", "inotify_init", "inotify_init1",
            "timerfd_create", "signalfd", "signalfd4", "pidfd_open", "pidfd_getfd", "userfaultfd", "fanotify_init",
            "perf_event_open", "io_uring_setup", "fsopen", "open_tree", "fspick", "fsmount"}
# Calls that give two, written into an array argument.
CREATING_PAIRS = {"pipe", "pipe2", "socketpair"}
# Calls that move bytes through the descriptor that is their first argument.
MOVING = {"read", "write", "pread64", "pwrite64", "readv", "writev", "preadv", "pwritev", "preadv2", "pwritev2",
          "send", "recv", "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "vmsplice", "tee"}
# ... and through their first and third (splice, copy_file_range) or first two (sendfile).
MOVING_BETWEEN = {"sendfile": (0, 1), "sendfile64": (0, 1), "splice": (0, 2), "copy_file_range": (0, 2)}

CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+= (?P<ret>-?\d+|\?)(?: (?P<errno>E\w+))?")
PAIR = re.compile(r"\[(\d+), (\d+)\]")
THREAD = re.compile(r"^clone3?\(.*CLONE_THREAD.*\)\s+= (?P<tid>\d+)$")


def _number(text):
    text = text.strip()
    return int(text) if text.isdigit() else None


def _own_lines(prefix, program):
    """The calls of the traced program's own threads. Each thread's calls are in a file of
    its own: the program's first thread is the one whose file has the program's execve
    (its calls count from there), and its other threads are those that one of its threads
    made with CLONE_THREAD. A started program, a forked child, and the set-up of a child's
    streams before its execve are not the program's own."""
    files = {}
    for path in glob.glob(prefix + ".*"):
        with open(path, errors="replace") as f:
            files[int(path.rsplit(".", 1)[1])] = f.read().splitlines()
    started = 'execve("%s",' % program
    first = [tid for tid, text in files.items()
             if any(line.startswith(started) and line.endswith("= 0") for line in text)]
    assert len(first) == 1, first
    text = files[first[0]]
    last_exec = max(i for i, line in enumerate(text) if line.startswith(started) and line.endswith("= 0"))
    own = [text[last_exec + 1:]]
    pending = list(own)
    while pending:
        for line in pending.pop():
            thread = THREAD.match(line)
            if thread and int(thread["tid"]) in files:
                lines = files[int(thread["tid"])]
                own.append(lines)
                pending.append(lines)
    # The first thread's calls first: the program's start comes before any other thread.
    return [line for lines in own for line in lines]


def misuses(lines, closed):
    """What the program's own process did wrong with the numbers in `closed`: each must
    first be held, close-on-exec, with an O_PATH descriptor of a socket (opened through
    /proc/self/fd, then put on the number with F_DUPFD_CLOEXEC), which cannot be opened
    again by name (before that, the dynamic loader's work is not
    the program's); then never be given to anything else, and every move of bytes
    through it must fail with EBADF. Returns a list of the offending lines (with a note
    for a number never held)."""
    held = {n: False for n in closed}
    sockets, paths = set(), set()  # numbers of the sockets made, and of their O_PATH descriptors
    wrong = []
    for line in lines:
        m = CALL.match(line)
        if m is None:
            continue
        name, args, ret = m["name"], m["args"], m["ret"]
        result = int(ret) if ret != "?" else None
        if not all(held.values()):
            if name == "socket" and result is not None and result >= 0:
                sockets.add(result)
            elif name in ("open", "openat") and "O_PATH" in args and "O_CLOEXEC" in args and result is not None:
                target = re.search(r'"/proc/self/fd/(\d+)"', args)
                if target and int(target[1]) in sockets:
                    paths.add(result)
            elif name == "close":
                paths.discard(_number(args))
            elif name == "fcntl" and "F_DUPFD_CLOEXEC" in args and result in held:
                if _number(args.split(",")[0]) in paths:
                    held[result] = True
            continue
        if name in CREATING and result in held:
            wrong.append(line)
        elif name in CREATING_PAIRS and result == 0:
            pair = PAIR.search(args)
            if pair and {int(pair[1]), int(pair[2])} & set(closed):
                wrong.append(line)
        elif name == "fcntl" and "F_DUPFD" in args and result in held:
            wrong.append(line)
        elif name in MOVING or name in MOVING_BETWEEN:
            parts = args.split(",")
            places = MOVING_BETWEEN.get(name, (0,))
            fds = {_number(parts[i]) for i in places if i < len(parts)}
            if fds & set(closed) and not (result == -1 and m["errno"] == "EBADF"):
                wrong.append(line)
    wrong.extend("descriptor %d was never held" % n for n, ok in held.items() if not ok)
    return wrong


def start(argv, closed, env, cwd, folder, stdin=subprocess.DEVNULL):
    """Starts argv under strace with the standard streams in `closed` closed (as a shell's
    `1>&-` does); returns the Popen of strace and where its traces and the program's
    pid go."""
    prefix = os.path.join(folder, "trace")
    pid_file = os.path.join(folder, "pid")
    redirect = " ".join("%d>&-" % n for n in sorted(closed))
    command = ["strace", "-f", "-ff", "-qq", "-s", "24", "-e", "signal=none", "-o", prefix, "--",
               "/bin/sh", "-c", 'echo $$ > "$0"; exec "$@" ' + redirect, pid_file, *argv]
    if env.get("ASAN_OPTIONS"):
        # LeakSanitizer cannot run in a traced process; the other checks can.
        env = dict(env, ASAN_OPTIONS=env["ASAN_OPTIONS"] + ":detect_leaks=0")
    proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc, prefix, pid_file


def finish(proc, prefix, program, closed, timeout):
    """Waits for the traced program; returns (status, stdout, stderr, misuses)."""
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err, misuses(_own_lines(prefix, program), closed)
