"""The client's first start after an upgrade, watched by the real
autoupdate.exe under Wine: a release whose client dies at once with a crash
code (or cannot be started at all) is put back and held, the earlier
version is started again, and the vendor's next build of the package ends
the hold. The stand-in client misbehaves on the files a package brings
beside it (exit-code.txt, stay.txt: tools/testclient)."""

import os
import time
import unittest

from test_update_run import (CLIENT_VERSION, IDOK, MSG_NOT_FINISHED, MSG_ROLLED_BACK, RUN_TIMEOUT, WORK,
                             UpdateRunCase, md5_of, zip_bytes)
from updater_session import support_log_lines

OLD = {"a.txt": b"old a"}
OLD_ARCHIVE = zip_bytes(sorted(OLD.items()))
FIXED = {"a.txt": b"new a", "b.txt": b"new b"}
NEW_VERSION = "2.1.0"


class ClientWatchRunTest(UpdateRunCase):
    def setUp(self):
        super().setUp()
        # An installed release: its files, its record and the archive the
        # next delta would start from.
        self.s.install_client()
        self.put_data(dict(OLD, **{"update.ini": b"[core]\r\nMD5=" + md5_of(OLD_ARCHIVE).encode() + b"\r\n",
                                   WORK + "/base/core.zip": OLD_ARCHIVE}))

    def events(self, event, *keys):
        return [tuple(line.fields.get(k) for k in keys)
                for line in support_log_lines(self.s.support_log()) if line.event == event]

    def upgrade(self, items):
        """Offers the package "core" of these items, starts a run and answers
        its question OK; the run and the package's MD5."""
        data = zip_bytes(sorted(items.items()))
        self.offer([self.s.put_file("core_%s.zip" % md5_of(data), data)], last_version=NEW_VERSION)
        run = self.start()
        self.assertIn("Upgrade?", self.box()["text"])
        self.press(IDOK)
        return run, md5_of(data)

    def assert_old_release(self):
        self.assert_data(dict(OLD, **{"Kestrova.exe": self.client_bytes}),
                         absent=["b.txt", "exit-code.txt", "stay.txt"])
        self.assertEqual(self.s.manifest(), {"core": md5_of(OLD_ARCHIVE)})
        self.assertEqual(self.read_data(WORK + "/base/core.zip"), OLD_ARCHIVE)
        self.assertFalse(os.path.exists(self.s.work("watch")), "the watch's backups were left")

    def test_a_release_whose_client_cannot_start_is_rolled_back_and_held(self):
        rolled_back = MSG_ROLLED_BACK % (NEW_VERSION, CLIENT_VERSION)
        for how, items, watch in [
            ("ends at once with a missing DLL's code", dict(FIXED, **{"exit-code.txt": b"C0000135"}),
             ("failed", "no", "0xC0000135", None)),
            ("an exe that cannot be started", dict(FIXED, **{"Kestrova.exe": b"MZ not a program"}),
             ("failed", None, None, "start failed")),
        ]:
            with self.subTest(how):
                self.s.reset_data()
                self.setUp()
                run, md5 = self.upgrade(items)
                self.assertEqual(self.box()["text"], rolled_back)
                self.press(IDOK)
                self.finish(run)
                self.assert_old_release()
                self.assertEqual(self.events("watch", "result", "running", "code", "reason"), [watch])
                self.assertEqual(self.events("rollback", "result", "packages", "held", "from", "to"),
                                 [("done", "core", "core", NEW_VERSION, CLIENT_VERSION)])
                # Started twice: the new client, then the old one once more.
                self.assertEqual(self.events("client", "started").count(("yes",)), 1 if watch[3] else 2)
                self.assert_client_started()

        # The same package offered again is not offered: nothing is loaded
        # or asked, the client starts.
        self.s.clear_requests()
        self.s.clear_launch()
        run = self.start()
        self.assert_no_box(run)
        self.assert_client_started()
        self.assertEqual(self.package_requests(), [])
        self.assertEqual(self.events("held", "package", "md5")[-1:], [("core", md5)])
        self.assert_old_release()

        # The vendor's fix, another build of the package, installs and ends
        # the hold; its client passes the watch.
        run, fixed_md5 = self.upgrade(FIXED)
        self.finish(run)
        self.assert_data(dict(FIXED, **{"Kestrova.exe": self.client_bytes}))
        self.assertEqual(self.s.manifest(), {"core": fixed_md5})
        self.assertEqual(self.events("held", "package", "result")[-1:], [("core", "ended")])
        self.assertEqual(self.events("watch", "result", "running", "code")[-1:], [("passed", "no", "0x00000000")])
        self.assertFalse(os.path.exists(self.s.work("watch")))

    def test_updater_ended_during_the_watch_keeps_the_new_release(self):
        run, md5 = self.upgrade(dict(FIXED, **{"stay.txt": b"4"}))
        self.assertIsNotNone(self.s.launch_plain(wait=RUN_TIMEOUT), "the client was not started")
        self.assertIsNone(run.wait(1), "the run did not watch the client")
        self.assertTrue(os.path.isdir(self.s.work("watch")), "no backups kept while watched")
        run.kill()
        time.sleep(4)  # the client ends on its own
        self.s.clear_launch()
        self.s.scenario({"update": {"ask_type": "0", "sections": ""}})
        run = self.start()
        self.assert_no_box(run)
        self.assert_client_started()
        self.assert_data(dict(FIXED, **{"Kestrova.exe": self.client_bytes}))
        self.assertEqual(self.s.manifest(), {"core": md5})
        self.assertEqual(self.events("watch", "result", "reason")[-1:], [("passed", "not watched to the end")])
        self.assertFalse(os.path.exists(self.s.work("watch")))
        time.sleep(4)  # the client this start started ends too: the next test finds none running

    def test_a_rollback_that_meets_a_held_file_starts_no_client_until_it_is_finished(self):
        # The client lives a while before it crashes (within the watch's 20 s):
        # long enough for another program to take a file the rollback must
        # put back, on a machine busy with other tests too.
        run, md5 = self.upgrade(dict(FIXED, **{"stay.txt": b"12", "exit-code.txt": b"C0000005"}))
        self.assertIsNotNone(self.s.launch_plain(wait=RUN_TIMEOUT), "the client was not started")
        hold = self.hold("a.txt")
        self.assertEqual(self.box()["text"], MSG_NOT_FINISHED)
        self.press(IDOK)
        self.finish(run)
        self.assertEqual(self.events("rollback", "result")[-1:], [("unfinished",)])
        self.assertEqual(self.events("client", "started", "reason")[-1:], [("no", "rollback unfinished")])
        self.assertTrue(hold.release())

        # The next start finishes the rollback first; the package stays held.
        self.s.clear_launch()
        self.s.clear_requests()
        run = self.start()
        self.assert_no_box(run)
        self.assert_client_started()
        self.assert_old_release()
        self.assertEqual(self.events("rollback", "result", "reason")[-1:], [("done", "finished at this start")])
        self.assertEqual(self.package_requests(), [])


if __name__ == "__main__":
    unittest.main()
