"""Update runs of the updater that pins release keys (autoupdate_signed.exe,
the test keys of tests/fixtures/release-keys): a package is installed only
when the statement beside it (<url>.sig) is signed by a pinned key and
vouches for exactly the bytes that arrived, and never to go back below
the highest release installed in the data folder. Every refusal leaves the
package's files, its update.ini record and the release numbers as they
were; the run goes on and the client starts.

Environment (set by CTest): KESTROVA_BUILD_DIR, KESTROVA_TEST_ENV_DIR, and
the Wine session's WINEPREFIX and DISPLAY.
"""

import hashlib
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_update_run import IDOK, UpdateRunCase, zip_bytes  # noqa: E402
from updater_session import support_log_lines  # noqa: E402
import release_signing  # noqa: E402  (tools/, on the path through test_update_run)

KEYS = os.path.join(os.path.dirname(HERE), "fixtures", "release-keys")
IN_USE, STANDBY, ROGUE = (os.path.join(KEYS, k + ".key") for k in ("inuse", "standby", "rogue"))
SIGNED_EXE = "autoupdate_signed.exe"
CLIENT_ID = "Tarnwick"


class SignedRunTest(UpdateRunCase):
    def package(self, name, items, statement=None, key=IN_USE, release=9, client=CLIENT_ID,
                signed_as=None, signed_bytes=None):
        """Publishes a package and beside it a statement: `statement` bytes
        as given, or one made with `key` for `release` and `client`, for the
        file `signed_as` (default: its own name) and the bytes `signed_bytes`
        (default: its own). statement=False publishes none. Returns
        (url, file name)."""
        data = zip_bytes(items)
        file_name = "%s_%s.zip" % (name, hashlib.md5(data).hexdigest())
        url = self.s.put_file(file_name, data)
        if statement is None:
            statement = release_signing.make_statement(key, client, signed_as or file_name,
                                                       data if signed_bytes is None else signed_bytes,
                                                       release)
        if statement is not False:
            self.s.put_file(file_name + ".sig", statement)
        return url, file_name

    def accepted_signed_run(self):
        """One run of the signed build whose question is answered OK; the
        client must be started at its end."""
        self.s.clear_launch()
        run = self.s.start(exe=SIGNED_EXE)
        self.runs.append(run)
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()

    def releases(self, floor=False):
        """The work folder's release numbers as {name: (number, file)}; with
        floor, also the floor line's number under "_floor"."""
        try:
            with open(self.s.work("releases.txt"), "rb") as f:
                lines = f.read().decode("ascii").splitlines()
        except FileNotFoundError:
            return {}
        self.assertEqual((lines[0], lines[-1]), ("kestrova-releases 1", "end"))
        records = {n: (int(r), f) for n, r, f in (line.split("\t") for line in lines[1:-1])}
        if not floor:
            records.pop("_floor", None)
        return records

    def put_releases(self, records):
        os.makedirs(self.s.work(), exist_ok=True)
        with open(self.s.work("releases.txt"), "wb") as f:
            f.write(("kestrova-releases 1\n" + "".join("%s\t%d\t%s\n" % (n, r, fn) for n, (r, fn) in
                                                       sorted(records.items())) + "end\n").encode("ascii"))

    def test_signed_packages_install_and_every_refusal_leaves_all_as_it_was(self):
        self.s.install_client()
        # Installed before: "replay" from release 9, "good" from release 4;
        # the data folder's floor is 9. Release 9 is this one's number.
        self.put_data({"replay.txt": b"release 9"})
        self.put_releases({"replay": (9, "replay_old.zip"), "good": (4, "good_old.zip")})
        before_releases = self.releases()
        other = zip_bytes([("other.txt", b"another package")])
        other_name = "other_%s.zip" % hashlib.md5(other).hexdigest()
        good_items = [("good.txt", b"good"), ("autoupdate.exe", b"new updater")]

        def refused_items(name):
            # Each would leave a file of its own, and would replace the updater's copy.
            return [(name + ".txt", b"must not be installed"), ("autoupdate.exe", b"unverified updater")]
        sections, reasons = [], {}
        url, good = self.package("good", good_items)
        sections.append(url)
        refusals = [
            ("nosig", {"statement": False}, "missing"),
            ("bigsig", {"statement": b"#" * 3000}, "too-large"),
            ("junk", {"statement": b"<html>not found</html>"}, "malformed"),
            ("rogue", {"key": ROGUE}, "bad-signature"),
            ("client", {"client": "Otherclient"}, "other-client"),
            # A signed package of another name, served under this one.
            ("swapped", {"signed_as": other_name}, "other-file"),
            ("hash", {"signed_bytes": b"x" * len(zip_bytes(refused_items("hash")))}, "other-hash"),
            ("size", {"signed_bytes": b"longer than the archive" * 100}, "other-size"),
            # Served longer than signed: the download stops at the signed size.
            ("short", {"signed_bytes": b"sixteen bytes..."}, "other-size"),
            ("replay", {"release": 8}, "replay"),
            # Never installed here, validly signed, but below the floor: a
            # retired package's statement cannot be played back either.
            ("retired", {"release": 8}, "replay"),
        ]
        files = {}
        for name, how, reason in refusals:
            url, file_name = self.package(name, refused_items(name), **how)
            sections.append(url)
            reasons[file_name] = reason
            files[name] = file_name
        # Last: once installed, release 10 is the floor for the rest of the run.
        url, spare = self.package("spare", [("spare.txt", b"standby")], key=STANDBY, release=10)
        sections.append(url)
        self.offer(sections, last_version="2.1.0")

        run = self.s.start(painted=os.path.join(self.paint_dir(), "signed.txt"), exe=SIGNED_EXE)
        self.runs.append(run)
        self.press(IDOK)
        self.finish(run)

        self.assert_data({"good.txt": b"good", "spare.txt": b"standby", "autoupdatecpy.exe": b"new updater",
                          "replay.txt": b"release 9"},
                         absent=["%s.txt" % name for name, _, _ in refusals if name != "replay"])
        self.assertEqual(set(self.s.manifest()), {"good", "spare"})
        after = dict(before_releases)
        after.update({"good": (9, good), "spare": (10, spare)})
        self.assertEqual(self.releases(), after)
        self.assertEqual(self.releases(floor=True)["_floor"], (10, "-"))
        self.assert_client_started()
        # One line per refusal, with its reason; the signed ones name their key.
        lines = support_log_lines(self.s.support_log())
        refused = {line.fields["package"]: line.fields.get("reason") for line in lines
                   if line.event == "verify" and line.fields.get("result") == "refused"}
        self.assertEqual(refused, reasons)
        # One verify line per package, after every check; the one served
        # longer than signed was not written past its signed 16 bytes.
        verified = {}
        for line in lines:
            if line.event == "verify":
                verified.setdefault(line.fields["package"], []).append(line.fields)
        self.assertTrue(all(len(v) == 1 for v in verified.values()), verified)
        self.assertEqual(verified[files["short"]][0].get("bytes"), "16")
        keys = {line.fields["package"]: (line.fields["release"], line.fields["key"]) for line in lines
                if line.event == "statement"}
        self.assertEqual(keys.get(good), ("9", "in-use"))
        self.assertEqual(keys.get(spare), ("10", "standby"))
        # The package is not fetched when its statement already fails.
        fetched = {p[len("/update/"):] for p in self.package_requests()}
        for file_name, reason in reasons.items():
            self.assertEqual(file_name in fetched, reason in ("other-hash", "other-size"), file_name)
            self.assertIn(file_name + ".sig", fetched)
        # What the user read.
        painted = run.painted()
        for name in ("nosig", "rogue", "hash"):
            self.assertIn("Package %s could not be verified" % files[name], painted)

    def test_unsigned_package_installs_nothing_until_it_is_signed(self):
        """A service that serves no statements installs nothing on a signed
        build; once signed, the next run installs it and records its number."""
        self.s.install_client()
        items = [("core.txt", b"core")]
        data = zip_bytes(items)
        name = "core_%s.zip" % hashlib.md5(data).hexdigest()
        self.offer([self.s.put_file(name, data)], last_version="2.1.0")
        for signed in (False, True):
            if signed:
                self.s.put_file(name + ".sig", release_signing.make_statement(IN_USE, CLIENT_ID, name, data, 3))
            self.accepted_signed_run()
            if not signed:
                self.assertEqual(self.s.manifest(), {})
                self.assertFalse(os.path.exists(self.s.data("core.txt")))
                self.assertEqual(self.releases(), {})
        self.assert_data({"core.txt": b"core"})
        self.assertEqual(self.releases(), {"core": (3, name)})

    def test_release_numbers_held_through_the_run_refuse_signed_packages(self):
        """releases.txt held by another program (no sharing) for the whole
        run: without the numbers no replay can be ruled out, so no signed
        package is installed this run, and the file is never rewritten from
        numbers that were not read."""
        self.s.install_client()
        self.put_releases({"other": (7, "other_old.zip")})
        with open(self.s.work("releases.txt"), "rb") as f:
            before = f.read()
        url, core = self.package("core", [("core.txt", b"core")], release=8)
        self.offer([url], last_version="2.1.0")
        hold = self.hold("autoupdate.work/releases.txt")
        run = self.s.start(exe=SIGNED_EXE)
        self.runs.append(run)
        self.press(IDOK)
        self.finish(run)
        self.assertTrue(hold.release())
        self.assert_data({}, absent=["core.txt", "autoupdate.work/journal"])
        self.assertEqual(self.s.manifest(), {})
        with open(self.s.work("releases.txt"), "rb") as f:
            self.assertEqual(f.read(), before)
        lines = support_log_lines(self.s.support_log())
        refused = {line.fields["package"]: line.fields.get("reason") for line in lines
                   if line.event == "verify" and line.fields.get("result") == "refused"}
        self.assertEqual(refused, {core: "release numbers unreadable"})
        self.assertIn(("releases", "unreadable"),
                      [(line.event, line.fields.get("result")) for line in lines])
        self.assert_client_started()

    def test_statement_that_cannot_be_fetched_keeps_the_partial(self):
        """A statement that cannot be fetched (a 404, a cut) says nothing
        against the bytes already downloaded: the partial stays, and the
        next run with the statement goes on from it and proves it whole."""
        self.s.install_client()
        items = [("core.bin", os.urandom(96 * 1024))]
        url, name = self.package("core", items, release=3)
        part = self.s.work(name[:-len(".zip")] + ".part")
        kept = 40000
        runs = [
            # Every transfer ends at byte 40000: the partial of run 1.
            {"short": {name: kept}},
            # The statement is not there this time.
            {"status": {name + ".sig": 404}},
            {},
        ]
        for knobs in runs:
            self.s.scenario({"update": {"ask_type": "2", "last_version": "2.1.0", "sections": [url]},
                             "packages": knobs})
            self.accepted_signed_run()
            if knobs:
                self.assertEqual(os.path.getsize(part), kept, knobs)
                self.assertEqual(self.s.manifest(), {})
        self.assertFalse(os.path.exists(part))
        self.assertEqual(set(self.s.manifest()), {"core"})
        self.assertEqual(self.releases(), {"core": (3, name)})
        fetched = [r for r in self.s.requests() if r["path"] == "/update/" + name]
        self.assertEqual(fetched[-1]["headers"].get("Range"), "bytes=%d-" % kept, "the last run goes on from the partial")

    def paint_dir(self):
        if self.tmp is None:
            self.tmp = tempfile.mkdtemp(prefix="kestrova-e2e-")
        return self.tmp


if __name__ == "__main__":
    unittest.main()
