#!/usr/bin/env python3
"""Tries a release before it is published: the staging service serves it,
and autoupdate.exe (a build that asks the staging service) runs under Wine
the way it runs on a user's PC. What the user would see and what lands in
the per-user folder is reported.

Usage: try_release.py BUILD_DIR ENV_DIR RELEASE [--from CURRENT_RELEASE] [--out DIR]

ENV_DIR holds certs/server.pem and server.key (trusted in the Wine prefix)
and service.port (the port the build asks); BUILD_DIR/app/autoupdate.ini
holds the credentials the staging service checks queries against. With
--from, CURRENT_RELEASE is installed first, so the new release is tried as
an upgrade (the question is answered OK). Exit code 0 when the release
installed without a warning and a second run downloads nothing.
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
from updater_session import CAPTION, UpdaterSession  # noqa: E402

RUN_TIMEOUT = 900
IDOK = 1


class Trial:
    def __init__(self, build_dir, env_dir, out_dir):
        self.s = UpdaterSession(build_dir, env_dir)
        self.env_dir = env_dir
        self.out_dir = out_dir
        self.ini = os.path.join(self.s.app_dir, "autoupdate.ini")
        self.stage_proc = None
        self.stage_log = None
        self.shots = 0
        os.makedirs(out_dir, exist_ok=True)

    @staticmethod
    def say(text):
        print("[try] " + text, flush=True)

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.out_dir, "%02d-%s.png" % (self.shots, name))
        subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    # -- the staging service -------------------------------------------------
    def stage(self, release):
        self.unstage()
        self.stage_log = os.path.join(self.out_dir, "stage-%s.log" % os.path.basename(release))
        port_file = os.path.join(self.env_dir, "stage.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        certs = os.path.join(self.env_dir, "certs")
        with open(self.stage_log, "wb") as log:
            self.stage_proc = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "update_service.py"), "stage",
                 "--release", release, "--port", str(self.s.port),
                 "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                 "--settings", self.ini, "--port-file", port_file],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if self.stage_proc.poll() is not None or time.time() > deadline:
                raise SystemExit("the staging service did not start:\n" + self.read_log())
            time.sleep(0.1)
        self.say("staging service serves %s on https://localhost:%d" % (release, self.s.port))

    def unstage(self):
        if self.stage_proc is not None:
            self.stage_proc.terminate()
            self.stage_proc.wait(10)
            self.stage_proc = None

    def read_log(self):
        with open(self.stage_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stage_lines(self):
        return [line for line in self.read_log().splitlines() if line.startswith("[stage] ")]

    # -- one update run ------------------------------------------------------
    def run(self, tag):
        """Runs autoupdate.exe, answering every box with OK; returns the boxes seen."""
        self.s.clear_launch()
        before = len(self.stage_lines())
        run = self.s.start()
        boxes = []
        deadline = time.time() + RUN_TIMEOUT
        while run.proc.poll() is None and time.time() < deadline:
            code, objs = self.s.ui("wait-box", CAPTION, 500)
            if code != 0:
                continue
            box = objs[0]
            boxes.append(box)
            self.say("%s: message box %r (%s), buttons %s" % (
                tag, box["text"], box.get("icon_kind") or "?", [b["text"] for b in box["buttons"]]))
            self.screenshot(tag + "-box")
            self.s.ui("press", CAPTION, IDOK, 5000)
        code = run.wait(5)
        if code is None:
            run.kill()
        self.say("%s: autoupdate.exe ended with exit code %s" % (tag, code))
        for line in self.stage_lines()[before:]:
            self.say("  " + line[len("[stage] "):])
        return boxes

    def report(self, tag):
        files = []
        for folder, _, names in os.walk(self.s.data_dir):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), self.s.data_dir)
                if not rel.startswith("launch"):
                    files.append("%s (%d bytes)" % (rel, os.path.getsize(os.path.join(folder, name))))
        self.say("%s: per-user folder %s holds:" % (tag, self.s.data_dir))
        for line in sorted(files):
            self.say("    " + line)
        self.say("%s: manifest update.ini: %s" % (tag, self.s.manifest()))
        started = self.s.launch_plain(wait=3) is not None or self.client_started()
        self.say("%s: client %s" % (tag, "started" if started else "not seen starting"))

    def client_started(self):
        # A vendor's own client leaves no record; the test client writes launch.txt.
        return os.path.exists(self.s.data("launch.txt"))

    # -- the trial -------------------------------------------------------------
    def main(self, release, current):
        with open(os.path.join(release, "release.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.s.reset_data()
        ok = True
        try:
            if current:
                self.stage(current)
                self.say("1) the current release, as a first installation")
                self.run("current")
                self.report("current")
            self.stage(release)
            self.say("%d) release %s%s" % (2 if current else 1, record.get("version", "?"),
                                           " as an upgrade" if current else ", first installation"))
            warnings = [b for b in self.run("new") if b.get("icon_kind") == "warning"]
            self.report("new")
            wanted = {p["name"]: p["md5"] for p in record["packages"]}
            recorded = self.s.manifest()
            missing = sorted(n for n, md5 in wanted.items() if recorded.get(n) != md5)
            self.say("%d) the next run must download nothing" % (3 if current else 2))
            before = len(self.stage_lines())
            self.run("again")
            again = [line for line in self.stage_lines()[before:] if "package sent" in line]
        finally:
            self.unstage()
        if warnings:
            ok = False
            self.say("PROBLEM: warning box(es): %s" % "; ".join(b["text"] for b in warnings))
        if missing:
            ok = False
            self.say("PROBLEM: not recorded as installed: %s" % ", ".join(missing))
        if again:
            ok = False
            self.say("PROBLEM: downloaded again on the next run: %d package(s)" % len(again))
        self.say("screenshots and the staging service's log: %s" % self.out_dir)
        self.say("RESULT: %s" % ("the release installs as laid out" if ok else "see the problems above"))
        return 0 if ok else 1


def main(argv):
    p = argparse.ArgumentParser(prog="try_release.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("env_dir")
    p.add_argument("release")
    p.add_argument("--from", dest="current", help="the release your users have now")
    p.add_argument("--out", default=os.path.join(ROOT, "out", "try-release"))
    args = p.parse_args(argv)
    trial = Trial(args.build_dir, args.env_dir, args.out)
    return trial.main(os.path.abspath(args.release),
                      os.path.abspath(args.current) if args.current else None)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
