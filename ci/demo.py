#!/usr/bin/env python3
"""The whole story of the updater, told by two real update runs under Wine.

1. First installation: no client in the per-user folder yet, so no question;
   the package with the client is downloaded, unpacked and recorded, and the
   client is started with its encrypted argument.
2. Upgrade: the service offers two new packages; the user is asked, answers
   OK, the progress window shows the downloads (the changed package by a
   delta from the installed one, the new one whole), the new files land, the
   manifest records them and the client is started again.
3. A release whose client crashes at start (its package carries the test
   client's exit-code.txt: C0000135, a DLL not found): the user answers OK,
   the package is installed and the client started; it dies at once, so the
   updater, which watches the client's first start, puts the previous
   version back, says so in a message box and starts the previous client
   again. The support log's watch and rollback lines are printed.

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


# The rolled-back message as each catalogue language says it (in part).
ROLLED_BACK_TEXTS = ("could not be started", "\u65e0\u6cd5\u542f\u52a8", "\u7121\u6cd5\u555f\u52d5")
# The third run is a trader's in China: the boxes show the Simplified
# Chinese catalogue (the prefix has a CJK font).
CHINESE = {"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""}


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

    def run_updater(self, tag, answer_question, rollback_box=False, env=None):
        """One run (env: a locale of its own); answers the question (unless
        interactive); with rollback_box, waits for the box that says the new
        version was removed, screenshots it and answers it."""
        self.s.clear_launch()
        stop = threading.Event()
        watcher = threading.Thread(target=self.watch_download_window, args=(tag, stop))
        run = self.s.start(env=env)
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
        box = None
        deadline = time.time() + 120
        while rollback_box and box is None and time.time() < deadline and run.proc.poll() is None:
            code, objs = self.s.ui("wait-box", CAPTION, 1000)
            if code == 0 and any(t in objs[0]["text"] for t in ROLLED_BACK_TEXTS):
                box = objs[0]
        if rollback_box:
            if box is not None:
                self.say("message box %r: %r, buttons %s" % (
                    box["caption"], box["text"], [b["text"] for b in box["buttons"]]))
                self.screenshot(tag + "-rolled-back")
                if not self.interactive:
                    self.say("pressing OK")
                    self.s.ui("press", CAPTION, 1, 5000)
            else:
                self.say("no message box after the crash")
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
        self.quotes_url = quotes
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
        ok3 = self.crashing_release(stage)
        self.say("screenshots: %s" % (", ".join(self.shots) or "none (no display to capture)"))
        return 0 if ok1 and ok2 and ok3 else 1

    def log_lines(self, events, since):
        """The support log's lines of these events written after `since`
        (the log's text before the run)."""
        try:
            text = self.s.support_log()
        except UnicodeDecodeError:
            return []
        text = text[len(since):] if text.startswith(since) else text
        return [line for line in text.splitlines() if line[24:].split(" ", 1)[0] in events]

    def crashing_release(self, stage):
        self.say("3) a release whose client crashes at start: rolled back (a Chinese-language Windows)")
        installed = self.s.manifest()
        with open(os.path.join(stage, "core", "res", "readme.txt"), "w") as f:
            f.write("Kestrova core 2.2.0\n")
        # The test client ends at once with this code when the file lies beside it.
        with open(os.path.join(stage, "core", "exit-code.txt"), "w") as f:
            f.write("C0000135")
        core3 = self.s.publish("core", [os.path.join(stage, "core")])
        os.unlink(os.path.join(stage, "core", "exit-code.txt"))
        # The full current set: the new core and the quotes installed before.
        sections = [core3, self.quotes_url]
        self.say("service offers %s (its Kestrova.exe ends with 0xC0000135 at once)" % core3.rsplit("/", 1)[1])
        self.s.scenario({"update": {"ask_type": "2", "sections": sections, "last_version": "2.2.0"}})
        before = self.s.support_log() if os.path.exists(self.s.work("autoupdate.log")) else ""
        code = self.run_updater("3-crash", answer_question=True, rollback_box=True, env=CHINESE)
        lines = self.log_lines(("watch", "rollback", "client"), before)
        for line in lines:
            self.say("support log: %s" % line)
        # The client is started twice: the new one (it dies), then, once the
        # rollback is done, the old one.
        done = [i for i, line in enumerate(lines) if " rollback result=done" in line]
        again = bool(done) and any(" client started=yes" in line for line in lines[done[0]:])
        with open(self.s.data("res", "readme.txt")) as f:
            readme = f.read().strip()
        crashed_gone = not os.path.exists(self.s.data("exit-code.txt"))
        self.say("after the run: res/readme.txt says %r; exit-code.txt %s; update.ini %s"
                 % (readme, "gone" if crashed_gone else "still there", self.s.manifest()))
        plain = self.s.launch_plain(wait=20)
        if again and plain is not None:
            self.say("the old client was started again and decrypted its argument to: %s" % plain)
        else:
            self.say("the old client was not started again")
        return (code == 0 and again and plain is not None and crashed_gone and readme.endswith("2.1.0")
                and self.s.manifest() == installed)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(Demo(args[0], args[1], args[2], "--interactive" in sys.argv).main())
