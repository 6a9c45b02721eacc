#!/usr/bin/env python3
"""Download-and-install benchmark of autoupdate.exe against curl.exe + miniunz.exe.

Usage: bench.py BUILD_DIR ENV_DIR DEPS_PREFIX [N] [S_MIB] [ROUNDS]

N packages of S MiB (incompressible data, stored deflated as the service's
packages are) are served over loopback HTTPS by the local update service.
Measured in the same Wine prefix:
  updater   one update run of autoupdate.exe (first installation, no question):
            from its first package request to its end, and its peak working
            set (VmHWM of the Wine process, so Wine's own DLLs count too; the
            test client's figure is printed as Wine's floor)
  reference curl.exe (the same curl source, OpenSSL and zlib) fetching the same
            files one by one, and minizip's miniunz.exe unpacking each, all
            one Wine process per step
Prints the figures; asserts nothing.
"""

import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from updater_session import WINE64, UpdaterSession, win_path  # noqa: E402


def peak_rss_kib(proc, box):
    """Follows VmHWM of a running process until it ends."""
    path = "/proc/%d/status" % proc.pid
    while proc.poll() is None:
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        box[0] = max(box[0], int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.05)


def run_measured(argv, env):
    box = [0]
    t0 = time.time()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = threading.Thread(target=peak_rss_kib, args=(proc, box))
    watcher.start()
    proc.wait()
    watcher.join()
    return time.time() - t0, box[0], proc.returncode


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.stderr.write(__doc__)
        return 2
    build_dir, env_dir, prefix = args[:3]
    n = int(args[3]) if len(args) > 3 else 4
    size_mib = float(args[4]) if len(args) > 4 else 8
    rounds = int(args[5]) if len(args) > 5 else 3
    s = UpdaterSession(build_dir, env_dir)
    s.scenario({})
    work = os.path.join(env_dir, "bench")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    urls = []
    for i in range(n):
        src = os.path.join(work, "src%d" % i)
        os.makedirs(src)
        with open(os.path.join(src, "payload%d.bin" % i), "wb") as f:
            f.write(os.urandom(int(size_mib * 1024 * 1024)))
        urls.append(s.publish("bench%d" % i, [src]))
    total_mib = n * size_mib
    print("[bench] %d package(s) of %.1f MiB over loopback HTTPS, %d round(s)" % (n, size_mib, rounds))

    # Wine's floor: a process that does nothing but sleep briefly.
    client = os.path.join(s.tools_dir, "Kestrova.exe")
    _, floor_kib, _ = run_measured([WINE64, client, "--stay", "1"], s.env)

    up_times, up_peaks, ref_times = [], [], []
    for _ in range(rounds):
        s.reset_data()
        s.clear_requests()
        s.scenario({"update": {"ask_type": "2", "sections": urls, "last_version": "1"}})
        t0 = time.time()
        elapsed, peak, code = run_measured([WINE64, os.path.join(s.app_dir, "autoupdate.exe")], s.env)
        packages = [r for r in s.requests() if r["path"].startswith("/update/")]
        recorded = len(s.manifest())
        if code != 0 or recorded != n or not packages:
            print("[bench] updater run failed: exit %s, %d of %d recorded" % (code, recorded, n))
            return 1
        up_times.append(t0 + elapsed - packages[0]["time"])
        up_peaks.append(peak)

        out = os.path.join(work, "ref")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(os.path.join(out, "files"))  # miniunz changes into it
        # One Wine process per transfer and per extraction (~0.07 s each to
        # start here), timed as one sequence.
        zip_path = os.path.join(out, "temp.zip")
        t0 = time.time()
        code = 0
        for url in urls:
            code = subprocess.run(
                [WINE64, os.path.join(prefix, "curl.exe"), "-sS", "-f", "--cacert",
                 win_path(os.path.join(env_dir, "certs", "ca.pem")), "-o", win_path(zip_path), url],
                env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
            if code != 0:
                break
            code = subprocess.run(
                [WINE64, os.path.join(prefix, "miniunz.exe"), "-o", win_path(zip_path), "-d",
                 win_path(os.path.join(out, "files"))],
                env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
            if code != 0:
                break
        elapsed = time.time() - t0
        unpacked = sum(len(names) for _, _, names in os.walk(os.path.join(out, "files")))
        if code != 0 or unpacked != n:
            print("[bench] reference run failed: exit %s, %d file(s) unpacked" % (code, unpacked))
            return 1
        ref_times.append(elapsed)

    up, ref = min(up_times), min(ref_times)
    print("[bench] updater download+install: best %.2f s (%.1f MiB/s), runs %s" % (
        up, total_mib / up, ", ".join("%.2f" % t for t in up_times)))
    print("[bench] curl.exe + miniunz.exe:   best %.2f s (%.1f MiB/s), runs %s" % (
        ref, total_mib / ref, ", ".join("%.2f" % t for t in ref_times)))
    print("[bench] ratio updater/reference: %.2f" % (up / ref))
    print("[bench] updater peak working set: %.1f MiB (Wine floor, an idle exe: %.1f MiB)" % (
        max(up_peaks) / 1024.0, floor_kib / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
