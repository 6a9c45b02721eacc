"""Downloads that break and go on where they stopped, the query that is sent
once, and the updater's support log: whole update runs of the real
autoupdate.exe under Wine against the local update service, whose package
answers are cut, held, refused or changed per file (tools/update_service.py,
"packages") and which logs the bytes each answer sent.

A download goes into autoupdate.work\\<name>_<md5>.part, with
<name>_<md5>.part.info beside it (the validators and the length); a later
try asks for the rest with Range and If-Range.

Environment as for test_update_run. KESTROVA_RESUME_MIB (default 2) sets the
size of the package whose cut transfers are measured: with 32 the bytes on
the wire for a 32 MiB package cut at a quarter, a half and three quarters
are printed.
"""

import hashlib
import os
import re
import sys
import time
import unittest

from test_update_run import (BUILD_DIR, BOX_WAIT_MS, CLIENT_VERSION, IDOK, MSG_NOT_INSTALLED, MSG_TIMEOUT, RUN_TIMEOUT,
                             SOURCE_DIR, UpdateRunCase, zip_bytes)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import update_service  # noqa: E402
from updater_session import support_log_lines  # noqa: E402

MIB = 1 << 20
FIGURE_MIB = float(os.environ.get("KESTROVA_RESUME_MIB") or 2)
# Body bytes on the wire for a package cut once and resumed, at most.
WIRE_LIMIT = 1.05
SLOW = "i686" in os.path.basename(os.path.normpath(BUILD_DIR))
# Closing the progress window ends the transfer within about a second; the
# bound leaves room for a busy machine and emulation, and stays far below
# the minute after which a stalled transfer fails by itself.
CANCEL_BOUND_S = 15 if SLOW else 5
# The updater's progress label: "... No.1(1.20M/2.00M)".
PROGRESS = re.compile(r"\((\d+\.\d\d)M/(\d+\.\d\d)M\)")
# Credentials of the test service (tests/service-env.sh).
APPKEY, SECRET = "test-appkey-01", "test-secret-01"
LOG_BOUND = 256 * 1024


class Package:
    """A package of `size` random bytes, put on the service."""

    def __init__(self, case, name, size):
        self.content = os.urandom(size)
        self.item = name + ".bin"
        self.data = zip_bytes([(self.item, self.content)])
        self.name = name
        self.md5 = hashlib.md5(self.data).hexdigest()
        self.file = "%s_%s.zip" % (name, self.md5)
        self.url = case.s.put_file(self.file, self.data)
        self.size = len(self.data)
        self.part = case.s.work(self.file[:-len(".zip")] + ".part")
        self.info = self.part + ".info"

    def served(self, session):
        """The service's copy, as its package answers describe it."""
        return update_service.PackageFile(os.path.join(session.files_dir, self.file))


class ResumeCase(UpdateRunCase):
    # -- helpers -----------------------------------------------------------
    def fresh(self):
        self.s.reset_data()
        self.s.clear_requests()
        self.s.clear_launch()

    def offer_upgrade(self, packages, **knobs):
        """An installed client offered these packages; knobs: the service's
        "packages" settings."""
        self.s.install_client()
        self.s.scenario({"update": {"ask_type": "2", "last_version": "2.1.0",
                                    "sections": [p.url for p in packages]},
                         "packages": knobs})

    def upgrade_run(self, painted=False):
        run = self.start(painted=painted)
        self.press(IDOK)
        self.finish(run)
        return run

    def wait_for(self, condition, what, timeout=RUN_TIMEOUT):
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                self.fail("waited %d s in vain: %s" % (timeout, what))
            time.sleep(0.05)

    @staticmethod
    def size_of(path):
        try:
            return os.path.getsize(path)
        except FileNotFoundError:
            return -1

    @staticmethod
    def read_info(package):
        """The .part.info lines as a dict; {} when there is none."""
        try:
            with open(package.info, "rb") as f:
                lines = f.read().decode("utf-8").splitlines()
        except FileNotFoundError:
            return {}
        return dict(line.split("\t", 1) for line in lines if "\t" in line)

    def partials(self):
        """What the updater's folder holds of partial downloads."""
        try:
            return sorted(n for n in os.listdir(self.s.work()) if ".part" in n)
        except FileNotFoundError:
            return []

    def answers(self, package):
        """(status, Range asked, If-Range given, body bytes sent) of each
        answer the service gave for the package."""
        return [(t["status"], t["range"], t["if_range"], t["sent"]) for t in self.s.transfers(package.file)]

    def assert_installed(self, *packages):
        manifest = self.s.manifest()
        for p in packages:
            self.assertEqual(manifest.get(p.name), p.md5, "%s is not recorded" % p.name)
            with open(self.s.data(p.item), "rb") as f:
                self.assertTrue(f.read() == p.content, "%s is not as packed" % p.item)


