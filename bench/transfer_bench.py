#!/usr/bin/python3
"""`vorna push` and `vorna pull` beside `rsync -a` and `scp` over the same loopback sshd
stand-in (tests/standins/sshd.py: a real sshd on 127.0.0.N:443 whose guest is this
machine's sh), in one run, interleaved:

  small files     a tree of small files (30,000 by default) pushed beside `rsync -a`:
    first push      into an empty guest folder
    no change       the same tree again
    one changed     one file edited since the last push
  large file      one file of random bytes (256 MiB by default):
    push            into an empty guest folder, beside `rsync -a` and `scp`
    pull            back from the guest into a new local file, beside `scp` and `rsync -a`

Each tool has its own guest folder; all go through the same ssh wrapper, key and
sshd. Every run is measured under `/usr/bin/time -v`: the wall time, and the peak
resident memory of the largest process of the run (vorna's own or its ssh/scp, rsync's
own or its ssh). Prints the medians and the ratios vorna / reference of both, one line
for each reference.

--profile adds where one vorna push spends its time: a timeline from strace of the
child programs it runs (ssh, scp) and the local work between them, and the guest's
share of the listing (the same find + sha256sum that vorna sends, beside a bare
find, as rsync compares by size and time only).

The machine's other load counts in every figure: read them beside each other, not
alone. Needs root (accounts, port 443) and about 4 times the large file's size free
below the temporary folder. Usage:
  /usr/bin/python3 bench/transfer_bench.py [--files 30000] [--size-mb 256] [--runs 3]
      [--only small|large] [--vorna build/vorna] [--profile]
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.standins.sshd import Sshd  # noqa: E402

DESKTOP = "bench"


def make_tree(root, count, seed=7):
    """`count` text files of 100 to 4000 bytes, 100 to a folder."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "import", "return", "value", "0x1f", "\n"]
    for i in range(count):
        folder = os.path.join(root, "pkg%03d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        size = rng.randint(100, 4000)
        text = []
        n = 0
        while n < size:
            w = rng.choice(words)
            text.append(w)
            n += len(w) + 1
        with open(os.path.join(folder, "mod%05d.py" % i), "w") as f:
            f.write(" ".join(text)[:size])


def make_large(path, size, seed=11):
    """`size` bytes of pseudo-random data: nothing for ssh's or gzip's compression to win."""
    rng = random.Random(seed)
    chunk = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(rng.randbytes(n))
            left -= n


def peak_kib(stats):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stats)
    return int(m.group(1)) if m else 0


