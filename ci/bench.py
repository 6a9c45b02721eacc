#!/usr/bin/env python3
"""Benchmark of autoupdate.exe's update runs against their ceilings.

Usage: bench.py BUILD_DIR ENV_DIR DEPS_PREFIX [N] [S_MIB] [ROUNDS]

N packages of S MiB of incompressible data (stored deflated, as the service's
packages are; the first also holds the stand-in client Kestrova.exe, started
at the run's end) plus one package holding an 8 MiB nested archive (unpacked in
memory by the updater) are served over loopback HTTPS by the local update
service. All Windows programs run in the same Wine prefix. Every figure is
printed as the best of ROUNDS followed by every run:

  ceilings   the same files fetched by the host's own curl and by curl.exe
             under Wine (the same curl source, OpenSSL and zlib), each one
             process for all files; for curl.exe also the sum of its own
             per-transfer times (Wine's process start left out)
  reference  curl.exe fetching and miniunz.exe unpacking each package, one
             Wine process per step
  updater    one update run (first installation, no question): from its first
             package request to its end, and its download phase alone (from
             each download's start to its end, summed); its peak working set
             (VmHWM, Wine's own DLLs included) and its peak private memory
             (its image, heaps and stacks, without the DLLs' code: see
             peak_memory_kib), each next to an idle exe's; and the time
             from the answer to the upgrade question (here: not asked, no
             client installed; trace mark A) to the client's start (L):
             download, unpacking, putting in place, recording, the start
  signed     the same run by the twin that pins the test release keys
             (autoupdate_signed.exe) of the same packages with their
             statements: one more small request per package, and SHA-256
             beside MD5 while the bytes arrive
  upgrade    an installed release upgraded to the next by its delta
             (tools/package_delta.py), then the same upgrade with no old
             archive kept, the package coming whole: bytes on the wire, the
             run from its process start to its end, its download phase
             (fetching and rebuilding, for the delta) and installation
             phase, peak private memory and working set, and the time
             from the answer to the client's start. The run asks its
             question (the client is installed), which the benchmark
             answers OK; the time the question stood (query's end to the
             answer, trace marks Q 1 and A) is left out of the run's time.
             The package is a
             client of real binaries: an exe and six of Wine's PE DLLs of
             the prefix (57 MiB with Wine 8), and the stand-in client, the
             exe being this build's
             autoupdate.exe in the older release and its twin
             autoupdate_signed.exe (other code and data all through) in the
             newer;
             KESTROVA_BENCH_UPGRADE_FROM and KESTROVA_BENCH_UPGRADE_TO
             (two folders) give the two releases' files instead
  no update  a run with nothing to install: from the process start to the
             client's start, against one idle Wine process start plus curl.exe
             making the same two requests (time GET, signed POST) on separate
             connections, as a fresh process does
  progress   frames of the download window per second while downloading and
             the 99th percentile of the time from a report to the frame that
             shows it (or a newer one)

The updater's phases come from its opt-in run trace (KESTROVA_RUN_TRACE).
Without a window manager (a bare Xvfb), Wine waits 2 s for an answer that
never comes whenever a managed window is hidden or destroyed (the splash,
the download window): the benchmark turns Wine's window management off in
its own prefix first, so that wait, which a desktop does not have, is not
counted; KESTROVA_BENCH_MANAGED=1 keeps it.
KESTROVA_BENCH_APP_DIR runs another build's autoupdate.exe (a folder holding
it) instead of BUILD_DIR's, to compare before and after. Prints figures
only; asserts nothing.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from updater_session import CAPTION, WINE64, UpdaterSession, support_log_lines, win_path  # noqa: E402
import package_delta  # noqa: E402
import release_signing  # noqa: E402
import release_tool  # noqa: E402
import update_service  # noqa: E402

APPKEY, SECRET = "test-appkey-01", "test-secret-01"  # tests/service-env.sh
CLIENT_ID, CLIENT_VERSION = "Tarnwick", "2.0.3.15"
NESTED_MIB = 8
SIGNED_EXE = "autoupdate_signed.exe"
SIGNING_KEY = os.path.join(ROOT, "tests", "fixtures", "release-keys", "inuse.key")
# The upgrade's package: the client's exe and these DLLs of the Wine prefix
# (57 MiB with this Wine), which stay the same between the two releases.
UPGRADE_NAME, UPGRADE_EXE = "benchupgrade", "Tarnwick.exe"
UPGRADE_DLLS = ("shell32.dll", "msxml3.dll", "windowscodecs.dll", "msi.dll", "ole32.dll", "comctl32.dll")
# Both releases also hold the stand-in client (the same in both), which the
# upgrade starts and watches at its end; an installed client makes the run
# ask its question, which the benchmark answers OK.
CLIENT_EXE = "Kestrova.exe"
IDOK = 1


def read_tree(folder):
    """{item name: bytes} of every file under folder, names with "/"."""
    items = {}
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                items[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    if not items:
        raise RuntimeError("no files in %s" % folder)
    return items


def peak_memory_kib(proc, box):
    """Follows a running process until it ends: box[0] its peak working set,
    box[1] its peak private memory, in KiB.

    The working set is VmHWM: every resident page, the code and data of
    Wine's and Windows' DLLs included. The private memory is the process's
    resident anonymous pages (RssAnon, plus VmSwap), sampled every 20 ms:
    the exe's own image (Wine copies an image whose sections are not page
    aligned in the file, as MinGW links them, into private pages), its heaps
    and stacks, the pages of DLLs written to (relocations, data), and Wine's
    own per-process data; the DLLs' code and read-only data (shared file
    pages) are not in it. It is what this Wine reports as PagefileUsage in
    PROCESS_MEMORY_COUNTERS_EX (it leaves PrivateUsage 0). An idle exe's
    figures are printed beside both as their floor."""
    path = "/proc/%d/status" % proc.pid
    while proc.poll() is None:
        try:
            private = 0
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        box[0] = max(box[0], int(line.split()[1]))
                    elif line.startswith(("RssAnon:", "VmSwap:")):
                        private += int(line.split()[1])
            box[1] = max(box[1], private)
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.02)


def run_measured(argv, env):
    """(seconds, peak working set KiB, peak private KiB, exit code, start
    time) of one program run (see peak_memory_kib)."""
    box = [0, 0]
    t0 = time.time()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = threading.Thread(target=peak_memory_kib, args=(proc, box))
    watcher.start()
    proc.wait()
    watcher.join()
    return time.time() - t0, box[0], box[1], proc.returncode, t0


def read_trace(path):
    """[(kind, seconds, number)] of a run trace; [] when there is none."""
    events = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    events.append((parts[0], int(parts[1]) / 1e6, int(parts[2])))
    except OSError:
        pass
    return events


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def trace_figures(events):
    """Download phase, install phase, frames per second, label lag p99 (ms),
    reports, frames, and the transfers' own times as libcurl reports them."""
    starts = {n: t for k, t, n in events if k == "S"}
    ends = {n: t for k, t, n in events if k == "E"}
    installs = {n: t for k, t, n in events if k == "I"}
    download = sum(ends[n] - starts[n] for n in starts if n in ends)
    install = sum(installs[n] - ends[n] for n in installs if n in ends)
    reports = [(t, n) for k, t, n in events if k == "R"]
    paints = [(t, n) for k, t, n in events if k == "P"]
    frames = 0
    for n in starts:
        if n in ends:
            frames += sum(1 for t, _ in paints if starts[n] <= t <= ends[n])
    fps = frames / download if download > 0 else float("nan")
    lags = []
    i = 0
    for t_report, seq in reports:
        while i < len(paints) and paints[i][1] < seq:
            i += 1
        if i == len(paints):
            break  # never shown: the window had closed
        lags.append((paints[i][0] - t_report) * 1000.0)
    own = sum(n for k, _, n in events if k == "D") / 1e6
    statements, begun = 0.0, None
    for k, t, n in events:
        if k == "V":
            if n == 0:
                begun = t
            elif begun is not None:
                statements += t - begun
                begun = None
    return download, install, fps, percentile(lags, 99), len(reports), len(paints), own, statements


