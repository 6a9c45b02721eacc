"""Whole update runs of the real autoupdate.exe under Wine, against the local
update service, with the test client as Kestrova.exe and uiauto.exe acting
as the user. Every outcome of a run is checked where a user or the client
would see it: message boxes, files in the data folder, the manifest, the
requests the service received and the argument the client was started with.

Environment (set by CTest): KESTROVA_BUILD_DIR, KESTROVA_TEST_ENV_DIR, and
the Wine session's WINEPREFIX and DISPLAY.
"""

import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

BUILD_DIR = os.environ["KESTROVA_BUILD_DIR"]
ENV_DIR = os.environ["KESTROVA_TEST_ENV_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from updater_session import CAPTION, UpdaterSession, support_log_lines, win_path  # noqa: E402
import package_delta  # noqa: E402

IDOK, IDCANCEL, VK_ESCAPE = 1, 2, 27
# Bounds of waits for a condition, not delays: a passing run takes a few
# seconds; a 32-bit run under emulation on a machine busy with other tests
# can take ten times that.
BOX_WAIT_MS = 60000
RUN_TIMEOUT = 120
CLIENT_VERSION = "2.0.3.15"  # ProductVersion of the test client

# Catalogue texts as a user reads them (Unicode).
MSG_CLIENTS_RUNNING = "Exit all clients before upgrade."
MSG_SECOND_INSTANCE = "Exit all clients and try later."
MSG_TIMEOUT = "Timeout"
MSG_DATA_ERROR = "Data analysis error"
MSG_WAITING = "Waiting for a file in use"
MSG_NOT_FINISHED = ("The update could not be finished. Close the programs that use the client's files "
                    "and start again.")
MSG_NOT_INSTALLED = "Kestrova could not be installed. Please try again later or contact support."
MSG_ROLLED_BACK = "Version %s could not be started and was removed. Version %s was started again."

# The updater's own folder inside the data folder (stage, backups, journal).
WORK = "autoupdate.work"
# What that folder keeps between runs: the support log, and what arrived of
# a download that broke, for the next run to go on from (<file>.part, .info).
WORK_LOG = {"autoupdate.log", "autoupdate.log.1"}
# And, for every installed package, the archive installed last, which a
# delta of its next version starts from: <work>\base\<name>.zip.
BASE = "base"
# Fields of a delta's head (install/PackageDelta.h): the size and MD5 of
# the package it rebuilds, the MD5 of the one it starts from, the size of
# the bytes between items, of their frame, and that frame.
DELTA_TARGET_SIZE_AT, DELTA_TARGET_MD5, DELTA_BASE_MD5 = 8, slice(16, 48), slice(48, 80)
DELTA_BETWEEN_SIZE_AT, DELTA_BETWEEN_FRAME_SIZE_AT, DELTA_BETWEEN_FRAME_AT = 84, 92, 100


def partial_names(file_name):
    stem = file_name[:-len(".zip")]
    return {stem + ".part", stem + ".part.info"}
# What the stand-in client writes into its folder when it starts.
CLIENT_RECORDS = {"launch.txt", "launch-cwd.txt", "launch-plain.txt"}

# Wine takes the display language from LC_MESSAGES and the ANSI code page
# from LC_CTYPE. The catalogue is stored as GBK but shown as Unicode, so the
# Chinese texts must read right on code page 936, on Big5 (950) and on a
# Western code page (1252) with a Chinese display language alike.
LOCALES = {
    "en": {"LANG": "en_US.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""},
    "zh_CN": {"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""},
    "zh_TW": {"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LC_MESSAGES": "zh_TW.UTF-8",
              "LC_CTYPE": "zh_CN.UTF-8"},
    # Taiwan and Hong Kong as they are: Big5 code page, Traditional display.
    "zh_TW_big5": {"LANG": "zh_TW.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""},
    "zh_HK_big5": {"LANG": "zh_HK.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""},
    # A Western code page under a Chinese display language.
    "en_zh_CN": {"LANG": "en_US.UTF-8", "LC_ALL": "", "LC_MESSAGES": "zh_CN.UTF-8",
                 "LC_CTYPE": ""},
    "en_zh_TW": {"LANG": "en_US.UTF-8", "LC_ALL": "", "LC_MESSAGES": "zh_TW.UTF-8",
                 "LC_CTYPE": ""},
}
# The catalogue language each locale's display language selects.
CATALOGUE = {"en": "en", "zh_CN": "zh_CN", "zh_TW": "zh_TW", "zh_TW_big5": "zh_TW",
             "zh_HK_big5": "zh_TW", "en_zh_CN": "zh_CN", "en_zh_TW": "zh_TW"}

# Message texts per catalogue language, as a user reads them.
TEXTS = {
    "timeout": {"en": MSG_TIMEOUT, "zh_CN": "\u540e\u53f0\u8fde\u63a5\u5931\u8d25",
                "zh_TW": "\u5f8c\u81fa\u9023\u63a5\u5931\u6557"},
    "data_error": {"en": MSG_DATA_ERROR,
                   "zh_CN": "\u540e\u53f0\u6570\u636e\u9519\u8bef,\u89e3\u6790\u5931\u8d25",
                   "zh_TW": "\u5f8c\u81fa\u6578\u64da\u932f\u8aa4,\u89e3\u6790\u5931\u6557"},
    "clients_running": {"en": MSG_CLIENTS_RUNNING,
                        "zh_CN": "\u8bf7\u5148\u5173\u95ed\u5ba2\u6237\u7aef\u518d\u5347\u7ea7",
                        "zh_TW": "\u8acb\u5148\u95dc\u9589\u5ba2\u6236\u7aef\u518d\u5347\u7d1a"},
}


def pe_machine(path):
    """The machine field of a PE file's header (0x14c i386, 0x8664 x86-64)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    off = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[off + 4:off + 6], "little")


def other_build_client():
    """The test client of the other word size (the build beside this one:
    the test command builds both), or None."""
    own = pe_machine(os.path.join(BUILD_DIR, "tools", "Kestrova.exe"))
    for arch in ("i686", "x86_64"):
        exe = os.path.join(os.path.dirname(BUILD_DIR), arch, "tools", "Kestrova.exe")
        if os.path.exists(exe) and pe_machine(exe) != own:
            return exe
    return None


def files_under(root):
    """{relative path with "/": bytes} of every file below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root).replace(os.sep, "/")] = f.read()
    return found


def md5_of(data):
    return hashlib.md5(data).hexdigest()


def zip_bytes(items):
    """A deflate archive of (name, bytes) pairs."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(name, data)
    return buf.getvalue()


class _GbkNameInfo(zipfile.ZipInfo):
    """An item whose name is stored as GBK bytes without the UTF-8 flag, as
    Chinese archivers write them (zipfile itself writes UTF-8 and the flag)."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("gbk"), self.flag_bits & ~0x800


def gbk_zip_bytes(items):
    """A deflate archive of (name, bytes) pairs, the names in GBK."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(_GbkNameInfo(name, date_time=(2024, 1, 1, 12, 0, 0)), data,
                       compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


# Field offsets in a local (PK 3 4) and a central (PK 1 2) header.
LOCAL_CRC, CENTRAL_CRC = 14, 16
LOCAL_UNCOMPRESSED, CENTRAL_UNCOMPRESSED = 22, 24


def patch_item(data, name, local_offset, central_offset, value):
    """The archive with a 32-bit field of item `name` overwritten in both of
    its headers: an archive that lies about that item."""
    out = bytearray(data)
    wanted = name.encode("utf-8")
    patched = 0
    for sig, name_at, length_at, offset in ((b"PK\x03\x04", 30, 26, local_offset),
                                            (b"PK\x01\x02", 46, 28, central_offset)):
        pos = out.find(sig)
        while pos >= 0:
            (length,) = struct.unpack_from("<H", out, pos + length_at)
            if bytes(out[pos + name_at:pos + name_at + length]) == wanted:
                struct.pack_into("<I", out, pos + offset, value)
                patched += 1
            pos = out.find(sig, pos + 1)
    assert patched == 2, "item %s not found in both headers" % name
    return bytes(out)


class UpdateRunCase(unittest.TestCase):
    session = None

    @classmethod
    def setUpClass(cls):
        if UpdateRunCase.session is None:
            UpdateRunCase.session = UpdaterSession(BUILD_DIR, ENV_DIR)
        cls.s = UpdateRunCase.session
        with open(os.path.join(cls.s.tools_dir, "Kestrova.exe"), "rb") as f:
            cls.client_bytes = f.read()

    def setUp(self):
        self.runs = []
        self.holds = []
        self.tmp = None
        self.s.reset_data()
        self.s.clear_requests()
        self.s.scenario({})

    def tearDown(self):
        # A failed test may leave a box open: close whatever this test started.
        for run in self.runs:
            run.kill()
        for hold in self.holds:
            hold.release()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # -- helpers -----------------------------------------------------------
    def start(self, lang="en", painted=False):
        """autoupdate.exe started; painted: the texts its windows draw are
        kept (run.painted())."""
        trace = None
        if painted:
            if self.tmp is None:
                self.tmp = tempfile.mkdtemp(prefix="kestrova-e2e-")
            trace = os.path.join(self.tmp, "paint-%d.txt" % len(self.runs))
        run = self.s.start(env=LOCALES[lang], painted=trace)
        self.runs.append(run)
        return run

    def hold(self, rel):
        """A file of the data folder held open by another program."""
        hold = self.s.hold_file(self.s.data(*rel.split("/")))
        self.holds.append(hold)
        return hold

    def put_data(self, files):
        """Writes {relative path: bytes} into the data folder."""
        for rel, data in files.items():
            path = self.s.data(*rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def read_data(self, rel):
        """A file of the data folder; None while it is not there."""
        try:
            with open(self.s.data(*rel.split("/")), "rb") as f:
                return f.read()
        except OSError:
            return None

    def assert_data(self, files, absent=()):
        """These files of the data folder hold exactly these bytes; those of
        `absent` are not there."""
        for rel, data in sorted(files.items()):
            path = self.s.data(*rel.split("/"))
            self.assertTrue(os.path.isfile(path), "%s is missing" % rel)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, rel)
        for rel in absent:
            self.assertFalse(os.path.exists(self.s.data(*rel.split("/"))), "%s is there" % rel)

    def assert_data_folder(self, files, work=True, partials=()):
        """What a completed run leaves in the data folder: exactly these
        files (relative paths; the client's launch records aside) in their
        folders, and the updater's own folder (work=False: if it is there at
        all) with nothing but its log and the partial downloads of the
        package files named in `partials`: no temp.zip, no stage, backup or
        journal."""
        present = {rel for rel in files_under(self.s.data_dir)
                   if rel not in CLIENT_RECORDS and not rel.startswith(WORK + "/")}
        self.assertEqual(sorted(present), sorted(files))
        folders = {os.path.relpath(d, self.s.data_dir).replace(os.sep, "/")
                   for d, _, _ in os.walk(self.s.data_dir)} - {"."}
        wanted = {"/".join(rel.split("/")[:i]) for rel in files for i in range(1, rel.count("/") + 1)}
        work_dir = self.s.data(WORK)
        if work or os.path.isdir(work_dir):
            wanted.add(WORK)
            self.assertTrue(os.path.isdir(work_dir), "no %s folder" % WORK)
            kept = set(WORK_LOG).union(*[partial_names(name) for name in partials])
            if self.base_copies():
                kept.add(BASE)
                wanted.add(WORK + "/" + BASE)
            self.assertEqual(sorted(set(os.listdir(work_dir)) - kept), [], "left in %s" % WORK)
        self.assertEqual(sorted(folders), sorted(wanted))

    def base_copies(self):
        """{file name: bytes} of the kept archives deltas start from, each
        checked to be the version update.ini records of a package it
        records (a copy of another is never kept past a run)."""
        folder = self.s.work(BASE)
        if not os.path.isdir(folder):
            return {}
        recorded = {name.lower(): (md5 or "").lower() for name, md5 in self.s.manifest().items()}
        copies = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                copies[name] = f.read()
            stem = name[:-len(".zip")] if name.endswith(".zip") else None
            self.assertIn(stem, recorded, "%s kept for a package update.ini does not record" % name)
            self.assertEqual(md5_of(copies[name]), recorded[stem], "%s is not the recorded version" % name)
        return copies

    def offer(self, sections, **update):
        update.update({"ask_type": "2", "sections": sections})
        self.s.scenario({"update": update})

    def box(self, timeout_ms=BOX_WAIT_MS):
        code, objs = self.s.ui("wait-box", CAPTION, timeout_ms)
        self.assertEqual(code, 0, "no message box appeared: %r" % objs)
        return objs[0]

    def assert_no_box(self, run):
        """The run ends on its own without showing any message box."""
        deadline = time.time() + RUN_TIMEOUT
        while run.proc.poll() is None and time.time() < deadline:
            code, _ = self.s.ui("wait-box", CAPTION, 300)
            self.assertNotEqual(code, 0, "a message box appeared")
        self.assertEqual(run.wait(1), 0)

    def press(self, button_id):
        code, objs = self.s.ui("press", CAPTION, button_id, BOX_WAIT_MS)
        self.assertEqual(code, 0, objs)

    def finish(self, run):
        self.assertEqual(run.wait(RUN_TIMEOUT), 0, "autoupdate.exe did not end cleanly")

    def expected_launch(self):
        return "%s|Tarnwick|localhost:%d|www.kestrova.com" % (win_path(self.s.app_dir), self.s.port)

    def assert_client_started(self):
        plain = self.s.launch_plain()
        self.assertIsNotNone(plain, "the client was not started")
        self.assertEqual(plain.lower(), self.expected_launch().lower())

    def assert_client_not_started(self):
        self.assertIsNone(self.s.launch_plain(wait=1.5), "the client was started")

    def package_requests(self):
        return [r["path"] for r in self.s.requests() if r["path"].startswith("/update/")]

    def service_requests(self):
        return [r["path"] for r in self.s.requests() if r["path"].startswith("/client_api/")]

    def publish_zip(self, name, items):
        # Built once: an archive made again a second later carries other
        # item times, and its bytes would not be those its name promises.
        data = zip_bytes(items)
        return self.s.put_file("%s_%s.zip" % (name, hashlib.md5(data).hexdigest()), data)


class DecisionFlowTest(UpdateRunCase):
    """The runs that download nothing."""

    def test_failures_and_notice_boxes(self):
        cases = [
            # (update answer, expected box text, expected icon, client started)
            ({"status": 503}, MSG_TIMEOUT, "warning", True),
            ({"raw_body": "<html>not json</html>"}, MSG_DATA_ERROR, "warning", True),
            ({"code": 7}, MSG_DATA_ERROR, "warning", True),
            ({"ask_type": "1", "ask_tip": "Maintenance tonight, 22:00-23:00"},
             "Maintenance tonight, 22:00-23:00", "information", False),
            ({"ask_type": "1", "ask_tip": ""}, "", "information", False),
        ]
        for update, text, icon, started in cases:
            with self.subTest(update=update):
                self.s.install_client()
                self.s.clear_launch()
                self.s.scenario({"update": update})
                run = self.start()
                box = self.box()
                self.assertEqual(box["caption"], CAPTION)
                self.assertEqual(box["text"], text)
                self.assertEqual(box["icon_kind"], icon)
                self.assertEqual([b["text"] for b in box["buttons"]], ["OK"])
                self.press(IDOK)
                self.finish(run)
                if started:
                    self.assert_client_started()
                else:
                    self.assert_client_not_started()

    def test_chinese_boxes_on_every_code_page(self):
        """The catalogue's texts read right whatever the code page; the
        service's notice is ANSI text and reads as the system reads it."""
        tip_tw = "\u4eca\u665a\u7cfb\u7d71\u7dad\u8b77"  # Traditional, in Big5 too
        cases = [
            # (locale, update answer, expected box text, icon)
            ("zh_TW_big5", {"status": 503}, TEXTS["timeout"]["zh_TW"], "warning"),
            ("zh_HK_big5", {"raw_body": "<html>not json</html>"}, TEXTS["data_error"]["zh_TW"],
             "warning"),
            ("en_zh_CN", {"status": 503}, TEXTS["timeout"]["zh_CN"], "warning"),
            ("en_zh_TW", {"code": 7}, TEXTS["data_error"]["zh_TW"], "warning"),
            ("zh_CN", {"status": 503}, TEXTS["timeout"]["zh_CN"], "warning"),
            ("zh_TW_big5", {"ask_type": "1", "ask_tip": tip_tw}, tip_tw, "information"),
            ("en_zh_TW", {"ask_type": "1", "ask_tip": "Maintenance tonight"},
             "Maintenance tonight", "information"),
        ]
        for locale, update, text, icon in cases:
            with self.subTest(locale=locale, update=update):
                self.s.install_client()
                self.s.scenario({"update": update})
                run = self.start(locale)
                try:
                    box = self.box()
                    self.assertEqual((box["caption"], box["text"], box["icon_kind"]),
                                     (CAPTION, text, icon))
                    self.press(IDOK)
                    self.finish(run)
                finally:
                    run.kill()  # a box left open would hold the mutex for the next case

    def test_unreachable_service_reports_timeout_then_starts_client(self):
        self.s.install_client()
        self.s.scenario({"ts": {"drop": True}, "update": {"drop": True}})
        run = self.start()
        self.assertEqual(self.box()["text"], MSG_TIMEOUT)
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()

    def test_nothing_to_install_starts_client_silently(self):
        self.s.install_client()
        self.s.scenario({"update": {"ask_type": "0"}})
        run = self.start()
        self.assert_no_box(run)
        self.assert_client_started()
        self.assertEqual(self.service_requests(), ["/client_api/v1/ts", "/client_api/v1/update"])
        update = [r for r in self.s.requests() if r["path"] == "/client_api/v1/update"][0]
        self.assertTrue(update["sign_ok"])
        self.assertIn(["version", CLIENT_VERSION], update["form"])
        self.assertEqual(self.s.ui("wait-window", "ShowStartWnd", 0)[0], 2, "splash left open")

    def test_second_instance_warns_and_touches_nothing(self):
        self.s.install_client()
        # The first run holds the mutex while both of its requests are
        # delayed (each stays inside its 10 s limit), then gets a notice, so
        # neither run would start the client. Together the delays outlast the
        # second run's start, which takes seconds for a 32-bit program under
        # emulation.
        self.s.scenario({"ts": {"delay": 8},
                         "update": {"delay": 6, "ask_type": "1", "ask_tip": "first"}})
        first = self.start()
        # The service logs a request on arrival, before its delayed answer.
        deadline = time.time() + 30
        while "/client_api/v1/ts" not in self.service_requests() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("/client_api/v1/ts", self.service_requests())
        # Meanwhile the splash stands: 150 x 150 at 96 DPI, kept as a screenshot.
        code, objs = self.s.ui("wait-window", "ShowStartWnd", 5000)
        self.assertEqual(code, 0, objs)
        left, top, right, bottom = objs[0]["rect"]
        self.assertEqual((right - left, bottom - top), (150, 150))
        shots = os.path.join(BUILD_DIR, "e2e-screenshots")
        os.makedirs(shots, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(shots, "splash-96dpi.png")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        second = self.start()
        box = self.box()
        self.assertEqual((box["text"], box["icon_kind"]), (MSG_SECOND_INSTANCE, "warning"))
        # On a busy machine the first run's notice may stand beside it by
        # now: press the box that was read.
        code, objs = self.s.ui("press-in", box["hwnd"], IDOK, BOX_WAIT_MS)
        self.assertEqual(code, 0, objs)
        self.finish(second)
        # Every run asks for the time first: one time request means the
        # second run asked nothing (the first may have reached its query).
        asked = self.service_requests()
        self.assertEqual(asked.count("/client_api/v1/ts"), 1, "the second instance asked the service")
        self.assertLessEqual(asked.count("/client_api/v1/update"), 1, asked)
        self.assertEqual(self.box()["text"], "first")
        self.press(IDOK)
        self.finish(first)
        self.assert_client_not_started()

    def test_closing_splash_during_query_ends_quietly(self):
        """The user closes the splash while the query runs: the updater is
        over for them. No box, no download, no client, exit code 0, nothing
        recorded; a query still running after the updater's short wait is
        not waited for."""
        url = self.publish_zip("core", [("res/a.dat", b"new")])
        offer = {"ask_type": "2", "sections": [url], "last_version": "2.1.0"}
        cases = [
            # (query delay in s, answer, client installed); each answer would
            # otherwise start the client, download or show a box. 4 s: the
            # answer comes after the close and within the updater's wait;
            # 9 s: after that wait, before the query's time limit.
            (4, {"ask_type": "0"}, True),
            (4, dict(offer), False),
            (4, {"status": 503}, True),
            (9, dict(offer), True),
        ]
        for delay, answer, installed in cases:
            with self.subTest(delay=delay, answer=answer, installed=installed):
                self.s.reset_data()
                if installed:
                    self.s.install_client()
                self.s.clear_requests()
                self.s.scenario({"update": dict(answer, delay=delay)})
                run = self.start()
                # When the process ended, not when the polling for boxes
                # (one helper process per look) noticed it.
                exited = {}
                watcher = threading.Thread(target=lambda: (run.proc.wait(), exited.setdefault("at", time.time())),
                                           daemon=True)
                watcher.start()
                try:
                    deadline = time.time() + 20
                    while ("/client_api/v1/update" not in self.service_requests()
                           and time.time() < deadline):
                        time.sleep(0.05)
                    self.assertIn("/client_api/v1/update", self.service_requests())
                    closed_at = time.time()
                    self.assertEqual(self.s.ui("alt-f4", "ShowStartWnd", 5000)[0], 0)
                    self.assert_no_box(run)  # and exit code 0: no crash either
                    if delay > 6:
                        watcher.join(5)
                        self.assertLess(exited.get("at", time.time()) - closed_at, delay,
                                        "the updater waited for the query to finish")
                finally:
                    run.kill()
                self.assert_client_not_started()
                self.assertEqual(self.package_requests(), [])
                self.assertFalse(os.path.exists(self.s.data("res", "a.dat")))
                self.assertEqual(self.s.manifest(), {})

    def test_client_running_blocks_upgrade(self):
        # The client may be built for either word size: a 32-bit updater must
        # see a 64-bit client as well as one of its own kind. The warning
        # reads right on every code page.
        clients = [("same build", os.path.join(self.s.tools_dir, "Kestrova.exe"),
                    ("en", "zh_TW_big5", "en_zh_CN"))]
        other = other_build_client()
        if other:
            clients.append(("other word size", other, ("en",)))
        for kind, exe, locales in clients:
            self.s.reset_data()
            self.s.install_client(exe)
            url = self.publish_zip("core", [("res/a.dat", b"new")])
            self.offer([url], last_version="2.1.0")
            self.s.clear_requests()
            # Running for the whole loop, however slow the machine: it is
            # ended below.
            client = self.s.start_client_staying(900)
            try:
                time.sleep(1.0)  # the client process is listed
                for locale in locales:
                    with self.subTest(client=kind, locale=locale):
                        run = self.start(locale)
                        box = self.box()
                        self.assertEqual((box["text"], box["icon_kind"]),
                                         (TEXTS["clients_running"][CATALOGUE[locale]], "warning"))
                        self.press(IDOK)
                        self.finish(run)
            finally:
                client.kill()
                client.wait()
            self.assertEqual(self.package_requests(), [])
            self.assertFalse(os.path.exists(self.s.data("res", "a.dat")))
            self.assert_client_not_started()
        if not other:
            self.skipTest("no build of the other word size beside %s" % BUILD_DIR)

    def test_upgrade_question_texts_and_declining(self):
        new = {"en": "new", "zh_CN": "\u65b0", "zh_TW": "\u65b0"}
        exit_label = {"en": "Exit", "zh_CN": "\u53d6\u6d88\u5e76\u9000\u51fa",
                      "zh_TW": "\u53d6\u6d88\u4e26\u9000\u51fa"}
        question = {
            "en": "Current Version : %s \r\nlatest Version : %s \r\nUpgrade?",
            "zh_CN": "\u5f53\u524d\u7248\u672c : %s \r\n\u6700\u65b0\u7248\u672c : %s \r\n"
                     "\u662f\u5426\u5347\u7ea7?",
            "zh_TW": "\u7576\u524d\u7248\u672c : %s \r\n\u6700\u65b0\u7248\u672c : %s \r\n"
                     "\u662f\u5426\u5347\u7d1a?",
        }
        # (language, latest version offered, how the user declines)
        cases = [
            ("en", CLIENT_VERSION, ("press", IDCANCEL)),
            ("en", "2.0.4", ("key", VK_ESCAPE)),
            ("en", "", ("close",)),
            ("zh_CN", CLIENT_VERSION, ("press", IDCANCEL)),
            ("zh_CN", "2.0.4", ("close",)),
            ("zh_TW", CLIENT_VERSION, ("key", VK_ESCAPE)),
            ("zh_TW", "2.0.4", ("press", IDCANCEL)),
            ("zh_TW_big5", CLIENT_VERSION, ("press", IDCANCEL)),
            ("zh_HK_big5", "2.0.4", ("key", VK_ESCAPE)),
            ("en_zh_CN", CLIENT_VERSION, ("close",)),
            ("en_zh_TW", "2.0.4", ("press", IDCANCEL)),
        ]
        url = self.publish_zip("core", [("res/a.dat", b"new")])
        for locale, latest, decline in cases:
            lang = CATALOGUE[locale]
            with self.subTest(locale=locale, latest=latest, decline=decline[0]):
                self.s.install_client()
                self.s.clear_launch()
                self.s.clear_requests()
                self.offer([url], last_version=latest)
                run = self.start(locale)
                box = self.box()
                shown = latest + ("(%s)" % new[lang] if latest == CLIENT_VERSION else "")
                self.assertEqual(box["text"], question[lang] % (CLIENT_VERSION, shown))
                self.assertEqual(box["icon_kind"], "question")
                labels = {b["id"]: b["text"] for b in box["buttons"]}
                self.assertEqual(labels[IDCANCEL], exit_label[lang])
                self.assertIn(IDOK, labels)
                if decline[0] == "press":
                    self.press(IDCANCEL)
                elif decline[0] == "key":
                    self.assertEqual(self.s.ui("key", CAPTION, decline[1], BOX_WAIT_MS)[0], 0)
                else:
                    self.assertEqual(self.s.ui("close", CAPTION, BOX_WAIT_MS)[0], 0)
                self.finish(run)
                self.assertEqual(self.package_requests(), [])
                self.assertFalse(os.path.exists(self.s.data("res", "a.dat")))
                self.assert_client_not_started()

    def test_numbers_where_text_is_meant(self):
        # A service that writes numbers: the question still reads as usual.
        self.s.install_client()
        url = self.publish_zip("core", [("res/a.dat", b"new")])
        self.s.scenario({"update": {"ask_type": 2, "last_version": 3, "sections": [url]}})
        run = self.start()
        box = self.box()
        self.assertEqual(box["text"], "Current Version : %s \r\nlatest Version : 3 \r\nUpgrade?"
                         % CLIENT_VERSION)
        self.assertEqual(box["icon_kind"], "question")
        self.press(IDCANCEL)
        self.finish(run)
        self.assertEqual(self.package_requests(), [])
        self.assert_client_not_started()


class DownloadRunTest(UpdateRunCase):
    """The runs that download and install packages."""

    def test_first_installation_needs_no_question(self):
        items = [("Kestrova.exe", self.client_bytes), ("res/a.dat", b"A" * 1000),
                 ("AutoUpdate.EXE", b"new updater"), ("tools/autoupdate.exe", b"helper")]
        url = self.publish_zip("core", items)
        self.offer([url], last_version="2.0.3.15")
        # Slowed to about two seconds, so the window can be seen.
        size = len(zip_bytes(items))
        self.s.scenario({"update": {"ask_type": "2", "sections": [url], "last_version": "2.0.3.15"},
                         "packages": {"rate": max(size // 2, 1024)}})
        run = self.start()
        code, objs = self.s.ui("wait-window", "DownLoadWnd", BOX_WAIT_MS)
        self.assertEqual(code, 0, "no download window: %r" % objs)
        self.finish(run)
        with open(self.s.data("res", "a.dat"), "rb") as f:
            self.assertEqual(f.read(), b"A" * 1000)
        with open(self.s.data("autoupdatecpy.exe"), "rb") as f:
            self.assertEqual(f.read(), b"new updater")
        with open(self.s.data("tools", "autoupdate.exe"), "rb") as f:
            self.assertEqual(f.read(), b"helper")
        self.assertFalse(os.path.exists(self.s.data("temp.zip")))
        md5 = url.rsplit("_", 1)[1][:-4]
        self.assertEqual(self.s.manifest(), {"core": md5})
        self.assert_client_started()

    def test_accepted_upgrade_installs_records_and_starts_client(self):
        self.s.install_client()
        nested = zip_bytes([("skin/a.png", b"png"), ("inner.zip", b"kept as a file")])
        url = self.publish_zip("core", [("res/a.dat", b"new"), ("plugins.zip", nested)])
        self.offer([url], last_version="2.1.0")
        run = self.start()
        self.assertIn("Upgrade?", self.box()["text"])
        self.press(IDOK)
        self.finish(run)
        for rel, data in [("res/a.dat", b"new"), ("skin/a.png", b"png"),
                          ("inner.zip", b"kept as a file")]:
            with open(self.s.data(*rel.split("/")), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertIn("core", self.s.manifest())
        self.assert_client_started()
        # A build that pins no release keys asks for no statement.
        self.assertEqual([p for p in self.package_requests() if p.endswith(".sig")], [])
        # Nothing else: no temp.zip, and the updater's own folder left empty.
        self.assert_data_folder(["Kestrova.exe", "update.ini", "res/a.dat", "skin/a.png", "inner.zip"])

    def offer_first_missing_third(self):
        """An installed client offered three packages, the second of them
        missing on the service (404); their URLs."""
        self.s.install_client()
        first = self.publish_zip("first", [("one.txt", b"1")])
        missing = self.s.url("second_00000000000000000000000000000000.zip")
        third = self.publish_zip("third", [("three.txt", b"3")])
        self.offer([first, missing, third], last_version="2.1.0")
        return first, missing, third

    def test_second_download_fails_others_go_on_and_next_run_retries_it(self):
        first, missing, third = self.offer_first_missing_third()
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assertEqual(set(self.s.manifest()), {"first", "third"})
        self.assertTrue(os.path.exists(self.s.data("one.txt")))
        self.assertTrue(os.path.exists(self.s.data("three.txt")))
        self.assertFalse(os.path.exists(self.s.data("temp.zip")))
        self.assert_client_started()
        # The failure text stays about a second before the third download.
        log = [r for r in self.s.requests() if r["path"].startswith("/update/")]
        self.assertEqual([r["path"].split("/")[2].split("_")[0] for r in log],
                         ["first", "second", "third"])
        self.assertGreaterEqual(log[2]["time"] - log[1]["time"], 0.9)

        # The next run offers only what the manifest does not record.
        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assertEqual(self.package_requests(), ["/update/" + missing.rsplit("/", 1)[1]])
        self.assert_client_started()

    def test_one_connection_per_run_for_every_request(self):
        # The time request, the query and the downloads of one run share one
        # connection (one TLS handshake); the next run, a new process, opens
        # its own. A missing package (404) does not cost the connection.
        first, missing, third = self.offer_first_missing_third()
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        log = self.s.requests()
        self.assertEqual([r["path"] if r["path"].startswith("/client_api/") else r["path"].split("_")[0]
                          for r in log],
                         ["/client_api/v1/ts", "/client_api/v1/update", "/update/first",
                          "/update/second", "/update/third"])
        self.assertEqual({r["conn"] for r in log}, {log[0]["conn"]},
                         "requests of one run on %s" % [r["conn"] for r in log])

        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()  # only the missing package again
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        again = self.s.requests()
        self.assertEqual(len(again), 3)
        self.assertEqual({r["conn"] for r in again}, {again[0]["conn"]})
        self.assertGreater(again[0]["conn"], log[0]["conn"], "a run reused another run's connection")

    def test_odd_names_damaged_archives_and_error_pages(self):
        self.s.install_client()
        # Names that carry no MD5 cannot be checked: never fetched, never
        # installed. A damaged archive and a missing file are fetched and
        # fail; the run goes on with the next package.
        abc = self.s.put_file("a_b_c.zip", zip_bytes([("abc.txt", b"abc")]))
        plain = self.s.put_file("pkg.zip", zip_bytes([("pkg.txt", b"pkg")]))
        not_zip = b"PK\x03\x04 this is not an archive"
        damaged = self.s.put_file("damaged_%s.zip" % hashlib.md5(not_zip).hexdigest(), not_zip)
        notfound = self.s.url("gone_%s.zip" % ("0" * 32))
        good = self.publish_zip("good", [("good.txt", b"good")])
        self.offer([abc, plain, "no-slash-here", damaged, notfound, good], last_version="2.1.0")
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assertEqual(self.s.manifest(), {"good": good.rsplit("_", 1)[1][:-4]})
        self.assertEqual(self.package_requests(),
                         ["/update/" + damaged.rsplit("/", 1)[1], "/update/gone_%s.zip" % ("0" * 32),
                          "/update/" + good.rsplit("/", 1)[1]])
        self.assert_client_started()
        # The refusal names the package (the archive as a whole) and why.
        installs = [(line.fields.get("package"), line.fields.get("result"), line.fields.get("item"),
                     line.fields.get("reason")) for line in support_log_lines(self.s.support_log())
                    if line.event == "install"]
        damaged_name = damaged.rsplit("/", 1)[1]
        self.assertEqual(installs, [(damaged_name, "damaged", damaged_name, "not a ZIP archive"),
                                    (good.rsplit("/", 1)[1], "installed", None, None)])
        # abc.txt, pkg.txt, temp.zip: none of them.
        self.assert_data_folder(["Kestrova.exe", "update.ini", "good.txt"],
                                partials=[notfound.rsplit("/", 1)[1]])

    def test_hostile_package_writes_nothing_outside_the_data_folder(self):
        self.s.install_client()
        outside = os.path.join(os.path.dirname(self.s.data_dir), "escaped.txt")
        if os.path.exists(outside):
            os.unlink(outside)
        nested = zip_bytes([("../escaped.txt", b"x"), ("inner-ok.txt", b"ok")])
        url = self.publish_zip("evil", [("../escaped.txt", b"x"), ("a/../../escaped.txt", b"x"),
                                        ("/escaped.txt", b"x"), ("good.txt", b"good"),
                                        ("nested.zip", nested)])
        self.offer([url], last_version="2.1.0")
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assertFalse(os.path.exists(outside))
        self.assertTrue(os.path.exists(self.s.data("good.txt")))
        self.assertTrue(os.path.exists(self.s.data("inner-ok.txt")))
        self.assert_client_started()

    def test_closing_progress_window_mid_download(self):
        self.s.install_client()
        big = os.urandom(400 * 1024)  # incompressible: the transfer takes a while
        one = self.publish_zip("one", [("one.bin", big)])
        two = self.publish_zip("two", [("two.bin", big)])
        # About 8 s a package: the close lands in the first one even when a
        # busy machine shows the window late.
        self.s.scenario({"update": {"ask_type": "2", "sections": [one, two],
                                    "last_version": "2.1.0"},
                         "packages": {"rate": 50 * 1024}})
        run = self.start()
        self.press(IDOK)
        code, objs = self.s.ui("wait-window", "DownLoadWnd", BOX_WAIT_MS)
        self.assertEqual(code, 0, objs)
        time.sleep(1.0)
        self.assertEqual(self.s.ui("alt-f4", "DownLoadWnd", 5000)[0], 0)
        self.finish(run)
        # The download stopped (well before its end), the
        # run went on to the client, and what had arrived waits for the next
        # run in the updater's folder.
        self.assert_client_started()
        self.assertEqual(self.s.manifest(), {})
        self.assertFalse(os.path.exists(self.s.data("one.bin")))
        self.assertEqual(self.package_requests(), ["/update/" + one.rsplit("/", 1)[1]])
        part = self.s.data("autoupdate.work", one.rsplit("/", 1)[1][:-4] + ".part")
        self.assertTrue(0 < os.path.getsize(part) < len(big), "no partial kept")

    def test_damaged_package_writes_nothing_and_stays_pending_until_whole(self):
        self.s.install_client()
        crc_items = [("one.txt", b"1"), ("res/a.dat", b"A" * 5000)]
        nested = zip_bytes([("lib/core.dll", b"core v2")])
        cut_items = [("two.txt", b"2"), ("core.zip", nested)]
        whole = {"crc": zip_bytes(crc_items), "cut": zip_bytes(cut_items)}
        # As published first (each under its own MD5, so it downloads as
        # sent): one item with a wrong CRC; a nested archive item whose data
        # ends before the size its headers claim.
        spoiled = {
            "crc": patch_item(whole["crc"], "res/a.dat", LOCAL_CRC, CENTRAL_CRC, 0x12345678),
            "cut": patch_item(whole["cut"], "core.zip", LOCAL_UNCOMPRESSED, CENTRAL_UNCOMPRESSED,
                              len(nested) + 4096),
        }
        urls = [self.s.put_file("%s_%s.zip" % (name, md5_of(spoiled[name])), spoiled[name])
                for name in ("crc", "cut")]
        self.offer(urls, last_version="2.1.0")
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        self.assertEqual(self.s.manifest(), {}, "a damaged package was recorded")
        # Each refusal names its item and why.
        self.assertEqual([(line.fields.get("package"), line.fields.get("result"), line.fields.get("item"),
                           line.fields.get("reason")) for line in support_log_lines(self.s.support_log())
                          if line.event == "install"],
                         [(urls[0].rsplit("/", 1)[1], "damaged", "res/a.dat", "damaged item data"),
                          (urls[1].rsplit("/", 1)[1], "damaged", "core.zip", "a damaged nested archive")])
        # Nothing of a damaged package is written, not even its good items.
        self.assert_data_folder(["Kestrova.exe"], work=False)

        # The whole packages are published: the next run installs them.
        names = {name: "%s_%s.zip" % (name, md5_of(data)) for name, data in whole.items()}
        urls = [self.s.put_file(names[name], whole[name]) for name in ("crc", "cut")]
        self.offer(urls, last_version="2.1.0")
        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        self.assertEqual(self.package_requests(), ["/update/" + names["crc"], "/update/" + names["cut"]])
        self.assertEqual(self.s.manifest(), {name: md5_of(whole[name]) for name in ("crc", "cut")})
        self.assert_data({"one.txt": b"1", "res/a.dat": b"A" * 5000, "two.txt": b"2",
                          "lib/core.dll": b"core v2"})

    def test_chinese_item_names_on_a_chinese_system(self):
        # On code page 936 the second byte of \u904b is 0x5C, the backslash.
        yun, notes = "\u904b", "\u8aaa\u660e\u904b"
        items = [(notes, b"root notes"), (yun + "/", b""), (yun + "/" + notes, b"in folder"),
                 ("data/" + notes, b"data notes")]
        self.s.install_client()
        url = self.publish_zip("names", items)
        self.offer([url], last_version="2.1.0")
        run = self.start("zh_CN")
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()  # the client has written its files
        for rel, data in [(notes, b"root notes"), (yun + "/" + notes, b"in folder"),
                          ("data/" + notes, b"data notes")]:
            with open(self.s.data(*rel.split("/")), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        folders = {os.path.relpath(d, self.s.data_dir) for d, _, _ in os.walk(self.s.data_dir)}
        self.assertEqual(folders, {".", yun, "data", WORK, os.path.join(WORK, BASE)}, "stray folders")
        self.assertEqual(sorted(os.listdir(self.s.data(WORK))), ["autoupdate.log", BASE],
                         "the updater's folder holds more than its log and the installed archive")
        self.assertEqual(sorted(self.base_copies()), ["names.zip"])
        self.assertIn("names", self.s.manifest())

    def test_chinese_item_names_on_every_code_page(self):
        # A first installation of a package whose Chinese names carry the
        # UTF-8 flag and of one whose names are GBK without it, on a Western
        # system (1252: no Chinese at all), a Big5 one (950: no simplified
        # characters) and a GBK one (936): every file under its own name
        # (Wine keeps names as UTF-8 on the host), both packages recorded.
        shuo_ming, shu_ju, yun = "\u8bf4\u660e", "\u6570\u636e", "\u904b"
        utf8_files = {"res/" + shuo_ming + ".txt": b"notes", shu_ju + "/" + shuo_ming + "2.txt": b"notes 2",
                      "lib/" + shu_ju + ".dll": b"nested"}
        gbk_files = {"gbk/" + shuo_ming + ".txt": b"gbk notes", "gbk/" + yun + "/" + shu_ju: b"5C byte",
                     "gbk/lib/" + shu_ju + ".dll": b"gbk nested"}
        utf8 = zip_bytes([("Kestrova.exe", self.client_bytes), ("res/" + shuo_ming + ".txt", b"notes"),
                          (shu_ju + "/" + shuo_ming + "2.txt", b"notes 2"),
                          ("core.zip", zip_bytes([("lib/" + shu_ju + ".dll", b"nested")]))])
        gbk = gbk_zip_bytes([("gbk/" + shuo_ming + ".txt", b"gbk notes"), ("gbk/" + yun + "/" + shu_ju, b"5C byte"),
                             ("more.zip", gbk_zip_bytes([("gbk/lib/" + shu_ju + ".dll", b"gbk nested")]))])
        self.assertNotIn(shuo_ming.encode("utf-8"), gbk, "the GBK archive holds UTF-8 names")
        urls = [self.s.put_file("names-utf8_%s.zip" % md5_of(utf8), utf8),
                self.s.put_file("names-gbk_%s.zip" % md5_of(gbk), gbk)]
        cases = [("en", "1252"), ("zh_TW_big5", "950"), ("zh_CN", "936")]
        for lang, codepage in cases:
            with self.subTest(codepage=codepage):
                self.s.reset_data()
                self.s.clear_launch()
                self.offer(urls, last_version="2.1.0")
                self.finish(self.start(lang))
                lines = support_log_lines(self.s.support_log())
                self.assertEqual([line.fields.get("codepage") for line in lines if line.event == "start"],
                                 [codepage], "the run had another code page")
                self.assertEqual([(line.fields.get("result"), line.fields.get("item")) for line in lines
                                  if line.event == "install"], [("installed", None)] * 2)
                # The folder is read once the client has written its record
                # (it renames a temporary file into place).
                self.assert_client_started()
                self.assert_data_folder(["Kestrova.exe", "update.ini"] + sorted(utf8_files) + sorted(gbk_files))
                self.assert_data(dict(utf8_files, **gbk_files))
                self.assertEqual(self.s.manifest(), {"names-utf8": md5_of(utf8), "names-gbk": md5_of(gbk)})

    def test_delta_rebuilds_the_upgrade_and_any_bad_one_costs_a_whole_download(self):
        # One upgrade run of eleven installed packages, each with a delta
        # case of its own. Whatever becomes of the delta, the package installed
        # is the one its name vouches for, and its archive is kept for the
        # next delta; a delta that fails leaves the package to come whole.
        self.s.install_client()
        lib = os.urandom(64 * 1024)  # in both versions: a delta carries it in a few bytes

        def version(name, number, note=b""):
            items = [(name + "/lib.dll", lib), (name + "/version.txt", b"version %d" % number)]
            if number > 1:
                items.append((name + "/added.txt", b"new in version %d" % number + note))
            return zip_bytes(items)

        def first(name):
            return version(name, 1)

        def not_an_archive(name):
            return b"recorded, kept and no archive at all: " + name.encode()

        def good(name, old, new):
            return package_delta.make_delta(old, new)

        def flipped(name, old, new):
            # Bytes inverted inside the frame of the between-items bytes.
            delta = package_delta.make_delta(old, new)
            (size,) = struct.unpack_from("<Q", delta, DELTA_BETWEEN_FRAME_SIZE_AT)
            at = DELTA_BETWEEN_FRAME_AT + size // 2
            return delta[:at] + bytes(b ^ 0xFF for b in delta[at:at + 8]) + delta[at + 8:]

        def needing_a_terabyte(name, old, new):
            # Claims a package of a petabyte (and between-items bytes no
            # process can hold): refused by its head, before anything is
            # written, not after the disk is full.
            delta = bytearray(package_delta.make_delta(old, new))
            struct.pack_into("<Q", delta, DELTA_TARGET_SIZE_AT, 1 << 50)
            struct.pack_into("<Q", delta, DELTA_BETWEEN_SIZE_AT, 1 << 40)
            return bytes(delta)

        def from_the_first_version(name, old, new):
            # A good delta from version 1, for the kept copy that is none.
            delta = bytearray(package_delta.make_delta(first(name), new))
            delta[DELTA_BASE_MD5] = md5_of(old).encode()
            return bytes(delta)

        def from_another_base(name, old, new):
            return package_delta.make_delta(version(name, 0), new)

        def rebuilding_another(name, old, new):
            # Claims the package's MD5, rebuilds another archive.
            delta = bytearray(package_delta.make_delta(old, version(name, 2, b" (another build)")))
            delta[DELTA_TARGET_MD5] = md5_of(new).encode()
            return bytes(delta)

        def changed(old):
            return old[:-1] + bytes([old[-1] ^ 1])

        def kept(old):
            return old

        cut = 40  # bytes of the delta that arrive before its transfer breaks
        cases = [
            # (package, the archive installed, the delta published, the copy
            #  kept of the installed archive, the delta's knob, the delta's
            #  answers, the support log's delta lines)
            ("used", first, good, kept, None, [200], [("used", None)]),
            ("none", first, None, kept, None, [404], [("fallback", "none published")]),
            ("error", first, good, kept, {"status": 500}, [500], [("fallback", "http 500")]),
            ("cut", first, good, kept, {"cut": {"bytes": cut}}, [200], [("fallback", "transfer failed")]),
            ("damaged", first, flipped, kept, None, [200], [("fallback", "damaged")]),
            ("inflated", first, needing_a_terabyte, kept, None, [200], [("fallback", "other-size")]),
            ("otherbase", first, from_another_base, kept, None, [200], [("fallback", "other-base")]),
            ("unusable", not_an_archive, from_the_first_version, kept, None, [200],
             [("fallback", "base-unusable")]),
            ("nobase", first, good, None, None, [], [("fallback", "no old package kept")]),
            ("changed", first, good, changed, None, [], [("fallback", "old package changed")]),
            # "used" is only said of a rebuilt package that passed its checks.
            ("mismatch", first, rebuilding_another, kept, None, [200],
             [("fallback", "rebuilt package does not match")]),
        ]
        old, new, files, deltas, published, knobs = {}, {}, {}, {}, {}, {}
        manifest = ""
        for name, installed, make, copy, knob, _, _ in cases:
            old[name], new[name] = installed(name), version(name, 2)
            if zipfile.is_zipfile(io.BytesIO(old[name])):
                with zipfile.ZipFile(io.BytesIO(old[name])) as z:
                    self.put_data({item: z.read(item) for item in z.namelist()})
            manifest += "[%s]\r\nMD5=%s\r\n" % (name, md5_of(old[name]))
            if copy is not None:
                self.put_data({"%s/%s/%s.zip" % (WORK, BASE, name): copy(old[name])})
            files[name] = "%s_%s.zip" % (name, md5_of(new[name]))
            self.s.put_file(files[name], new[name])
            deltas[name] = package_delta.delta_file_name(files[name], md5_of(old[name]))
            published[name] = make(name, old[name], new[name]) if make else b""
            if make is not None:
                self.s.put_file(deltas[name], published[name])
            for key, value in (knob or {}).items():
                knobs.setdefault(key, {})[deltas[name]] = value
        self.put_data({"update.ini": manifest.encode(),
                       # a copy kept for a package update.ini no longer records
                       "%s/%s/gone.zip" % (WORK, BASE): version("gone", 1)})
        self.s.scenario({"update": {"ask_type": "2", "last_version": "2.1.0",
                                    "sections": [self.s.url(files[name]) for name, *_ in cases]},
                         "packages": knobs})
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()

        lines = [line.fields for line in support_log_lines(self.s.support_log()) if line.event == "delta"]
        answers = self.s.transfers()
        copies = self.base_copies()
        recorded = self.s.manifest()
        for name, _, _, _, knob, delta_statuses, delta_lines in cases:
            with self.subTest(package=name):
                on_wire = [t for t in answers if t["path"] == "/update/" + deltas[name]]
                self.assertEqual([t["status"] for t in on_wire], delta_statuses)
                # What arrived of the delta: all of it, up to the break, or
                # nothing (an error answer's page is no part of it).
                arrived = sum(t["sent"] for t in on_wire if t["status"] == 200)
                self.assertEqual(arrived, 0 if 200 not in delta_statuses else
                                 cut if "cut" in (knob or {}) else len(published[name]))
                mine = [fields for fields in lines if fields.get("package") == files[name]]
                self.assertEqual([(f.get("result"), f.get("reason")) for f in mine], delta_lines)
                # What the try cost on the wire, an error answer's page included.
                self.assertEqual({f.get("bytes") for f in mine}, {str(sum(t["sent"] for t in on_wire))})
                # The package itself: none of it after a delta that rebuilt
                # it, else all of it, at once.
                rebuilt = delta_lines[-1] == ("used", None)
                whole = [(t["status"], t["range"], t["sent"])
                         for t in answers if t["path"] == "/update/" + files[name]]
                self.assertEqual(whole, [] if rebuilt else [(200, None, len(new[name]))])
                if rebuilt:
                    self.assertEqual(mine[0].get("rebuilt"), str(len(new[name])))
                    print("[figure] delta of %d bytes for a package of %d bytes"
                          % (len(published[name]), len(new[name])))
                self.assertEqual(recorded.get(name), md5_of(new[name]))
                with zipfile.ZipFile(io.BytesIO(new[name])) as z:
                    self.assert_data({item: z.read(item) for item in z.namelist()})
                self.assertTrue(copies.get(name + ".zip") == new[name], "the kept archive is not the new one")
        self.assertEqual(sorted(copies), sorted(name + ".zip" for name, *_ in cases))
        self.assert_data_folder(["Kestrova.exe", "update.ini"] + [
            item for name, *_ in cases for item in zipfile.ZipFile(io.BytesIO(new[name])).namelist()])



class TransactionRunTest(UpdateRunCase):
    """Every package is installed whole or not at all: downloaded and
    verified against the MD5 in its name, unpacked into a stage, committed
    under a journal. Whatever fails leaves the installed files as they were
    and the package unrecorded; a run cut short is finished or undone by the
    next start, before it asks the service anything."""

    # The installed version of package core, and the one offered.
    OLD = {"a.txt": b"old a", "res/b.dat": b"old b" * 100, "c.txt": b"old c"}
    NEW = {"a.txt": b"new a", "res/b.dat": b"new b" * 200, "c.txt": b"new c", "d.txt": b"new d only"}

    def failure_line(self, url):
        return "Download %s failure" % url.split("/update/", 1)[1]

    def upgrade(self):
        """An installed client with the old core; the new core offered.
        Returns the package's file name."""
        self.s.install_client()
        self.put_data(self.OLD)
        url = self.publish_zip("core", list(self.NEW.items()))
        self.offer([url], last_version="2.1.0")
        return url.rsplit("/", 1)[1]

    def test_unverified_downloads_install_nothing_and_are_offered_again(self):
        self.s.install_client()
        self.put_data({"shared.txt": b"old shared"})

        # Each package would replace shared.txt and add a file of its own;
        # each archive is built once (its items carry the time it was made).
        archive = {tag: zip_bytes([("shared.txt", b"new from " + tag.encode()), (tag + ".txt", tag.encode())])
                   for tag in ("wrongsum", "cutbody", "plainurl", "tohttp", "sumcut", "sumlong", "sumnothex",
                               "upper", "good")}
        md5 = {tag: md5_of(data) for tag, data in archive.items()}
        file_of = {
            # A well-formed archive whose bytes are not the MD5 in its name.
            "wrongsum": "wrongsum_%s.zip" % md5_of(b"other bytes"),
            # Fewer bytes than announced, then the connection ends.
            "cutbody": "cutbody_%s.zip" % md5["cutbody"],
            # Plain http: in the answer, and as the target of a redirect.
            "plainurl": "plainurl_%s.zip" % md5["plainurl"],
            "tohttp": "tohttp_%s.zip" % md5["tohttp"],
            # Names that carry no MD5 of 32 hex digits, though the bytes match
            # what they carry as far as it goes.
            "sumcut": "sumcut_%s.zip" % md5["sumcut"][:31],
            "sumlong": "sumlong_%s0.zip" % md5["sumlong"],
            "sumnothex": "sumnothex_%sg.zip" % md5["sumnothex"][:31],
            # Verified whatever the letter case of its MD5; and a good one.
            "upper": "upper_%s.zip" % md5["upper"].upper(),
            "good": "good_%s.zip" % md5["good"],
        }
        urls = {tag: self.s.put_file(name, archive[tag]) for tag, name in file_of.items()}
        urls["plainurl"] = self.s.url(file_of["plainurl"], scheme="http")
        knobs = {"short": {file_of["cutbody"]: len(archive["cutbody"]) // 2},
                 "redirect": {file_of["tohttp"]: self.s.url(file_of["tohttp"], scheme="http")}}
        # The good ones first: what comes after them must leave their files.
        order = ["upper", "good", "wrongsum", "cutbody", "plainurl", "tohttp", "sumcut", "sumlong",
                 "sumnothex"]
        update = {"ask_type": "2", "last_version": "2.1.0", "sections": [urls[t] for t in order]}
        self.s.scenario({"update": update, "packages": knobs})
        run = self.start(painted=True)
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        self.assertEqual(self.s.manifest(), {"upper": md5["upper"].upper(), "good": md5["good"]})
        self.assert_data({"shared.txt": b"new from good", "upper.txt": b"upper", "good.txt": b"good"})
        # What broke on the way may be kept for the next run to go on from;
        # what arrived whole and was refused is not.
        self.assert_data_folder(["Kestrova.exe", "update.ini", "shared.txt", "upper.txt", "good.txt"],
                                partials=[file_of[tag] for tag in ("cutbody", "plainurl", "tohttp")])
        log = self.s.requests()
        self.assertEqual([r["path"] for r in log if r["scheme"] != "https"], [], "a request over plain http")
        requested = {r["path"].rsplit("/", 1)[1] for r in log if r["path"].startswith("/update/")}
        for tag in ("wrongsum", "cutbody", "tohttp", "upper", "good"):
            self.assertIn(file_of[tag], requested)
        painted = run.painted()
        for tag in order:
            if tag not in ("upper", "good"):
                self.assertIn(self.failure_line(urls[tag]), painted, tag)

        # Nothing of them was recorded: the next run offers them again, and
        # the two that failed on the way install now that they come whole.
        self.s.scenario({"update": update})
        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        requested = {p.rsplit("/", 1)[1] for p in self.package_requests()}
        self.assertLessEqual({file_of[t] for t in ("wrongsum", "cutbody", "tohttp")}, requested)
        self.assertFalse({file_of["upper"], file_of["good"]} & requested, "a recorded package again")
        manifest = self.s.manifest()
        self.assertEqual({t: manifest.get(t) for t in ("cutbody", "tohttp", "wrongsum")},
                         {"cutbody": md5["cutbody"], "tohttp": md5["tohttp"], "wrongsum": None})
        self.assert_data({"cutbody.txt": b"cutbody", "tohttp.txt": b"tohttp"},
                         absent=["wrongsum.txt", "plainurl.txt", "sumcut.txt", "sumlong.txt",
                                 "sumnothex.txt"])

    def test_failed_unpack_keeps_every_old_file(self):
        self.s.install_client()
        old = {"a1.txt": b"old a1", "b1.txt": b"old b1", "a2.txt": b"old a2", "a3.txt": b"old a3",
               "b3.txt": b"old b3"}
        self.put_data(old)
        def broken_crc(items, name):
            return patch_item(zip_bytes(items), name, LOCAL_CRC, CENTRAL_CRC, 0x12345678)
        inner = broken_crc([("b3.txt", b"new b3" * 50), ("n3.txt", b"new n3")], "b3.txt")
        packages = [
            # (name, archive, its new files): each good item comes before the
            # one that fails the package, which lies over an installed file.
            ("crc", broken_crc([("a1.txt", b"new a1"), ("b1.txt", b"new b1" * 50), ("n1.txt", b"n1")],
                               "b1.txt"), ["n1.txt"]),
            ("device", zip_bytes([("a2.txt", b"new a2"), ("n2.txt", b"n2"), ("aux.txt", b"device")]),
             ["n2.txt", "aux.txt"]),
            ("nested", zip_bytes([("a3.txt", b"new a3"), ("inner.zip", inner)]), ["n3.txt"]),
        ]
        urls = [self.s.put_file("%s_%s.zip" % (name, md5_of(data)), data) for name, data, _ in packages]
        good = self.publish_zip("good", [("good.txt", b"good")])
        self.offer(urls + [good], last_version="2.1.0")
        run = self.start(painted=True)
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        self.assertEqual(set(self.s.manifest()), {"good"})
        self.assert_data(old, absent=[f for _, _, new in packages for f in new])
        self.assert_data_folder(sorted(old) + ["Kestrova.exe", "update.ini", "good.txt"])
        painted = run.painted()
        for url in urls:
            self.assertIn(self.failure_line(url), painted)

    def commit_waiting(self, run, md5):
        """Waits until the run's commit has begun (its journal written
        whole); checks the journal. Returns its file entries."""
        journal = self.s.data(WORK, "journal")
        deadline = time.time() + RUN_TIMEOUT
        text = ""
        while time.time() < deadline and run.proc.poll() is None:
            if os.path.exists(journal):
                with open(journal, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if text.splitlines()[-1:] == ["end"]:
                    break
            time.sleep(0.02)
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["kestrova-journal 2", "state\tpending"], "journal: %r" % text)
        self.assertEqual(lines[-1:], ["end"])
        entries = [line.split("\t") for line in lines[2:-1]]
        self.assertIn(["package", "core", md5], entries)
        files = {e[1].replace("\\", "/"): e[2] for e in entries if e[0] == "file"}
        self.assertEqual(files, {"a.txt": "1", "res/b.dat": "1", "c.txt": "1", "d.txt": "0"})
        return files

    def new_file_arrived(self, run, rel):
        """Waits until the commit has put the new `rel` in place."""
        deadline = time.time() + RUN_TIMEOUT
        while self.read_data(rel) != self.NEW[rel] and run.proc.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.read_data(rel), self.NEW[rel], "the commit did not get past %s" % rel)

    def box_or_end(self, run, timeout=RUN_TIMEOUT):
        """The first message box the run shows, or None when it ends
        without showing one."""
        deadline = time.time() + timeout
        while run.proc.poll() is None and time.time() < deadline:
            code, objs = self.s.ui("wait-box", CAPTION, 500)
            if code == 0:
                return objs[0]
        return None

    def run_log(self):
        """The support log's lines of the last run (from its start line)."""
        lines = support_log_lines(self.s.support_log())
        starts = [i for i, line in enumerate(lines) if line.event == "start"]
        return lines[starts[-1]:] if starts else lines

    @staticmethod
    def logged(lines, event, *keys):
        """The lines of `event`, each as {key: value} of these keys (a line
        may carry more fields)."""
        return [{k: line.fields.get(k) for k in keys} for line in lines if line.event == event]

    def test_locked_file_held_through_the_run_is_restored(self):
        file_name = self.upgrade()
        hold = self.hold("c.txt")
        run = self.start(painted=True)
        self.press(IDOK)
        self.commit_waiting(run, file_name[len("core_"):-len(".zip")])
        # a.txt comes before c.txt: it is replaced while c.txt is waited for.
        deadline = time.time() + RUN_TIMEOUT
        while self.read_data("a.txt") != self.NEW["a.txt"] and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.read_data("a.txt"), self.NEW["a.txt"], "the commit did not get past a.txt")
        self.finish(run)
        self.assert_client_started()
        self.assertTrue(hold.release())
        self.assertNotIn("core", self.s.manifest())
        self.assert_data(self.OLD, absent=["d.txt"])
        self.assert_data_folder(sorted(self.OLD) + ["Kestrova.exe"])
        painted = run.painted()
        waiting = [i for i, t in enumerate(painted) if MSG_WAITING in t]
        self.assertTrue(waiting, "the label never said it waits: %r" % painted)
        failure = painted.index("Download %s failure" % file_name)
        self.assertLess(waiting[0], failure)

    def test_lock_released_in_time_installs_in_the_same_run(self):
        file_name = self.upgrade()
        md5 = file_name[len("core_"):-len(".zip")]
        hold = self.hold("c.txt")
        run = self.start(painted=True)
        self.press(IDOK)
        self.commit_waiting(run, md5)
        time.sleep(3)  # the other program keeps the file a little longer
        self.assertTrue(hold.release())
        self.finish(run)
        self.assert_client_started()
        self.assertEqual(self.s.manifest(), {"core": md5})
        self.assert_data(self.NEW)
        self.assert_data_folder(sorted(self.NEW) + ["Kestrova.exe", "update.ini"])
        painted = run.painted()
        self.assertTrue([t for t in painted if MSG_WAITING in t], painted)
        self.assertNotIn("Download %s failure" % file_name, painted)

    def test_interrupted_install_is_finished_or_undone_at_the_next_start(self):
        """A journal left by a run that was killed during its commit: the
        next start, with the service down, rolls it back (pending) or forward
        (complete) before its first request."""
        new = dict(self.NEW, **{"fresh/e.txt": b"new e in a new folder"})
        old_md5 = md5_of(zip_bytes(list(self.OLD.items())))
        new_md5 = md5_of(zip_bytes(list(new.items())))
        # The commit's steps in its journal's order (names in order, a
        # folder's before its contents): an installed file is moved to the
        # backup, then the staged one into its place; a new folder is made.
        entries = [("a.txt", 1), ("c.txt", 1), ("d.txt", 0), ("fresh", None), ("fresh/e.txt", 0),
                   ("res/b.dat", 1)]
        steps = []
        for rel, had_old in entries:
            steps += [("mkdir", rel)] if had_old is None else [("save", rel)] * had_old + [("put", rel)]
        cases = [
            # (journal state, steps done when the run was killed, files after)
            ("pending", 1, self.OLD),           # a.txt moved away, its new one not in
            ("pending", 5, self.OLD),           # up to d.txt, which had no old version
            ("pending", 8, self.OLD),           # res/b.dat moved away, a new folder made
            ("pending", len(steps), self.OLD),  # all moved, not yet marked complete
            ("complete", len(steps), new),
        ]
        for state, done, after in cases:
            with self.subTest(state=state, steps=done):
                self.s.reset_data()
                self.s.install_client()
                os.makedirs(self.s.data("res"))  # the installed folders stay through a commit
                in_place, backup, stage = dict(self.OLD), {}, dict(new)
                for op, rel in steps[:done]:
                    if op == "mkdir":
                        os.makedirs(self.s.data(rel))
                    elif op == "save":
                        backup[rel] = in_place.pop(rel)
                    else:
                        in_place[rel] = stage.pop(rel)
                self.put_data(in_place)
                self.put_data({WORK + "/backup/" + rel: data for rel, data in backup.items()})
                self.put_data({WORK + "/stage/" + rel: data for rel, data in stage.items()})
                os.makedirs(self.s.data(WORK, "stage"), exist_ok=True)
                lines = ["kestrova-journal 1", "state\t" + state, "package\tcore\t" + new_md5,
                         "backup\tbackup"]
                lines += ["dir\t" + rel if had_old is None else
                          "file\t%s\t%d" % (rel.replace("/", "\\"), had_old) for rel, had_old in entries]
                self.put_data({WORK + "/journal": "".join(line + "\n" for line in lines + ["end"]).encode(),
                               "update.ini": b"[core]\r\nMD5=" + old_md5.encode() + b"\r\n",
                               # An earlier version's download.
                               "temp.zip": b"PK\x03\x04 old"})
                self.s.clear_requests()
                self.s.clear_launch()
                # Down: the time request waits, then its connection drops.
                self.s.scenario({"ts": {"delay": 2, "drop": True}, "update": {"drop": True}})
                run = self.start()
                try:
                    deadline = time.time() + RUN_TIMEOUT
                    while "/client_api/v1/ts" not in self.service_requests() and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertIn("/client_api/v1/ts", self.service_requests())
                    # Done before the first request.
                    self.assert_data(after, absent=sorted(set(new) - set(after)))
                    self.assertFalse(os.path.exists(self.s.data(WORK, "journal")))
                    self.assertEqual(self.box()["text"], MSG_TIMEOUT)
                    self.press(IDOK)
                    self.finish(run)
                finally:
                    run.kill()  # a box left open would hold the mutex for the next case
                self.assert_client_started()
                self.assertEqual(self.s.manifest(), {"core": new_md5 if after is new else old_md5})
                self.assert_data_folder(sorted(after) + ["Kestrova.exe", "update.ini"])

    def test_recovery_that_cannot_finish_starts_no_client_until_it_can(self):
        """A journal whose undoing meets a file another program holds: the
        run waits for it, then says the update could not be finished, asks
        the service nothing and starts no client on a mix of old and new
        files. The next start, with the file free, undoes it and starts the
        client."""
        old_md5 = md5_of(zip_bytes(list(self.OLD.items())))
        new_md5 = md5_of(zip_bytes(list(self.NEW.items())))
        self.s.install_client()
        # Killed after the new a.txt went in; the rest still staged.
        self.put_data(dict(self.OLD, **{"a.txt": self.NEW["a.txt"]}))
        self.put_data({WORK + "/backup/a.txt": self.OLD["a.txt"]})
        self.put_data({WORK + "/stage/" + rel: data for rel, data in self.NEW.items() if rel != "a.txt"})
        lines = ["kestrova-journal 1", "state\tpending", "package\tcore\t" + new_md5, "backup\tbackup",
                 "file\ta.txt\t1", "file\tc.txt\t1", "file\td.txt\t0", "file\tres\\b.dat\t1", "end"]
        self.put_data({WORK + "/journal": "".join(line + "\n" for line in lines).encode(),
                       "update.ini": b"[core]\r\nMD5=" + old_md5.encode() + b"\r\n"})
        hold = self.hold("a.txt")
        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        try:
            self.assertEqual(self.box()["text"], MSG_NOT_FINISHED)
            self.press(IDOK)
            self.finish(run)
        finally:
            run.kill()
        self.assert_client_not_started()
        self.assertEqual(self.service_requests(), [])
        self.assertTrue(os.path.exists(self.s.data(WORK, "journal")), "the journal went")
        self.assertTrue(hold.release())
        self.assertEqual(self.read_data("a.txt"), self.NEW["a.txt"])

        self.s.scenario({"ts": {"drop": True}, "update": {"drop": True}})
        run = self.start()
        try:
            self.assertEqual(self.box()["text"], MSG_TIMEOUT)
            self.press(IDOK)
            self.finish(run)
        finally:
            run.kill()
        self.assert_client_started()
        self.assert_data(self.OLD, absent=["d.txt"])
        self.assertEqual(self.s.manifest(), {"core": old_md5})
        self.assert_data_folder(sorted(self.OLD) + ["Kestrova.exe", "update.ini"])

    def test_undo_that_cannot_finish_starts_no_client_and_installs_nothing_more(self):
        """The commit gives up on a target held through the run and is
        undone; a new file it put in place was opened, sharing nothing, by
        another program (a scanner) as soon as it arrived, so the undo
        cannot finish either. The run installs nothing more (the next
        package is not even asked for), tries the recovery once more before
        it would start the client, then says the update could not be
        finished and starts no client on old and new files. The next start,
        the files free, undoes the install and offers the package again."""
        file_name = self.upgrade()
        md5 = file_name[len("core_"):-len(".zip")]
        extra = self.publish_zip("extra", [("extra.txt", b"extra")])
        self.offer([self.s.url(file_name), extra], last_version="2.1.0")
        held = self.hold("c.txt")
        run = self.start()
        self.press(IDOK)
        self.commit_waiting(run, md5)
        self.new_file_arrived(run, "a.txt")  # before c.txt: in place while c.txt is waited for
        scanner = self.hold("a.txt")
        # The commit's wait, the undo's and the recovery's: 10 s each.
        box = self.box_or_end(run, RUN_TIMEOUT + 30)
        if box is not None:
            self.assertEqual(self.s.ui("press-in", box["hwnd"], IDOK, BOX_WAIT_MS)[0], 0)
        self.finish(run)
        log = self.run_log()
        with self.subTest(promise="no client on old and new files"):
            self.assertEqual(self.logged(log, "client", "started", "reason"),
                             [{"started": "no", "reason": "recovery unfinished"}],
                             "a.txt is new, c.txt old: %r" % log)
            self.assertEqual(box and box["text"], MSG_NOT_FINISHED)
            self.assertEqual(self.logged(log, "recovery", "result"), [{"result": "unfinished"}])
            self.assert_client_not_started()
        with self.subTest(promise="no install after one left unfinished"):
            extra_file = extra.rsplit("/", 1)[1]
            self.assertNotIn("/update/" + extra_file, self.package_requests())
            stopped = [line for line in self.logged(log, "download", "result", "reason")
                       if line["result"] == "stopped"]
            self.assertEqual(stopped, [{"result": "stopped", "reason": "an install is unfinished"}])
        self.assertTrue(os.path.exists(self.s.data(WORK, "journal")), "the journal went")
        self.assertEqual(self.read_data("a.txt"), self.NEW["a.txt"])
        self.assertTrue(scanner.release())
        self.assertTrue(held.release())

        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        try:
            box = self.box()
            self.assertIn("Upgrade?", box["text"])  # the package is offered again
            self.press(IDCANCEL)
            self.finish(run)
        finally:
            run.kill()
        self.assertEqual(self.logged(self.run_log(), "recovery", "result"), [{"result": "undone"}])
        self.assert_data(self.OLD, absent=["d.txt", "extra.txt"])
        self.assertEqual(self.s.manifest(), {})
        self.assert_data_folder(sorted(self.OLD) + ["Kestrova.exe"])

    def test_undo_after_the_window_closed_still_waits_for_a_file_in_use(self):
        """The user closes the progress window while the commit waits for a
        held target: the commit stops waiting and is undone, but the undo
        itself is not cut short by the close. A new file that a scanner
        holds for a moment after it arrived is waited for, and the client
        starts on the old files, nothing left to recover."""
        file_name = self.upgrade()
        held = self.hold("c.txt")
        run = self.start()
        self.press(IDOK)
        self.commit_waiting(run, file_name[len("core_"):-len(".zip")])
        self.new_file_arrived(run, "a.txt")
        scanner = self.hold("a.txt")
        self.assertEqual(self.s.ui("alt-f4", "DownLoadWnd", 5000)[0], 0)
        # The scanner is done with the file a few seconds after it arrived:
        # long after the close has reached the commit, well within the
        # undo's own wait.
        time.sleep(2.0)
        self.assertTrue(scanner.release())
        self.finish(run)
        self.assertTrue(held.release())
        self.assert_client_started()
        log = self.run_log()
        self.assertIn({"result": "cancelled"}, self.logged(log, "download", "result"),
                      "the close came too late: %r" % log)
        self.assertEqual(self.read_data("a.txt"), self.OLD["a.txt"],
                         "the undo gave up on a.txt at the close: the client was started on old and new files")
        self.assertFalse(os.path.exists(self.s.data(WORK, "journal")), "a journal is left")
        self.assert_data(self.OLD, absent=["d.txt"])
        self.assertEqual(self.s.manifest(), {})
        self.assert_data_folder(sorted(self.OLD) + ["Kestrova.exe"])

    def test_data_folder_that_takes_no_lock_gets_no_install(self):
        """The lock file of the data folder cannot be made at all (this is
        not another updater holding it): no recovery, nothing downloaded or
        installed, and the client is started, since no journal can be
        there."""
        cases = [
            # (what stands in the way, the support log can be written)
            # A link to nowhere where the lock file would be made.
            ("a dangling link at the lock's name", True),
            # The work folder itself is a plain file: no lock, and no log either.
            ("a file at the work folder's name", False),
        ]
        for fixture, logs in cases:
            with self.subTest(fixture=fixture):
                self.s.reset_data()
                self.upgrade()
                if logs:
                    os.makedirs(self.s.work())
                    os.symlink(os.path.join("missing", "install.lock"), self.s.work("install.lock"))
                else:
                    self.put_data({WORK: b"not a folder"})
                self.s.clear_requests()
                self.s.clear_launch()
                run = self.start()
                try:
                    # Whether it asks or not, a user who is asked says OK.
                    box = self.box_or_end(run)
                    while box is not None:
                        self.assertEqual(self.s.ui("press-in", box["hwnd"], IDOK, BOX_WAIT_MS)[0], 0)
                        box = self.box_or_end(run)
                    self.finish(run)
                finally:
                    run.kill()
                # First: the client has written its records (the next case
                # empties the data folder).
                self.assert_client_started()
                self.assertEqual(self.package_requests(), [], "a package was downloaded without the lock")
                self.assert_data(self.OLD, absent=["d.txt"])
                self.assertEqual(self.s.manifest(), {})
                if logs:
                    log = self.run_log()
                    self.assertEqual(self.logged(log, "lock", "result"), [{"result": "unavailable"}], log)
                    self.assertEqual(self.logged(log, "recovery") + self.logged(log, "install"), [], log)
                    self.assertEqual(self.logged(log, "client", "started"), [{"started": "yes"}])
                    self.assertTrue(os.path.islink(self.s.work("install.lock")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