class Bench:
    def __init__(self, vorna, files, large_size):
        self.vorna = os.path.abspath(vorna)
        self.work = tempfile.mkdtemp(prefix="vorna-push-bench-")
        self.sshd = Sshd()
        try:
            self.user = self.sshd.add_user("bt-" + self.sshd.desktop_id(DESKTOP))
            self.key, public = self.sshd.client_key()
            self.sshd.authorize(self.user, [public])
            self.sshd.start()
        except BaseException:
            self.close()
            raise
        self.guest_home = os.path.join(self.sshd.homes, self.user)
        self.home = os.path.join(self.work, "home")
        config = os.path.join(self.home, ".config", "vorna")
        os.makedirs(config, mode=0o700)
        route = {"name": DESKTOP, "desktop_id": self.sshd.desktop_id(DESKTOP), "target_id": self.user,
                 "host": self.sshd.address, "port": self.sshd.port, "key": self.key, "os": "posix"}
        path = os.path.join(config, "routes.json")
        with open(path, "w") as f:
            json.dump({DESKTOP: route}, f)
        os.chmod(path, 0o600)
        self.env = dict(PATH=self.sshd.client_path(), HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        LANG="C.UTF-8")
        self.tree = os.path.join(self.work, "tree")
        if files:
            make_tree(self.tree, files)
        self.large = os.path.join(self.work, "large.bin")
        if large_size:
            make_large(self.large, large_size)
        self.stats = os.path.join(self.work, "time-v.txt")

    def close(self):
        self.sshd.close()
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- the tools ------------------------------------------------------------------
    def vorna_argv(self, source=None, dest="vorna-dest"):
        return [self.vorna, "push", DESKTOP, source or self.tree, "--dest", dest]

    def rsync_ssh(self):
        return "%s/ssh -p %d -i %s -o BatchMode=yes" % (self.sshd.bin, self.sshd.port, self.key)

    def rsync_argv(self, source=None, dest="rsync-dest"):
        return ["rsync", "-a", "-e", self.rsync_ssh(), source or self.tree,
                "%s@%s:%s/" % (self.user, self.sshd.address, dest)]

    def rsync_pull_argv(self, guest_path, local):
        return ["rsync", "-a", "-e", self.rsync_ssh(), "%s@%s:%s" % (self.user, self.sshd.address, guest_path), local]

    def vorna_pull_argv(self, guest_path, local):
        return [self.vorna, "pull", DESKTOP, guest_path, local]

    def scp_argv(self, guest_path, local):
        return ["%s/scp" % self.sshd.bin, "-P", str(self.sshd.port), "-i", self.key, "-o", "BatchMode=yes",
                "%s@%s:%s" % (self.user, self.sshd.address, guest_path), local]

    def scp_push_argv(self, local, guest_path):
        return ["%s/scp" % self.sshd.bin, "-P", str(self.sshd.port), "-i", self.key, "-o", "BatchMode=yes", local,
                "%s@%s:%s" % (self.user, self.sshd.address, guest_path)]

    def timed(self, argv):
        """Wall seconds, peak resident KiB and standard error of one run."""
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-v", "-o", self.stats, *argv], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr))
        with open(self.stats) as f:
            return took, peak_kib(f.read()), done.stderr

    def clear_guest(self, names=("vorna-dest", "rsync-dest")):
        for name in names:
            path = os.path.join(self.guest_home, name)
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.exists(path):
                os.remove(path)

    def check_same(self):
        """Both guest copies hold the local tree, byte for byte."""
        for name in ("vorna-dest", "rsync-dest"):
            done = subprocess.run(["diff", "-r", "-q", self.tree, os.path.join(self.guest_home, name, "tree")],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError("%s differs from the local tree: %s" % (name, done.stdout[:500]))

    def edit_one(self, n):
        path = os.path.join(self.tree, "pkg150", "mod15000.py")
        if not os.path.exists(path):
            path = os.path.join(self.tree, "pkg000", "mod00000.py")
        with open(path, "a") as f:
            f.write("# edit %d\n" % n)

    # ---- the measurement -------------------------------------------------------------
    @staticmethod
    def record(results, case, tool, measured):
        took, peak, said = measured
        results.setdefault(case, {}).setdefault(tool, []).append((took, peak))
        return said

    def run_small(self, runs):
        results = {}
        # Warm-up: the host key recorded, the page cache filled, both tools ready.
        self.clear_guest()
        self.timed(self.vorna_argv())
        self.timed(self.rsync_argv())
        for n in range(runs):
            self.clear_guest()
            order = [("vorna", self.vorna_argv), ("rsync -a", self.rsync_argv)]
            if n % 2:
                order.reverse()
            for tool, argv in order:
                said = self.record(results, "first push", tool, self.timed(argv()))
                if tool == "vorna" and "full push" not in said:
                    raise RuntimeError("the first push compared: " + said)
            for tool, argv in order:
                said = self.record(results, "no change", tool, self.timed(argv()))
                if tool == "vorna" and "already identical" not in said:
                    raise RuntimeError("the no-change push sent something: " + said)
            self.edit_one(n)
            for tool, argv in order:
                said = self.record(results, "one changed", tool, self.timed(argv()))
                if tool == "vorna" and "1 changed, 0 removed" not in said:
                    raise RuntimeError("the one-change push did not send one file: " + said)
            self.check_same()
        return results

    def run_large(self, runs):
        results = {}
        name = os.path.basename(self.large)
        pulled = os.path.join(self.work, "pulled.bin")
        # scp writes the file itself into the login folder: it makes no folder.
        dests = ("vorna-large", "rsync-large", "scp-" + name)
        push = [("vorna", lambda: self.vorna_argv(self.large, dests[0])),
                ("rsync -a", lambda: self.rsync_argv(self.large, dests[1])),
                ("scp", lambda: self.scp_push_argv(self.large, dests[2]))]
        pull = [("vorna", lambda: self.vorna_pull_argv("%s/%s" % (dests[0], name), pulled)),
                ("scp", lambda: self.scp_argv("%s/%s" % (dests[1], name), pulled)),
                ("rsync -a", lambda: self.rsync_pull_argv("%s/%s" % (dests[1], name), pulled))]
        # Warm-up, as above.
        self.clear_guest(dests)
        for _, argv in push + pull:
            self.timed(argv())
            if os.path.exists(pulled):
                os.remove(pulled)
        for n in range(runs):
            self.clear_guest(dests)
            for case, order in (("push", push), ("pull", pull)):
                if n % 2:
                    order = order[::-1]
                for tool, argv in order:
                    self.record(results, case, tool, self.timed(argv()))
                    if case == "pull":
                        self.check_file(pulled)
                        os.remove(pulled)
            for dest in dests[:2]:
                self.check_file(os.path.join(self.guest_home, dest, name))
            self.check_file(os.path.join(self.guest_home, dests[2]))
        return results

    def check_file(self, path):
        if subprocess.run(["cmp", "-s", self.large, path]).returncode != 0:
            raise RuntimeError("%s differs from the local file" % path)

    # ---- where the time goes -------------------------------------------------------------
    def timeline(self, label):
        """One vorna push under strace: when each child program ran."""
        trace = os.path.join(self.work, "trace")
        subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-q", "-e", "trace=execve", "-e", "signal=none", "-o", trace,
                        *self.vorna_argv()], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, check=True)
        end = time.time()
        children = {}  # pid -> [name, start, end]
        first = None
        with open(trace) as f:
            for line in f:
                m = re.match(r"(\d+) +([\d.]+) (.*)", line)
                if not m:
                    continue
                pid, at, rest = int(m.group(1)), float(m.group(2)), m.group(3)
                if first is None:
                    first = (pid, at)
                    continue
                if rest.startswith("execve(") and pid != first[0] and pid not in children:
                    prog = re.match(r'execve\("([^"]*)"', rest).group(1)
                    args = re.findall(r'"((?:[^"\\]|\\.)*)"', rest[rest.find("["):])
                    if os.path.basename(prog) in ("ssh", "scp"):
                        what = args[-1] if os.path.basename(prog) == "ssh" else "copy " + args[-2][:30]
                        children[pid] = [os.path.basename(prog), what[:70], at, None]
                elif "+++ exited" in rest and pid in children:
                    children[pid][3] = at
                elif "+++ exited" in rest and pid == first[0]:
                    end = at
        t0 = first[1]
        print("\n%s: one vorna push, %.2f s in all (under strace)" % (label, end - t0))
        last = t0
        for pid, (prog, what, s, e) in sorted(children.items(), key=lambda kv: kv[1][2]):
            e = e or end
            if s < last:  # started by the child above (scp's own ssh)
                print("  %6s    %s: %s (inside the one above)" % ("", prog, what))
                continue
            if s - last > 0.005:
                print("  %6.2f s  local work" % (s - last))
            print("  %6.2f s  %s: %s" % (e - s, prog, what))
            last = e
        if end - last > 0.005:
            print("  %6.2f s  local work" % (end - last))

    def guest_listing_cost(self):
        """The guest's own time for the listing vorna sends, beside a bare find."""
        root = os.path.join(self.guest_home, "vorna-dest", "tree")
        out = {}
        for label, command in (("find + sha256sum (vorna's listing)", "find . -type f -exec sha256sum {} + >/dev/null"),
                               ("find alone (what a size-and-time check needs)", "find . -type f >/dev/null")):
            times = []
            for _ in range(3):
                s = time.perf_counter()
                subprocess.run(["su", "-s", "/bin/sh", self.user, "-c", "cd %s && %s" % (root, command)], check=True)
                times.append(time.perf_counter() - s)
            out[label] = statistics.median(times)
        print("\nguest side of the listing, run in the guest directly (median of 3):")
        for label, t in out.items():
            print("  %6.2f s  %s" % (t, label))


