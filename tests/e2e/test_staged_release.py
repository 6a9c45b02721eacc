"""A vendor's release tried the way the README tells: laid out by
kestrova-release, served by the staging service (update_service.py stage) on
the port the test build asks, and installed by the real autoupdate.exe whose
autoupdate.ini kestrova-settings wrote. The client folder must then hold
exactly what the release source laid out.

Environment (set by CTest): KESTROVA_BUILD_DIR, KESTROVA_TEST_ENV_DIR, and
the Wine session's WINEPREFIX and DISPLAY. The test lends the local update
service's port to the staging service and gives it back at the end.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

BUILD_DIR = os.environ["KESTROVA_BUILD_DIR"]
ENV_DIR = os.environ["KESTROVA_TEST_ENV_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
sys.path.insert(0, TOOLS)
from updater_session import CAPTION, WINE64, UpdaterRun, UpdaterSession, win_path  # noqa: E402

RUN_TIMEOUT = 60
# The launch key this build was made with, which its test client uses.
with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as _cache:
    LAUNCH_KEY = re.search(r"^KESTROVA_LAUNCH_KEY:\w+=(\w+)$", _cache.read(), re.M).group(1)
KEYS = os.path.join(SOURCE_DIR, "tests", "fixtures", "release-keys")
SLOW = "i686" in os.path.basename(os.path.normpath(BUILD_DIR))
ENGLISH = {"LANG": "en_US.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""}
CLIENT_FILES = {"launch.txt", "launch-cwd.txt", "launch-plain.txt"}  # the test client's records


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_tree(root):
    tree = {}
    for current, dirs, files in os.walk(root):
        rel = os.path.relpath(current, root)
        if rel != ".":
            tree[rel] = None
        for name in files:
            with open(os.path.join(current, name), "rb") as f:
                tree[os.path.normpath(os.path.join(rel, name))] = f.read()
    return tree


class StagedReleaseTest(unittest.TestCase):
    def setUp(self):
        self.s = UpdaterSession(BUILD_DIR, ENV_DIR)
        self.work = tempfile.mkdtemp(prefix="staged-release-", dir=ENV_DIR)
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(self.s.tools_dir, "Kestrova.exe"), "rb") as f:
            self.client = f.read()

    def tool(self, *args):
        out = subprocess.run([sys.executable] + list(args), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        text = out.stdout.decode("utf-8", "replace")
        self.assertEqual(out.returncode, 0, text)
        return text

    # -- the vendor's side -------------------------------------------------
    def make_release(self, sign_key=None, probe=None, name="release"):
        src = os.path.join(self.work, "src")
        layout = {
            "Kestrova.exe": self.client,
            "res/logo.dat": b"logo bytes",
            "R\u00e9sum\u00e9.txt": b"accented name, code page 1252",
            "lib/engine.dll": b"nested archive item",
            "docs/manual.zip": b"a file whose name holds .zip, inside the nested archive",
            "autoupdatecpy.exe": b"the next updater build",
            "plugins/chart.dat": b"from a ready archive",
        }
        for rel in ("Kestrova.exe", "res/logo.dat", "R\u00e9sum\u00e9.txt"):
            write(src, "client/" + rel, layout[rel])
        for rel in ("lib/engine.dll", "docs/manual.zip"):
            write(src, "client/payload.zip/" + rel, layout[rel])
        write(src, "updater/autoupdate.exe", layout["autoupdatecpy.exe"])
        with zipfile.ZipFile(os.path.join(src, "extras.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("plugins/chart.dat", layout["plugins/chart.dat"])
        release = os.path.join(self.work, name)
        self.tool(os.path.join(TOOLS, "kestrova-release"), src, "--out", release,
                  "--base-url", "https://cdn.example.invalid/kestrova", "--version", "2.1.0",
                  "--codepage", "1252", "--probe", probe or os.path.join(self.s.tools_dir, "updaterprobe.exe"),
                  *(["--sign-key", sign_key] if sign_key else []))
        with open(os.path.join(release, "release.json"), encoding="utf-8") as f:
            record = json.load(f)
        expected = {os.path.normpath(k): v for k, v in layout.items()}
        for rel in list(expected):
            parent = os.path.dirname(rel)
            while parent:
                expected[parent] = None
                parent = os.path.dirname(parent)
        return release, record, expected

    def make_app_folder(self):
        """autoupdate.exe in a folder of its own, with the vendor's credentials."""
        app = os.path.join(self.work, "app")
        os.makedirs(app)
        shutil.copy(os.path.join(self.s.app_dir, "autoupdate.exe"), app)
        creds = os.path.join(self.work, "credentials.txt")
        with open(creds, "w") as f:
            f.write("# the vendor's service credentials\nappkey=vendor-app-7\nsecret=v3ndor s3cret!\n")
        ini = os.path.join(app, "autoupdate.ini")
        self.tool(os.path.join(TOOLS, "kestrova-settings"), "write", "--out", ini, "--from", creds)
        return app, ini

    # -- the port ------------------------------------------------------------
    def lend_port_to_stage(self, release, ini):
        """Stops the tests' service and starts the staging service on its
        port; both are put back as they were at cleanup."""
        with open(os.path.join(ENV_DIR, "service.pid")) as f:
            pid = int(f.read())
        os.kill(pid, 15)
        deadline = time.time() + 10
        while time.time() < deadline and os.path.exists(os.path.join(ENV_DIR, "service.pid")):
            time.sleep(0.1)
        self.addCleanup(subprocess.run, ["bash", os.path.join(SOURCE_DIR, "tests", "service-env.sh"),
                                         "serve", ENV_DIR, str(self.s.port)],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        self.stage_log = os.path.join(self.work, "stage.log")
        port_file = os.path.join(self.work, "stage.port")
        certs = os.path.join(ENV_DIR, "certs")
        with open(self.stage_log, "wb") as log:
            stage = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "update_service.py"), "stage",
                 "--release", release, "--port", str(self.s.port),
                 "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
                 "--settings", ini, "--port-file", port_file],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(stage.wait, 10)
        self.addCleanup(stage.terminate)
        deadline = time.time() + 20
        while time.time() < deadline and not os.path.exists(port_file):
            self.assertIsNone(stage.poll(), self.stage_lines())
            time.sleep(0.1)
        self.assertTrue(os.path.exists(port_file), self.stage_lines())

    def stage_lines(self):
        with open(self.stage_log, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.startswith("[stage] ")]

    def run_updater(self, app):
        run = UpdaterRun(subprocess.Popen([WINE64, os.path.join(app, "autoupdate.exe")],
                                          env=dict(self.s.env, **ENGLISH), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.addCleanup(run.kill)
        deadline = time.time() + RUN_TIMEOUT
        while run.proc.poll() is None and time.time() < deadline:
            code, boxes = self.s.ui("wait-box", CAPTION, 300)
            self.assertNotEqual(code, 0, "a message box appeared: %r; %r" % (boxes, self.stage_lines()))
        self.assertEqual(run.wait(1), 0, "autoupdate.exe did not end cleanly")

    # -- the story -----------------------------------------------------------
    def test_release_installs_exactly_as_laid_out(self):
        release, record, expected = self.make_release()
        app, ini = self.make_app_folder()
        self.lend_port_to_stage(release, ini)
        self.s.reset_data()

        # A first installation: no question, every package, then the client.
        self.run_updater(app)
        # The client writes its records after the updater ended: the folder
        # is read once they are there.
        plain = self.s.launch_plain()
        installed = read_tree(self.s.data_dir)
        for name in CLIENT_FILES | {"update.ini"}:
            installed.pop(name, None)
        # The updater's own folder, with its log and, for every package, the
        # very archive it installed: the old package the next delta of that
        # name starts from.
        self.assertIn("autoupdate.work", installed)
        installed.pop("autoupdate.work")
        installed.pop(os.path.join("autoupdate.work", "autoupdate.log"), None)
        kept = os.path.join("autoupdate.work", "base")
        self.assertIn(kept, installed)
        installed.pop(kept)
        for pkg in record["packages"]:
            with open(os.path.join(release, pkg["file"]), "rb") as f:
                self.assertEqual(installed.pop(os.path.join(kept, pkg["name"] + ".zip"), None), f.read(),
                                 "the kept copy of %s" % pkg["file"])
        self.assertEqual(sorted(installed), sorted(expected))
        for rel, data in expected.items():
            self.assertEqual(installed[rel], data, rel)
        self.assertEqual(self.s.manifest(), {p["name"]: p["md5"] for p in record["packages"]})
        self.assertEqual((plain or "").lower(),
                         ("%s|Tarnwick|localhost:%d|www.kestrova.com" % (win_path(app), self.s.port)).lower())
        lines = self.stage_lines()
        self.assertTrue(any("answered the release" in line for line in lines), lines)
        self.assertEqual(sum("package sent" in line for line in lines), len(record["packages"]), lines)

        # The next run finds every package recorded: nothing is downloaded.
        self.s.clear_launch()
        self.run_updater(app)
        self.assertIsNotNone(self.s.launch_plain(), "the client was not started")
        later = self.stage_lines()[len(lines):]
        self.assertTrue(any("answered the release" in line for line in later), later)
        self.assertFalse(any("package sent" in line for line in later), later)

    # -- ci/try-release.sh, as a vendor runs it ------------------------------
    def try_release(self, release, ini, *extra, build=BUILD_DIR):
        """(exit code, output) of ci/try-release.sh on this build; its
        temporary folders, Wine's included, go below self.work, which must
        hold none after."""
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "WINEPREFIX"}
        # A test build is the only build the tests have.
        env.update(TMPDIR=tmp, KESTROVA_TRY_TEST_BUILD="1")
        # Its own output folder: the other target's suite may try a release
        # at the same time, and a shared log would mix the two trials.
        out_dir = os.path.join(self.work, "try-out")
        out = subprocess.run(["bash", os.path.join(SOURCE_DIR, "ci", "try-release.sh"), release,
                              "--build", build, "--settings", ini, "--out", out_dir] + list(extra),
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=1200)
        text = out.stdout.decode("utf-8", "replace")
        # Nothing is left: no private folder (with the copy of the settings
        # file), no prefix, nothing Wine keeps outside a prefix (wine-XXXXXX).
        self.assertEqual(os.listdir(tmp), [], "try-release left files behind\n" + text)
        return out.returncode, text

    def test_try_release_checks_what_the_client_receives(self):
        # The 64-bit suite tries the signed twin with a signed release (its
        # statements served by the staging service, checked by the updater);
        # the 32-bit one the default build, which asks for none.
        build = BUILD_DIR if SLOW else self.signed_build()
        release, record, _ = self.make_release(
            sign_key=None if SLOW else os.path.join(KEYS, "inuse.key"),
            probe=os.path.join(build, "tools", "updaterprobe.exe"))
        app, ini = self.make_app_folder()
        build_ini = os.path.join(self.s.app_dir, "autoupdate.ini")
        with open(build_ini, "rb") as f:
            before = f.read()
        key_file = os.path.join(self.work, "client-launch-key.txt")
        with open(key_file, "w") as f:
            f.write("  %s \n\n" % LAUNCH_KEY.upper())
        other_key = "00112233445566778899aabbccddeeff"

        def fingerprint(key):
            return hashlib.sha256(bytes.fromhex(key)).hexdigest()[:8]
        cases = [
            # (extra arguments, exit code, what the output must say)
            (["--launch-key-file", key_file], 0,
             ["launch key fingerprints: the build's %s, your client's %s"
              % (fingerprint(LAUNCH_KEY), fingerprint(LAUNCH_KEY)),
              "RESULT: the release installs as laid out and the client gets its argument"]),
            # Another key fails whatever else is right, before the updater runs.
            (["--launch-key", other_key, "--client-id", "Tarnwick"], 1,
             ["launch key fingerprints: the build's %s, your client's %s"
              % (fingerprint(LAUNCH_KEY), fingerprint(other_key)),
              "PROBLEM: the build was made with another launch key than your client's"]),
        ]
        if not SLOW:
            # A current release the shipped build refuses (unsigned, for an
            # updater that pins keys): the upgrade from it is not tried.
            current, _, _ = self.make_release(probe=os.path.join(BUILD_DIR, "tools", "updaterprobe.exe"),
                                              name="current-unsigned")
            cases.append((["--launch-key-file", key_file, "--from", current], 1,
                          ["PROBLEM: the release of --from %s did not install completely: %d of its %d "
                           "package(s) not installed" % (current, len(record["packages"]),
                                                         len(record["packages"])),
                           "refused by its check (missing: no statement could be fetched",
                           "name its build with --from-build",
                           "RESULT: the upgrade was not tried"]))
            # The same release installed by the updater users have (one that
            # pins no keys), the upgrade by the signed build: a rotation.
            cases.append((["--launch-key-file", key_file, "--from", current, "--from-build", BUILD_DIR], 0,
                          ["1) the current release, as a first installation by the updater of "
                           "--from-build %s" % os.path.realpath(BUILD_DIR),
                           "2) release 2.1.0 as an upgrade",
                           "RESULT: the release installs as laid out and the client gets its argument"]))
        out_dir = os.path.join(self.work, "try-out")
        for extra, code, messages in cases:
            with self.subTest(extra=extra):
                rc, out = self.try_release(release, ini, *extra, build=build)
                self.assertEqual(rc, code, out)
                for message in messages:
                    self.assertIn(message, out)
                self.assertIn("the build that ships: %s" % os.path.realpath(build), out)
                if code == 0:
                    # Kept once the prefix is gone: the support log, and the
                    # per-user folder after the installation and after the
                    # run that must download nothing.
                    with open(os.path.join(out_dir, "support-log.txt"), encoding="utf-8") as f:
                        self.assertIn(" start ", f.read())
                    for n in (1, 2):
                        with open(os.path.join(out_dir, "data-after-run-%d.txt" % n)) as f:
                            listing = dict(line.rstrip("\n").split("\t") for line in f)
                        self.assertIn("autoupdate.work/autoupdate.log", listing)
                        self.assertEqual(int(listing["Kestrova.exe"]), len(self.client))
                    self.assertIn(os.path.join(out_dir, "support-log.txt"), out)
                elif "--from" in extra:
                    # The updater ran once: its log tells why.
                    with open(os.path.join(out_dir, "support-log.txt"), encoding="utf-8") as f:
                        self.assertIn("result=refused reason=missing", f.read())
                    self.assertNotIn("2) release", out)
                else:
                    # The earlier trial's files are not taken for this one's.
                    self.assertEqual([n for n in os.listdir(out_dir) if n.endswith(".txt")], [], out)
        # The vendor's settings file was never copied next to the build.
        with open(build_ini, "rb") as f:
            self.assertEqual(f.read(), before)

    def signed_build(self):
        """A build folder of the twin that pins the test release keys: its
        autoupdate.exe and updaterprobe.exe are the signed twins, the rest is
        this build's."""
        build = os.path.join(self.work, "signed-build")
        os.makedirs(os.path.join(build, "app"))
        shutil.copy(os.path.join(BUILD_DIR, "CMakeCache.txt"), build)
        shutil.copy(os.path.join(self.s.app_dir, "autoupdate_signed.exe"), os.path.join(build, "app", "autoupdate.exe"))
        os.makedirs(os.path.join(build, "tools"))
        for name in os.listdir(self.s.tools_dir):
            os.symlink(os.path.join(self.s.tools_dir, name), os.path.join(build, "tools", name))
        os.unlink(os.path.join(build, "tools", "updaterprobe.exe"))
        os.symlink(os.path.join(self.s.tools_dir, "updaterprobe_signed.exe"),
                   os.path.join(build, "tools", "updaterprobe.exe"))
        return build


if __name__ == "__main__":
    unittest.main()