class ResumeRunTest(ResumeCase):
    """A download that breaks goes on where it stopped: at once in the same
    run, or in the next run from the partial file left behind."""

    def test_cut_transfer_resumes_in_the_same_run(self):
        size = int(FIGURE_MIB * MIB)
        figures = []
        for fraction in (0.25, 0.5, 0.6, 0.75):
            with self.subTest(cut=fraction):
                self.fresh()
                p = Package(self, "cut%d" % int(fraction * 100), size)
                kept = int(p.size * fraction)
                self.offer_upgrade([p], cut={p.file: {"fraction": fraction}})
                self.upgrade_run()
                self.assert_installed(p)
                self.assert_client_started()
                etag = p.served(self.s).etag
                self.assertEqual(self.answers(p), [(200, None, None, kept),
                                                   (206, "bytes=%d-" % kept, etag, p.size - kept)])
                wire = self.s.wire_bytes(p.file)
                figures.append("[figure] %.1f MiB package cut at %d %%: %d bytes on the wire, %.3f x the "
                               "package" % (p.size / MIB, fraction * 100, wire, wire / p.size))
                self.assertLessEqual(wire, WIRE_LIMIT * p.size)
                self.assertEqual(self.partials(), [])
        print("\n".join(figures))

    def test_killed_download_resumes_from_its_partial_in_the_next_run(self):
        p = Package(self, "big", 2 * MIB)
        kept = int(p.size * 0.6)
        self.offer_upgrade([p], cut={p.file: {"fraction": 0.6, "how": "stall"}})
        run = self.start()
        self.press(IDOK)
        self.wait_for(lambda: self.size_of(p.part) == kept, "a partial of %d bytes" % kept)
        self.wait_for(lambda: self.read_info(p).get("length") == str(p.size), "the partial's info")
        run.kill()  # this updater only, by its process id
        served = p.served(self.s)
        # The held transfer is logged once the killed client has left it.
        self.assertEqual(self.answers(p), [(200, None, None, kept)])
        self.assertEqual(self.size_of(p.part), kept)
        info = self.read_info(p)
        self.assertEqual((info.get("etag"), info.get("last-modified")), (served.etag, served.last_modified))
        self.assertNotIn(p.name, self.s.manifest())

        self.s.clear_requests()
        self.s.clear_launch()
        self.offer_upgrade([p])
        run = self.upgrade_run(painted=True)
        self.assert_installed(p)
        self.assert_client_started()
        self.assertEqual(self.answers(p), [(206, "bytes=%d-" % kept, served.etag, p.size - kept)])
        self.assertEqual(self.partials(), [])
        # The bar goes on from the partial: the first position shown is
        # the bytes already there, of the whole package.
        shown = [m.groups() for m in map(PROGRESS.search, run.painted()) if m]
        self.assertTrue(shown, "no progress was drawn")
        self.assertEqual(shown[0][1], "%.2f" % (p.size / MIB))
        self.assertGreaterEqual(float(shown[0][0]), float("%.2f" % (kept / MIB)), shown[:3])

    def test_resume_answered_with_the_whole_file_or_refused(self):
        cases = [
            # (the file's knob, answers: (status, part asked for))
            ({"ranges": "ignore"}, [(200, False), (200, True)]),      # a server without ranges
            ({"changes": True}, [(200, False), (200, True)]),         # the file changed: If-Range fails
            ({"ranges": "refuse"}, [(200, False), (416, True), (200, False)]),
        ]
        for knob, expected in cases:
            with self.subTest(knob=knob):
                self.fresh()
                p = Package(self, "whole", 512 * 1024)
                kept = int(p.size * 0.6)
                knobs = {"cut": {p.file: {"fraction": 0.6}}}
                knobs.update({key: {p.file: value} for key, value in knob.items()})
                self.offer_upgrade([p], **knobs)
                self.upgrade_run()
                # Installed from the whole file, nothing appended to the
                # partial (that would fail the check and cost one more fetch).
                self.assert_installed(p)
                self.assert_client_started()
                answers = self.s.transfers(p.file)
                self.assertEqual([(a["status"], a["range"] is not None) for a in answers], expected)
                self.assertEqual(answers[1]["range"], "bytes=%d-" % kept)
                self.assertEqual(answers[1]["if_range"], answers[0]["etag"])
                self.assertEqual(self.s.wire_bytes(p.file), kept + p.size)
                self.assertEqual(self.partials(), [])

    def test_partials_of_packages_no_longer_offered_are_deleted(self):
        self.s.install_client()
        p = Package(self, "current", 300 * 1024)
        kept = 100000
        served = p.served(self.s)
        former = self.s.work("former_%s.part" % ("5" * 32))
        os.makedirs(self.s.work(), exist_ok=True)
        for path, data, info in ((p.part, p.data[:kept], (served.etag, served.last_modified, p.size)),
                                 (former, b"x" * 5000, ('"a1-2"', "Mon, 01 Jan 2024 00:00:00 GMT", 9000))):
            with open(path, "wb") as f:
                f.write(data)
            with open(path + ".info", "wb") as f:
                f.write(b"etag\t%s\nlast-modified\t%s\nlength\t%d\n" % (
                    info[0].encode(), info[1].encode(), info[2]))
        self.offer_upgrade([p])
        self.upgrade_run()
        self.assert_installed(p)
        self.assert_client_started()
        self.assertEqual(self.partials(), [])
        # The partial of the package offered was taken up where it ended.
        self.assertEqual(self.answers(p), [(206, "bytes=%d-" % kept, served.etag, p.size - kept)])

    def test_an_error_answer_leaves_no_partial(self):
        # A missing package's 404 page is not a part of the package: nothing
        # of it may wait in the updater's folder to be continued.
        good = Package(self, "good", 64 * 1024)
        missing = self.s.url("gone_%s.zip" % ("0" * 32))
        self.s.install_client()
        self.s.scenario({"update": {"ask_type": "2", "last_version": "2.1.0", "sections": [missing, good.url]}})
        self.upgrade_run()
        self.assert_installed(good)
        self.assert_client_started()
        self.assertEqual(self.partials(), [])

    def test_closing_the_progress_window_cancels_the_download(self):
        one = Package(self, "one", 1 * MIB)
        two = Package(self, "two", 64 * 1024)
        kept = int(one.size * 0.6)
        self.offer_upgrade([one, two], cut={one.file: {"fraction": 0.6, "how": "stall"}})
        run = self.start()
        self.press(IDOK)
        self.wait_for(lambda: self.size_of(one.part) == kept, "a partial of %d bytes" % kept)
        # Timed from the moment the helper has closed the window: its own start
        # (a Wine process, seconds on a busy machine) is not the updater's.
        self.assertEqual(self.s.ui("alt-f4", "DownLoadWnd", 5000)[0], 0)
        closed = time.time()
        self.finish(run)
        # The service logs the held transfer when the client has left it.
        left = self.s.transfers(one.file)[0]["time"] - closed
        print("[figure] the transfer ended %.2f s and the run %.2f s after the window was closed"
              % (left, time.time() - closed))
        self.assertLess(left, CANCEL_BOUND_S)
        self.assert_client_started()
        self.assertEqual(self.s.manifest(), {})
        self.assertEqual(self.package_requests(), ["/update/" + one.file], "the download went on")
        self.assertEqual(self.size_of(one.part), kept)
        self.assertEqual(self.read_info(one).get("length"), str(one.size))

        self.s.clear_requests()
        self.s.clear_launch()
        self.offer_upgrade([one, two])
        self.upgrade_run()
        self.assert_installed(one, two)
        self.assert_client_started()
        self.assertEqual(self.answers(one)[0][:2], (206, "bytes=%d-" % kept))
        self.assertEqual(self.partials(), [])