def report(title, results):
    print(title)
    print("%-13s %-9s %9s %9s %7s %11s %11s %7s" % ("", "reference", "vorna s", "ref s", "ratio", "vorna MiB",
                                                   "ref MiB", "ratio"))
    for case, per in results.items():
        vt = statistics.median(t for t, _ in per["vorna"])
        vm = statistics.median(m for _, m in per["vorna"]) / 1024
        for ref in (tool for tool in per if tool != "vorna"):
            rt = statistics.median(t for t, _ in per[ref])
            rm = statistics.median(m for _, m in per[ref]) / 1024
            print("%-13s %-9s %9.2f %9.2f %7.2f %11.1f %11.1f %7.2f" % (case, ref, vt, rt, vt / rt, vm, rm, vm / rm))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=30000)
    ap.add_argument("--size-mb", type=int, default=256, help="the large file's size in MiB")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=("small", "large"))
    ap.add_argument("--vorna", default=os.path.join(ROOT, "build", "vorna"))
    ap.add_argument("--profile", action="store_true", help="where one push of the small files spends its time")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the sshd stand-in needs root (accounts, port 443)")
    for prog in ("rsync", "/usr/bin/time"):
        if shutil.which(prog) is None:
            sys.exit("%s is not installed" % prog)

    small = args.only != "large"
    large = args.only != "small"
    bench = Bench(args.vorna, args.files if small else 0, (args.size_mb << 20) if large else 0)
    try:
        if small:
            report("push of %d small files over the loopback sshd, median of %d runs" % (args.files, args.runs),
                   bench.run_small(args.runs))
        if large:
            if small:
                print()
            report("one file of %d MiB over the loopback sshd, median of %d runs" % (args.size_mb, args.runs),
                   bench.run_large(args.runs))
        if args.profile and small:
            bench.timeline("no change")
            bench.edit_one(99)
            bench.timeline("one changed")
            bench.clear_guest()
            bench.timeline("first push")
            bench.guest_listing_cost()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