def answer_to_client(events):
    """Seconds from the upgrade's answer (the mark A, asked or not asked) to
    the client's start (L): downloading, unpacking and putting the packages
    in place, recording them and starting the client. nan without both."""
    answer = [t for k, t, _ in events if k == "A"]
    launch = [t for k, t, _ in events if k == "L"]
    if not answer or not launch:
        return float("nan")
    return launch[0] - answer[0]


def fmt(values, unit="s", digits=2, worst=False):
    """The best (lowest) figure, or for a limit the worst (highest), then every run."""
    form = "%%.%df" % digits
    head = "worst " + form % max(values) if worst else "best " + form % min(values)
    return "%s %s, runs %s" % (head, unit, ", ".join(form % v for v in values))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Bench:
    def __init__(self, build_dir, env_dir, prefix, n, size_mib, rounds):
        self.s = UpdaterSession(build_dir, env_dir)
        self.prefix = prefix
        self.rounds = rounds
        self.ca = os.path.join(env_dir, "certs", "ca.pem")
        other = os.environ.get("KESTROVA_BENCH_APP_DIR")
        if other:
            shutil.copy(os.path.join(self.s.app_dir, "autoupdate.ini"), other)
            self.s.app_dir = os.path.abspath(other)
        self.work = os.path.join(env_dir, "bench")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.trace = os.path.join(self.work, "run.trace")
        self.s.scenario({})
        self.urls, self.nested = [], set()
        for i in range(n):
            src = os.path.join(self.work, "src%d" % i)
            os.makedirs(src)
            with open(os.path.join(src, "payload%d.bin" % i), "wb") as f:
                f.write(os.urandom(int(size_mib * 1024 * 1024)))
            if i == 0:  # the client, which the run starts at its end (the stand-in: it ends at once)
                shutil.copy(os.path.join(self.s.tools_dir, "Kestrova.exe"), src)
            self.urls.append(self.s.publish("bench%d" % i, [src]))
        # The nested package: an 8 MiB archive inside the package.
        src = os.path.join(self.work, "srcnested")
        os.makedirs(src)
        with zipfile.ZipFile(os.path.join(src, "plugins.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            for j in range(4):
                z.writestr("plugin%d.bin" % j, os.urandom(NESTED_MIB * 1024 * 1024 // 4))
        self.urls.append(self.s.publish("benchnested", [src]))
        self.nested.add(len(self.urls) - 1)
        self.total_mib = sum(os.path.getsize(os.path.join(self.s.files_dir, u.rsplit("/", 1)[1]))
                             for u in self.urls) / 1048576.0
        # Statements for the signed twin (a build folder without it: no signed figures).
        self.signed = os.path.exists(os.path.join(self.s.app_dir, SIGNED_EXE))
        if self.signed:
            for url in self.urls:
                name = url.rsplit("/", 1)[1]
                with open(os.path.join(self.s.files_dir, name), "rb") as f:
                    data = f.read()
                self.s.put_file(name + ".sig", release_signing.make_statement(SIGNING_KEY, CLIENT_ID, name, data, 1))
        self.env = dict(self.s.env)
        self.env["KESTROVA_RUN_TRACE"] = win_path(self.trace)

    def curl_args(self, out_dir):
        args = []
        for i, url in enumerate(self.urls):
            args += ["-o", os.path.join(out_dir, "f%d.zip" % i), url]
        return args

    def host_curl(self):
        out = os.path.join(self.work, "host")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        t0 = time.time()
        subprocess.run(["curl", "-sS", "-f", "--cacert", self.ca] + self.curl_args(out),
                       check=True, stdin=subprocess.DEVNULL)
        return time.time() - t0

    def wine_curl(self):
        """(wall seconds, sum of curl.exe's own transfer times)."""
        out = os.path.join(self.work, "winecurl")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        args = []
        for i, url in enumerate(self.urls):
            args += ["-o", win_path(os.path.join(out, "f%d.zip" % i)), url]
        t0 = time.time()
        proc = subprocess.run([WINE64, os.path.join(self.prefix, "curl.exe"), "-sS", "-f",
                               "--cacert", win_path(self.ca), "-w", "%{time_total}\\n"] + args,
                              env=self.s.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              check=True)
        wall = time.time() - t0
        return wall, sum(float(x) for x in proc.stdout.decode().split())

    def reference(self):
        out = os.path.join(self.work, "ref")
        shutil.rmtree(out, ignore_errors=True)
        files = os.path.join(out, "files")
        os.makedirs(files)  # miniunz changes into it
        zip_path = os.path.join(out, "temp.zip")
        curl = os.path.join(self.prefix, "curl.exe")
        miniunz = os.path.join(self.prefix, "miniunz.exe")

        def wine(*argv):
            return subprocess.run([WINE64] + list(argv), env=self.s.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL).returncode

        # One Wine process per transfer and per extraction, timed as one sequence.
        t0 = time.time()
        for i, url in enumerate(self.urls):
            if wine(curl, "-sS", "-f", "--cacert", win_path(self.ca), "-o", win_path(zip_path), url):
                raise RuntimeError("curl.exe failed on %s" % url)
            if wine(miniunz, "-o", win_path(zip_path), "-d", win_path(files)):
                raise RuntimeError("miniunz.exe failed on %s" % url)
            if i in self.nested:
                inner = os.path.join(files, "plugins.zip")
                if wine(miniunz, "-o", win_path(inner), "-d", win_path(files)):
                    raise RuntimeError("miniunz.exe failed on the nested archive")
                os.unlink(inner)
        return time.time() - t0

    def updater(self, exe="autoupdate.exe"):
        self.s.reset_data()
        self.s.clear_requests()
        self.s.scenario({"update": {"ask_type": "2", "sections": self.urls, "last_version": "1"}})
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        elapsed, peak, private, code, t0 = run_measured([WINE64, os.path.join(self.s.app_dir, exe)], self.env)
        # The client it started writes its records last, then ends: the data
        # folder is not emptied under it.
        self.s.launch_plain(wait=10)
        packages = [r for r in self.s.requests() if r["path"].startswith("/update/")]
        recorded = len(self.s.manifest())
        if code != 0 or recorded != len(self.urls) or not packages:
            raise RuntimeError("updater run failed: exit %s, %d of %d recorded"
                               % (code, recorded, len(self.urls)))
        conns = len({r.get("conn") for r in self.s.requests()})
        events = read_trace(self.trace)
        return (t0 + elapsed - packages[0]["time"], (peak, private), trace_figures(events), conns,
                answer_to_client(events))

    def nothing_to_update(self):
        """Seconds from the process start to the client's start, connections,
        and the phases: process start to entry point, entry point to the run's
        start (skin, splash), time request, query, query to client start."""
        self.s.reset_data()
        self.s.install_client()
        self.s.clear_requests()
        self.s.scenario({})
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        elapsed, _, _, code, t0 = run_measured([WINE64, os.path.join(self.s.app_dir, "autoupdate.exe")],
                                               self.env)
        marks = {(k, n): t for k, t, n in read_trace(self.trace) if k in "BTQLW"}
        if code != 0 or ("L", 0) not in marks:
            raise RuntimeError("nothing-to-update run failed: exit %s, no launch traced" % code)
        phases = None
        if all(m in marks for m in (("B", 0), ("B", 1), ("T", 0), ("T", 1), ("Q", 0), ("Q", 1))):
            phases = (marks[("B", 0)] - t0, marks[("B", 1)] - marks[("B", 0)],
                      marks[("T", 1)] - marks[("T", 0)], marks[("Q", 1)] - marks[("Q", 0)],
                      marks[("L", 0)] - marks[("Q", 1)],
                      marks[("W", 1)] - marks[("W", 0)] if ("W", 1) in marks and ("W", 0) in marks else float("nan"))
        return marks[("L", 0)] - t0, len({r.get("conn") for r in self.s.requests()}), phases

    def nothing_reference(self):
        """(idle Wine process start, curl.exe ts GET, curl.exe signed POST), each
        request its own process and connection, timed by curl.exe itself."""
        idle, _, _, _, _ = run_measured([WINE64, os.path.join(self.s.tools_dir, "Kestrova.exe"), "--stay", "0"],
                                        self.s.env)
        base = "https://localhost:%d/client_api/v1/" % self.s.port
        agent = "Kestrova%s %s" % (CLIENT_ID, CLIENT_VERSION)
        body = update_service.build_signed_form(APPKEY, CLIENT_ID, int(time.time()), CLIENT_VERSION, SECRET)
        body_file = os.path.join(self.work, "query.txt")
        with open(body_file, "wb") as f:
            f.write(body)
        common = [WINE64, os.path.join(self.prefix, "curl.exe"), "-sS", "-f", "-o", "NUL", "--cacert",
                  win_path(self.ca), "-A", agent, "--compressed",
                  "-H", "Content-Type: application/x-www-form-urlencoded", "-w", "%{time_total}"]
        times = []
        for extra in ([base + "ts"], ["--data-binary", "@" + win_path(body_file), base + "update"]):
            out = subprocess.run(common + extra, env=self.s.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, check=True)
            times.append(float(out.stdout.decode().strip()))
        # Opening the Windows root store in a fresh process, as any program
        # that trusts that store does before its first verified connection
        # (Wine imports the host's roots again in each process).
        store = subprocess.run([WINE64, os.path.join(self.s.tools_dir, "trustca.exe"), "--open-only"],
                               env=self.s.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
        return idle, times[0], times[1], int(store.stdout.decode().strip()) / 1e6

    def upgrade_sources(self):
        """({item name: bytes} of the older release, of the newer): the
        folders KESTROVA_BENCH_UPGRADE_FROM and _TO when both are set, else
        a client of real binaries, an exe and Wine's PE DLLs of this prefix,
        where only the exe changes: two builds of this build's updater
        (autoupdate.exe, then its twin that pins the release keys, which
        differs in code and data all through), under one name."""
        old_dir = os.environ.get("KESTROVA_BENCH_UPGRADE_FROM")
        new_dir = os.environ.get("KESTROVA_BENCH_UPGRADE_TO")
        with open(os.path.join(self.s.tools_dir, CLIENT_EXE), "rb") as f:
            client = {CLIENT_EXE: f.read()}
        if old_dir and new_dir:
            old, new = read_tree(old_dir), read_tree(new_dir)
            if CLIENT_EXE not in old and CLIENT_EXE not in new:
                old.update(client)
                new.update(client)
            return old, new
        exes = None
        for folder, first, second in ((os.path.join(self.s.build_dir, "app"), "autoupdate.exe", SIGNED_EXE),
                                      (self.s.tools_dir, "updaterprobe.exe", "updaterprobe_signed.exe")):
            if os.path.exists(os.path.join(folder, first)) and os.path.exists(os.path.join(folder, second)):
                exes = (os.path.join(folder, first), os.path.join(folder, second))
                break
        if exes is None:
            raise RuntimeError("no two builds of one program for the upgrade")
        system = os.path.join(self.s.env.get("WINEPREFIX") or os.path.expanduser("~/.wine"),
                              "drive_c", "windows", "system32")
        common = dict(client)
        for name in UPGRADE_DLLS:
            path = os.path.join(system, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    common[name] = f.read()
        releases = []
        for exe in exes:
            with open(exe, "rb") as f:
                items = {UPGRADE_EXE: f.read()}
            items.update(common)
            releases.append(items)
        return releases[0], releases[1]

    def prepare_upgrade(self):
        """The two releases of one package as the release tool packs them,
        the newer one published with its delta from the older."""
        old, new = self.upgrade_sources()
        self.up_old_items = old
        self.up_old = release_tool.zip_bytes([release_tool.Item(k, v) for k, v in sorted(old.items())], False)
        new_zip = release_tool.zip_bytes([release_tool.Item(k, v) for k, v in sorted(new.items())], False)
        self.up_old_md5 = hashlib.md5(self.up_old).hexdigest()
        self.up_new_md5 = hashlib.md5(new_zip).hexdigest()
        self.up_file = "%s_%s.zip" % (UPGRADE_NAME, self.up_new_md5)
        self.up_url = self.s.put_file(self.up_file, new_zip)
        t0 = time.time()
        try:
            delta = package_delta.make_delta(self.up_old, new_zip)
        except package_delta.DeltaError as e:
            raise RuntimeError("no delta for the upgrade: %s" % e)
        self.up_make = time.time() - t0
        self.s.put_file(package_delta.delta_file_name(self.up_file, self.up_old_md5), delta)
        self.up_sizes = (len(self.up_old), len(new_zip), len(delta))
        self.up_items = (len(new), sum(len(v) for v in new.values()))
        self.up_changed = sorted(k for k, v in new.items() if old.get(k) != v)

    def upgrade(self, by_delta):
        """One upgrade run of the installed older release to the newer:
        (seconds from the process start to its end, download phase (for a
        delta: fetching it and rebuilding the package), installation phase,
        bytes under /update/ on the wire, peak working set KiB, peak private
        KiB). by_delta: the archive installed last is kept as the delta's
        base, as the updater keeps it; else there is none, and the package
        comes whole."""
        self.s.reset_data()
        for name, data in self.up_old_items.items():
            path = self.s.data(*name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        with open(self.s.data("update.ini"), "wb") as f:
            f.write(("[%s]\r\nMD5=%s\r\n" % (UPGRADE_NAME, self.up_old_md5)).encode())
        if by_delta:
            os.makedirs(self.s.work("base"))
            with open(self.s.work("base", UPGRADE_NAME + ".zip"), "wb") as f:
                f.write(self.up_old)
        self.s.clear_requests()
        self.s.scenario({"update": {"ask_type": "2", "sections": [self.up_url], "last_version": "2"}})
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        # The installed client makes the run ask; answered OK as soon as it stands.
        presser = threading.Thread(target=self.s.ui, args=("press", CAPTION, IDOK, 120000))
        presser.start()
        elapsed, peak, private, code, _ = run_measured([WINE64, os.path.join(self.s.app_dir, "autoupdate.exe")],
                                                       self.env)
        presser.join()
        self.s.launch_plain(wait=10)
        how = "by delta" if by_delta else "whole"
        if code != 0 or self.s.manifest().get(UPGRADE_NAME) != self.up_new_md5:
            raise RuntimeError("upgrade %s failed: exit %s, update.ini %r" % (how, code, self.s.manifest()))
        lines = [line.fields for line in support_log_lines(self.s.support_log())
                 if line.event == "delta" and line.fields.get("package") == self.up_file]
        used = [f for f in lines if f.get("result") == "used"]
        if by_delta and not used:
            raise RuntimeError("upgrade by delta: the delta was not used (%r)" % lines)
        wire = sum(t["sent"] for t in self.s.transfers())
        events = read_trace(self.trace)
        dl, inst = trace_figures(events)[:2]
        # The time the question stood (from the query's end to the answer) is
        # the user's, not the run's.
        query_end = [t for k, t, n in events if k == "Q" and n == 1]
        answer = [t for k, t, _ in events if k == "A"]
        if query_end and answer:
            elapsed -= answer[0] - query_end[0]
        return elapsed, dl, inst, wire, peak, private, answer_to_client(events)

    def unmanaged_windows(self):
        """Wine's X11 driver leaves the windows to itself (see above)."""
        if os.environ.get("KESTROVA_BENCH_MANAGED") == "1":
            print("[bench] Wine's window management kept: every hidden window may wait 2 s")
            return
        subprocess.run([WINE64, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed",
                        "/d", "N", "/f"], env=self.s.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        print("[bench] Wine's window management off in this prefix (no 2 s wait for a window "
              "manager when a window is hidden)")

    def run(self):
        self.unmanaged_windows()
        print("[bench] load average %s; %d package(s), %.1f MiB in all (one with a %d MiB nested "
              "archive), over loopback HTTPS, %d round(s)"
              % (load(), len(self.urls), self.total_mib, NESTED_MIB, self.rounds))
        _, floor_kib, floor_priv, _, _ = run_measured([WINE64, os.path.join(self.s.tools_dir, "Kestrova.exe"),
                                                       "--stay", "1"], self.s.env)
        self.prepare_upgrade()
        _, new_size, delta_size = self.up_sizes
        print("[bench] upgrade: a package of %d items, %.1f MiB (%.1f MiB unpacked), changed %s; its delta "
              "%.1f KiB (%.2f %% of it), made in %.1f s"
              % (self.up_items[0], new_size / 1048576.0, self.up_items[1] / 1048576.0,
                 ", ".join(self.up_changed) or "nothing", delta_size / 1024.0, 100.0 * delta_size / new_size,
                 self.up_make))
        host, wine_wall, wine_own, ref = [], [], [], []
        up, up_dl, up_inst, up_peak, fps, lag, conns, up_own = [], [], [], [], [], [], [], []
        none, none_conns, idle, ts_get, post = [], [], [], [], []
        counts, phases, store_open = [], [], []
        sg, sg_dl, sg_own, sg_conns, sg_inst, sg_st = [], [], [], [], [], []
        up_priv, sg_peak, sg_priv, up_a2c = [], [], [], []
        upgrades = {True: [], False: []}
        for _ in range(self.rounds):
            host.append(self.host_curl())
            w, o = self.wine_curl()
            wine_wall.append(w)
            wine_own.append(o)
            ref.append(self.reference())
            total, (peak, priv), (dl, inst, f, l99, nrep, npaint, own, _), c, a2c = self.updater()
            up_a2c.append(a2c)
            up_own.append(own)
            up.append(total)
            up_peak.append(peak / 1024.0)
            up_priv.append(priv / 1024.0)
            up_dl.append(dl)
            up_inst.append(inst)
            fps.append(f)
            lag.append(l99)
            conns.append(c)
            counts.append((nrep, npaint))
            if self.signed:
                total, (peak, priv), (dl, inst, _, _, _, _, own, st), c, _ = self.updater(SIGNED_EXE)
                sg_peak.append(peak / 1024.0)
                sg_priv.append(priv / 1024.0)
                sg_conns.append(c)
                sg_inst.append(inst)
                sg_st.append(st)
                sg.append(total)
                sg_dl.append(dl)
                sg_own.append(own)
            for by_delta in (True, False):
                upgrades[by_delta].append(self.upgrade(by_delta))
            t, c, ph = self.nothing_to_update()
            none.append(t)
            none_conns.append(c)
            if ph:
                phases.append(ph)
            i, g, p, o = self.nothing_reference()
            store_open.append(o)
            idle.append(i)
            ts_get.append(g)
            post.append(p)
        none_ref = [i + g + p for i, g, p in zip(idle, ts_get, post)]
        mib = self.total_mib
        print("[bench] ceiling host curl (1 process):      %s (%.0f MiB/s)" % (fmt(host), mib / min(host)))
        print("[bench] ceiling curl.exe (1 process):       %s (%.0f MiB/s)" % (fmt(wine_wall), mib / min(wine_wall)))
        print("[bench]   its own transfer times, summed:   %s (%.0f MiB/s)" % (fmt(wine_own), mib / min(wine_own)))
        print("[bench] reference curl.exe + miniunz.exe:   %s" % fmt(ref))
        print("[bench] updater download+install:           %s (%.0f MiB/s)" % (fmt(up), mib / min(up)))
        print("[bench]   download phase alone:             %s (%.0f MiB/s)" % (fmt(up_dl), mib / min(up_dl)))
        print("[bench]   its transfers' own times, summed: %s (libcurl's figures, as curl.exe's)" % fmt(up_own))
        print("[bench]   installation phase alone:         %s" % fmt(up_inst))
        print("[bench]   connections per run:              %s" % ", ".join(str(c) for c in conns))
        print("[bench]   answer to client start:           %s (%.1f MiB: download, unpack, put in place, "
              "record, start the client)" % (fmt(up_a2c, "s", 3), mib))
        if sg:
            print("[bench] signed release download+install:    %s (%.0f MiB/s)" % (fmt(sg), mib / min(sg)))
            print("[bench]   download phase alone:             %s" % fmt(sg_dl))
            print("[bench]   its transfers' own times, summed: %s" % fmt(sg_own))
            print("[bench]   installation phase alone:         %s" % fmt(sg_inst))
            print("[bench]   statements fetched and checked:   %s (summed over the packages)" % fmt(sg_st, "s", 3))
            print("[bench]   connections per run:              %s" % ", ".join(str(c) for c in sg_conns))
            print("[bench] ratio signed / unsigned run:        %.3f (download+install), %.3f (download phase)"
                  % (min(sg) / min(up), min(sg_dl) / min(up_dl)))
            print("[bench] ratio signed download / curl.exe:   %.2f (its own times)" % (min(sg_dl) / min(wine_own)))
        print("[bench] ratio updater / reference:          %.2f (target <= 1.10)" % (min(up) / min(ref)))
        print("[bench] ratio download phase / curl.exe:    %.2f (its own times; target <= 1.05), "
              "%.2f (its process)" % (min(up_dl) / min(wine_own), min(up_dl) / min(wine_wall)))
        print("[bench] ratio curl.exe / host curl:         %.2f (Wine's own cost)" % (min(wine_wall) / min(host)))
        print("[bench] updater peak working set:           %s; idle exe %.1f MiB; budget idle + %d + 16 = "
              "%.1f MiB" % (fmt(up_peak, "MiB", 1, True), floor_kib / 1024.0, NESTED_MIB,
                            floor_kib / 1024.0 + NESTED_MIB + 16))
        print("[bench] updater peak private memory:        %s; idle exe %.1f MiB (its image, heaps, stacks: "
              "no DLL code)" % (fmt(up_priv, "MiB", 1, True), floor_priv / 1024.0))
        if sg_peak:
            print("[bench] signed run peak working set:        %s; private %s"
                  % (fmt(sg_peak, "MiB", 1, True), fmt(sg_priv, "MiB", 1, True)))
        for by_delta, label in ((True, "by delta:"), (False, "whole:   ")):
            runs = upgrades[by_delta]
            wire = sorted({r[3] for r in runs})
            print("[bench] upgrade %s on the wire %s; run (start to end) %s"
                  % (label, "/".join("%.1f KiB" % (w / 1024.0) if w < 1048576 else "%.2f MiB" % (w / 1048576.0)
                                     for w in wire), fmt([r[0] for r in runs])))
            print("[bench]   %s phase:%s %s; installation phase %s"
                  % ("fetch+rebuild" if by_delta else "download", "" if by_delta else "     ",
                     fmt([r[1] for r in runs]), fmt([r[2] for r in runs])))
            print("[bench]   peak private memory:              %s; peak working set %s"
                  % (fmt([r[5] / 1024.0 for r in runs], "MiB", 1, True),
                     fmt([r[4] / 1024.0 for r in runs], "MiB", 1, True)))
            print("[bench]   answer to client start:           %s" % fmt([r[6] for r in runs], "s", 3))
        d, w = upgrades[True], upgrades[False]
        print("[bench] ratio upgrade by delta / whole:     wire %.4f, run %.2f, download phase %.2f, "
              "peak private %.2f" % (min(r[3] for r in d) / min(r[3] for r in w), min(r[0] for r in d)
                                     / min(r[0] for r in w), min(r[1] for r in d) / min(r[1] for r in w),
                                     max(r[5] for r in d) / max(r[5] for r in w)))
        print("[bench] nothing to update, start to client: %s; connections %s"
              % (fmt(none), ", ".join(str(c) for c in none_conns)))
        print("[bench]   reference idle start + ts + POST: %s (idle %s; ts %s; POST %s)"
              % (fmt(none_ref), fmt(idle), fmt(ts_get, "s", 3), fmt(post, "s", 3)))
        print("[bench] ratio nothing to update / reference: %.2f (target <= 1.2)" % (min(none) / min(none_ref)))
        print("[bench]   root store opening, fresh process:  %s (a floor of every program trusting it; "
              "reference + it: ratio %.2f)" % (fmt(store_open, "s", 3), min(none) / (min(none_ref) + min(store_open))))
        if phases:
            names = ("process start to entry", "entry to run start (skin, splash)", "time request",
                     "query", "query to client start", "root store opening (a worker, from entry)")
            for j, name in enumerate(names):
                print("[bench]   %-36s %s" % (name + ":", fmt([p[j] for p in phases], "s", 3)))
        print("[bench] progress window frames per second:  %s (target <= 30)" % fmt(fps, "/s", 1, True))
        print("[bench] progress label lag p99:             %s (target <= 100)" % fmt(lag, "ms", 0, True))
        print("[bench]   reports / frames per run:         %s" % ", ".join("%d/%d" % c for c in counts))
        print("[bench] load average at the end %s" % load())
        return 0


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.stderr.write(__doc__)
        return 2
    build_dir, env_dir, prefix = args[:3]
    n = int(args[3]) if len(args) > 3 else 4
    size_mib = float(args[4]) if len(args) > 4 else 8
    rounds = int(args[5]) if len(args) > 5 else 3
    try:
        return Bench(build_dir, env_dir, prefix, n, size_mib, rounds).run()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print("[bench] failed: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