class QuerySentOnceTest(ResumeCase):
    """The signed query is never sent a second time once it was written."""

    def test_query_broken_after_it_was_sent_is_not_sent_again(self):
        for how in ("reset", "drop"):  # a TCP reset, a close with no answer
            with self.subTest(how=how):
                self.fresh()
                self.s.install_client()
                self.s.scenario({"update": {how: True}})
                run = self.start()
                self.assertEqual(self.box()["text"], MSG_TIMEOUT)
                self.press(IDOK)
                self.finish(run)
                self.assert_client_started()
                self.assertEqual(self.service_requests(), ["/client_api/v1/ts", "/client_api/v1/update"])


class SupportLogTest(ResumeCase):
    """autoupdate.work\\autoupdate.log: one line per event, UTF-8, bounded,
    never a secret."""

    def lines(self):
        return support_log_lines(self.s.support_log())

    def test_a_run_logs_its_steps_and_none_of_its_secrets(self):
        p = Package(self, "logged", 256 * 1024)
        kept = int(p.size * 0.6)
        self.offer_upgrade([p], cut={p.file: {"fraction": 0.6}})
        started = time.time()
        self.upgrade_run()
        self.assert_installed(p)
        self.assert_client_started()
        text = self.s.support_log()
        lines = support_log_lines(text)
        for line in lines:  # local time, to the millisecond
            self.assertTrue(started - 60 <= line.time <= time.time() + 60, line)
        def fields(event, **keys):
            return [{k: line.fields.get(k) for k in keys} for line in lines if line.event == event]
        self.assertEqual(fields("resume", package=1, offset=1), [{"package": p.file, "offset": str(kept)}])
        self.assertEqual(fields("verify", package=1, result=1), [{"package": p.file, "result": "ok"}])
        self.assertEqual(fields("install", package=1, result=1), [{"package": p.file, "result": "installed"}])
        self.assertEqual(fields("client", started=1), [{"started": "yes"}])
        # What was offered and what the user answered.
        self.assertEqual(fields("offer", state=1, count=1, pending=1, packages=1),
                         [{"state": "4", "count": "1", "pending": "1", "packages": p.file}])
        self.assertEqual(fields("answer", result=1), [{"result": "ok"}])
        self.assertEqual(fields("request", method=1, path=1, status=1), [
            {"method": "GET", "path": "/client_api/v1/ts", "status": "200"},
            {"method": "POST", "path": "/client_api/v1/update", "status": "200"},
            {"method": "GET", "path": "/update/" + p.file, "status": "200"},
            {"method": "GET", "path": "/update/" + p.file, "status": "206"}])

        query = [r for r in self.s.requests() if r["path"] == "/client_api/v1/update"][0]
        sign = dict(query["form"])["sign"]
        with open(self.s.data("launch.txt"), "rb") as f:
            sealed = f.read().decode("latin-1").strip()
        plain = self.s.launch_plain()
        secrets = {"the application key": APPKEY, "the secret": SECRET, "the signature": sign,
                   "the launch argument": sealed, "the launch text": plain}
        for what, value in secrets.items():
            self.assertTrue(len(value) >= 8, what)
            self.assertNotIn(value.lower(), text.lower(), "the log holds %s" % what)
        self.assertEqual(fields("start", client=1, codepage=1), [{"client": CLIENT_VERSION, "codepage": "1252"}])

    def test_nothing_offered_and_a_client_that_cannot_be_started_are_told(self):
        # No client in the data folder: the start call fails, the trader is
        # told (not left with a splash that vanishes), and the log says so.
        self.s.scenario({"update": {"ask_type": "0", "sections": ""}})
        run = self.start()
        self.assertEqual(self.box()["text"], MSG_NOT_INSTALLED)
        self.press(IDOK)
        self.finish(run)
        def fields(event, **keys):
            return [{k: line.fields.get(k) for k in keys} for line in self.lines() if line.event == event]
        self.assertEqual(fields("offer", count=1, packages=1), [{"count": "0", "packages": "none"}])
        self.assertEqual(fields("answer", result=1), [])
        self.assertEqual(fields("client", started=1, reason=1, error=1),
                         [{"started": "no", "reason": "start failed", "error": "2"}])

    def test_log_keeps_one_older_file_of_bounded_size(self):
        os.makedirs(self.s.work(), exist_ok=True)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S.000", time.localtime(time.time() - 86400))
        with open(self.s.work("autoupdate.log.1"), "wb") as f:
            f.write(("%s start marker=oldest\r\n" % stamp).encode())
        # A full log: just over the bound, so the run's first line goes to a new one.
        line = ("%s request marker=older pad=%s\r\n" % (stamp, "x" * 200)).encode()
        with open(self.s.work("autoupdate.log"), "wb") as f:
            f.write(line * (LOG_BOUND // len(line) + 4))
        self.s.install_client()
        self.s.scenario({"update": {"ask_type": "0"}})
        run = self.start()
        self.assert_no_box(run)
        self.assert_client_started()
        self.assertFalse(os.path.exists(self.s.work("autoupdate.log.2")))
        self.assertLessEqual(os.path.getsize(self.s.work("autoupdate.log")), 64 * 1024)
        self.assertLessEqual(os.path.getsize(self.s.work("autoupdate.log.1")), LOG_BOUND + 8 * 1024)
        lines = self.lines()
        markers = [line.fields.get("marker") for line in lines]
        self.assertNotIn("oldest", markers, "two older files kept")
        self.assertIn("older", markers, "the full log was not kept as the older file")
        with open(self.s.work("autoupdate.log"), "rb") as f:
            this_run = [line.event for line in support_log_lines(f.read().decode("utf-8"))]
        self.assertEqual((this_run[:1], this_run.count("client")), (["start"], 1), this_run)

    def test_a_locked_file_is_named_with_its_holder(self):
        self.s.install_client()
        old = {"a.txt": b"old a", "c.txt": b"old c"}
        for rel, data in old.items():
            with open(self.s.data(rel), "wb") as f:
                f.write(data)
        url = self.publish_zip("core", [("a.txt", b"new a"), ("c.txt", b"new c")])
        self.offer([url], last_version="2.1.0")
        hold = self.hold("c.txt")
        run = self.start()
        self.press(IDOK)
        self.finish(run)
        self.assertTrue(hold.release())
        self.assertNotIn("core", self.s.manifest())
        blocked = [line.fields for line in self.lines() if line.event == "blocked"]
        self.assertEqual(len(blocked), 1, self.s.support_log())
        self.assertTrue(blocked[0].get("file", "").lower().endswith("c.txt"), blocked)
        # The holder, when Windows names it, is the program that holds it.
        holder = blocked[0].get("holder", "")
        self.assertTrue(holder == "unknown" or holder.lower().endswith("uiauto.exe"), blocked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
