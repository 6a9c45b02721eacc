#!/usr/bin/env python3
"""The whole story of the updater, told by two real update runs under Wine.

1. First installation: no client in the per-user folder yet, so no question;
   the package with the client is downloaded, unpacked and recorded, and the
   client is started with its encrypted argument.
2. Upgrade: the service offers two new packages; the user is asked, answers
   OK, the progress window shows the downloads (the changed package by a
   delta from the installed one, the new one whole), the new files land, the
   manifest records them and the client is started again.

Usage: demo.py BUILD_DIR ENV_DIR OUT_DIR [--interactive]
--interactive leaves the question to the person at the display.
Screenshots of the display go to OUT_DIR.
"""

import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from updater_session import CAPTION, UpdaterSession  # noqa: E402
import package_delta  # noqa: E402


class Demo:
    def __init__(self, build_dir, env_dir, out_dir, interactive):
        self.s = UpdaterSession(build_dir, env_dir)
        self.out_dir = out_dir
        self.interactive = interactive
        self.shots = []
        os.makedirs(out_dir, exist_ok=True)

    def say(self, text):
        print("[demo] " + text, flush=True)

    def screenshot(self, name):
        path = os.path.join(self.out_dir, name + ".png")
        ok = subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            self.shots.append(path)

    def watch_download_window(self, tag, stop):
        """Screenshots while the progress window is up, one a second."""
        if self.s.ui("wait-window", "DownLoadWnd", 20000)[0] != 0:
            return
        n = 0
        while not stop.is_set() and self.s.ui("wait-window", "DownLoadWnd", 0)[0] == 0:
            n += 1
            self.screenshot("%s-progress-%d" % (tag, n))
            stop.wait(1.0)
        self.say("progress window seen, %d screenshot(s)" % n)

    def run_updater(self, tag, answer_question):
        self.s.clear_launch()
        stop = threading.Event()
        watcher = threading.Thread(target=self.watch_download_window, args=(tag, stop))
        run = self.s.start()
        time.sleep(0.5)
        self.screenshot(tag + "-splash")
        watcher.start()
        if answer_question:
            code, objs = self.s.ui("wait-box", CAPTION, 30000)
            if code == 0:
                box = objs[0]
                self.say("message box %r: %r, buttons %s" % (
                    box["caption"], box["text"], [b["text"] for b in box["buttons"]]))
                self.screenshot(tag + "-question")
                if not self.interactive:
                    self.say("pressing OK")
                    self.s.ui("press", CAPTION, 1, 5000)
                else:
                    self.say("waiting for your answer on the display")
        code = run.wait(600)
        stop.set()
        watcher.join()
        self.say("autoupdate.exe ended with exit code %s" % code)
        return code

    def report(self):
        files = []
        for folder, _, names in os.walk(self.s.data_dir):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), self.s.data_dir)
                if not rel.startswith("launch"):
                    files.append(rel)
        self.say("data folder: %s" % ", ".join(sorted(files)))
        self.say("manifest update.ini: %s" % self.s.manifest())
        plain = self.s.launch_plain()
        if plain is None:
            self.say("the client was not started")
        else:
            with open(self.s.data("launch.txt"), "rb") as f:
                cmdline = f.read().decode("latin-1")
            self.say("client started with: %s" % cmdline.strip())
            self.say("client decrypted its argument to: %s" % plain)
        return plain is not None

    def main(self):
        client = os.path.join(self.s.tools_dir, "Kestrova.exe")
        stage = os.path.join(self.out_dir, "packages")
        os.makedirs(os.path.join(stage, "core", "res"), exist_ok=True)
        os.makedirs(os.path.join(stage, "quotes", "data"), exist_ok=True)
        with open(client, "rb") as f:
            client_bytes = f.read()

        self.say("1) first installation: empty per-user folder %s" % self.s.data_dir)
        self.s.reset_data()
        with open(os.path.join(stage, "core", "Kestrova.exe"), "wb") as f:
            f.write(client_bytes)
        with open(os.path.join(stage, "core", "res", "readme.txt"), "w") as f:
            f.write("Kestrova core 2.0.3.15\n")
        core = self.s.publish("core", [os.path.join(stage, "core")])
        self.say("service offers %s" % core)
        # Slowed down a little, so the progress window can be seen.
        self.s.scenario({"update": {"ask_type": "2", "sections": [core],
                                    "last_version": "2.0.3.15"},
                         "packages": {"rate": 512 * 1024}})
        ok1 = self.run_updater("1-install", answer_question=False) == 0 and self.report()

        self.say("2) upgrade: two new packages")
        with open(os.path.join(stage, "core", "res", "readme.txt"), "w") as f:
            f.write("Kestrova core 2.1.0\n")
        with open(os.path.join(stage, "quotes", "data", "symbols.csv"), "w") as f:
            f.write("symbol,name\nKST,Kestrova demo\n" * 5000)
        core2 = self.s.publish("core", [os.path.join(stage, "core")])
        quotes = self.s.publish("quotes", [os.path.join(stage, "quotes")])
        # The changed package also as a delta from the installed one, as
        # kestrova-release --previous publishes it.
        core_file, core2_file = core.rsplit("/", 1)[1], core2.rsplit("/", 1)[1]
        with open(os.path.join(self.s.files_dir, core_file), "rb") as f:
            old = f.read()
        with open(os.path.join(self.s.files_dir, core2_file), "rb") as f:
            new = f.read()
        delta = package_delta.make_delta(old, new)
        old_md5 = core_file.rsplit("_", 1)[1].split(".")[0]
        self.s.put_file(package_delta.delta_file_name(core2_file, old_md5), delta)
        self.say("service offers %s and %s; core also as a delta of %d bytes (the package: %d)"
                 % (core2_file, quotes.rsplit("/", 1)[1], len(delta), len(new)))
        self.s.scenario({"update": {"ask_type": "2", "sections": [core2, quotes],
                                    "last_version": "2.1.0"},
                         "packages": {"rate": 256 * 1024}})
        ok2 = self.run_updater("2-upgrade", answer_question=True) == 0 and self.report()
        try:
            with open(self.s.work("autoupdate.log"), encoding="utf-8", errors="replace") as f:
                lines = [line.strip() for line in f if " delta " in line or "\tdelta" in line]
        except OSError:
            lines = []
        for line in lines[-2:]:
            self.say("support log: %s" % line)
        self.say("screenshots: %s" % (", ".join(self.shots) or "none (no display to capture)"))
        return 0 if ok1 and ok2 else 1


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(Demo(args[0], args[1], args[2], "--interactive" in sys.argv).main())
