"""Whole update runs under random faults.

Runs the real autoupdate.exe N times against the local update service in
soak mode (tools/soak_faults.py): from the run's seed the driver makes the
packages, the answer and the user's choices, and the service picks a fault
for every request it receives. uiauto.exe acts as the user (OK on the
upgrade question unless the plan declines, OK on every other box). After
every run:

  - the process ended, within its time bound, with exit code 0, and left no
    crash window;
  - the boxes shown are the ones the flow gives for what the service sent;
  - no temp.zip is left; the updater's folder holds its support log, the
    archive of each package installed (which a delta of its next version
    starts from) and, of a package not recorded, at most a partial download
    that is the start of the package's bytes;
  - a package not recorded left none of its files;
  - the query reached the service at most once;
  - a package is recorded in update.ini only when its bytes were served in
    full, whole or in parts that a resumed download joins, and always when
    it was served whole at once; then every one of its items is in the data
    folder byte for byte;
  - the support log is lines of its form and holds none of the run's
    secrets (application key, secret, signature, launch argument);
  - every file in the data folder is whole and belongs there (partly
    installed packages leave only whole items);
  - nothing was written outside the data folder;
  - the client was started exactly when the flow starts it;
  - nothing was downloaded when the flow downloads nothing.

Environment: KESTROVA_BUILD_DIR, KESTROVA_TEST_ENV_DIR, the Wine session
(set by CTest); KESTROVA_SOAK_RUNS (default 20) and KESTROVA_SOAK_SEED
(first seed, default 1) for a soak by hand, e.g. 200 runs:

    KESTROVA_SOAK_RUNS=200 ctest --test-dir build/x86_64 -R e2e_soak

The build deals the runs out to several tests (KESTROVA_SOAK_SHARD=i/n: the
seeds s with (s - first seed) mod n == i), so that they run side by side in
their own lanes; by hand the whole soak is one shard: 0/1, the default.

Killed upgrades (KilledRunsTest): an installed old version of one or two
packages of many files, the upgrade killed (its own process, by its id) at a
moment drawn from the seed while it downloads, unpacks or commits, then a
start with the service down. Afterwards every package is all old or all new
(byte for byte), its update.ini record says which, and nothing is left of
the updater's work but its log, partial downloads and the kept archive a
delta starts from (the old one, or the new one once that is installed).
Most upgrades come by delta from that archive, so kills land while a delta
is fetched or rebuilt too. KESTROVA_SOAK_KILLS (default 12) sets how many, dealt
out to the shards like the runs; it prints how many kills landed in which
phase and how many inconsistent states were found. KESTROVA_SOAK_WATCH_KILLS
(default 4) more upgrades are killed after the new client's start: one whose
client runs on a few seconds (stay.txt), the kill landing while the updater
watches it, and one whose client dies at once (exit-code.txt C0000135), the
kill landing while the updater rolls the release back (or just before, or at
its message), every other seed; their next start finds the service
offering nothing. A kill in the watch: the next start keeps
the new release and cleans up; a kill once the updater had found the client
failed: every package is old after the next start, and a further start with
the service up downloads nothing and holds each of them.

A failure names its seed and the variables that replay it alone, e.g.
KESTROVA_SOAK_SEED=<seed> KESTROVA_SOAK_RUNS=1 KESTROVA_SOAK_KILLS=0. KESTROVA_SOAK_WEIGHTS (JSON, per request kind) shifts the fault
mix, e.g. '{"package": {"stall": 40}}'. KESTROVA_SOAK_TIMES=1 adds when each
request, box and the end of the run came.
"""

import hashlib
import io
import json
import os
import random
import shutil
import sys
import time
import unittest
import zipfile

BUILD_DIR = os.environ["KESTROVA_BUILD_DIR"]
ENV_DIR = os.environ["KESTROVA_TEST_ENV_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import package_delta  # noqa: E402
import release_signing  # noqa: E402
import soak_faults  # noqa: E402
from updater_session import CAPTION, UpdaterSession, support_log_lines, win_path  # noqa: E402

RUNS = int(os.environ.get("KESTROVA_SOAK_RUNS") or "20")
# Fault weights per request kind on top of the service's defaults, as JSON,
# e.g. {"package": {"stall": 40}} for a soak aimed at stalled downloads.
WEIGHTS = json.loads(os.environ.get("KESTROVA_SOAK_WEIGHTS") or "{}")
FIRST_SEED = int(os.environ.get("KESTROVA_SOAK_SEED", "1"))
SHARD, SHARDS = (int(x) for x in (os.environ.get("KESTROVA_SOAK_SHARD") or "0/1").split("/"))
SEEDS = [seed for seed in range(FIRST_SEED, FIRST_SEED + RUNS) if (seed - FIRST_SEED) % SHARDS == SHARD]
# Upgrades killed part-way, each followed by a start with the service down.
KILLS = int(os.environ.get("KESTROVA_SOAK_KILLS") or "12")
KILL_SEEDS = [seed for seed in range(FIRST_SEED, FIRST_SEED + KILLS)
              if (seed - FIRST_SEED) % SHARDS == SHARD]
# Upgrades killed after the client's start, while the updater watches the
# new client (it runs on: stay.txt) or rolls the release back (it dies at
# once: exit-code.txt); every other one of each. Dealt out like the others.
WATCH_KILLS = int(os.environ.get("KESTROVA_SOAK_WATCH_KILLS") or "4")
WATCH_KILL_SEEDS = [seed for seed in range(FIRST_SEED, FIRST_SEED + WATCH_KILLS)
                    if (seed - FIRST_SEED) % SHARDS == SHARD]
# The new client of a watched kill lives this long (s); the watch is longer.
CLIENT_STAYS = 3
CRASH_CODE = "C0000135"
IDOK, IDCANCEL = 1, 2
MSG_TIMEOUT = "Timeout"
MSG_DATA_ERROR = "Data analysis error"
# The end of a run that should start the client finds none to start.
MSG_NOT_INSTALLED = "Kestrova could not be installed. Please try again later or contact support."
QUESTION_MARK = "Upgrade?"
ESCAPE_STEM = "soakesc"
# What the service's answer to the query comes to, by fault class. The
# query's limit is 10 s; delays and drips stay far below it, delay_long
# far above.
QUERY_WHOLE = {"normal", "delay", "drip", "redirect", "oversize_longer"}
QUERY_TRANSPORT = {"delay_long", "cut", "reset", "status5xx", "redirect_cut", "redirect_loop",
                   "wrong_cert", "stall",
                   # none arrived: sent on a kept connection the service had
                   # just closed, which is never sent a second time
                   "none"}
QUERY_GARBAGE = {"garbage", "oversize_short"}
DATA_FILES = {"update.ini", "launch.txt", "launch-cwd.txt", "launch-plain.txt"}
WORK = "autoupdate.work"  # the updater's own folder: stage, backups, journal, log, partials
# What that folder keeps between runs: the support log, and what arrived of
# a download that broke, for the next run to go on from.
WORK_LOG = {"autoupdate.log", "autoupdate.log.1"}
# For every installed package, the archive installed last, which the delta
# of its next version starts from: <work>/base/<name>.zip.
BASE = "base"
APPKEY, SECRET = "test-appkey-01", "test-secret-01"  # tests/service-env.sh
# Every other killed upgrade is of a signed release, run by the updater that
# pins the test keys; its release numbers must agree with update.ini.
SIGNED_EXE = "autoupdate_signed.exe"
SIGNING_KEY = os.path.join(SOURCE_DIR, "tests", "fixtures", "release-keys", "inuse.key")
RELEASES = "releases.txt"
# The names and MD5s of the packages of a release that was rolled back.
HELD = "held.txt"
HOLD_FILES = {HELD}
# While the new client is watched: the run's backups, one entry a package;
# the list of entries being put back while a rollback runs.
WATCH_DIR, ROLLBACK_LIST = "watch", "watch/rollback"
# Faults whose body is the file's own bytes (as far as it goes).
GENUINE = {"normal", "delay", "delay_long", "drip", "cut", "stall", "oversize_longer", "oversize_short",
           "cut_resumable", "range_ignored", "range_refused", "range_changed",
           "redirect_target_normal", "redirect_target_cut"}


def served_in_full(answers, size):
    """Do the package answers' genuine bytes join up to the whole file?
    answers: (start record, end record) pairs of one file."""
    spans = []
    for start, end in answers:
        if start["fault"] not in GENUINE or start.get("planned") not in (200, 206) or not end:
            continue
        got = min(end.get("sent", 0), start["length"])
        if start["fault"] == "oversize_short":  # the client reads what was announced
            got = min(got, start["detail"]["announced"])
        spans.append((start["start"], start["start"] + got))
    reach = 0
    for first, last in sorted(spans):
        if first > reach:
            break
        reach = max(reach, last)
    return reach >= size


def zip_bytes(entries):
    """A deflate archive; fixed times, so the same seed gives the same bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 12, 0, 0)), data,
                       compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def work_leftovers(session, file_names, releases=False, names=(), held=False):
    """What is left in the updater's own folder (it may be absent) beyond
    its log, the partial downloads of these package files (a delta being
    fetched among them), (releases: a signed release was installed) its
    release numbers, the kept archives of the packages `names` and (held:
    a release was rolled back) the packages it holds."""
    root = session.data(WORK)
    kept = set(WORK_LOG) | ({RELEASES} if releases else set()) | (HOLD_FILES if held else set())
    for name in file_names:
        stem = name[:-len(".zip")]
        kept |= {stem + ".part", stem + ".part.info", stem + ".part.delta"}
    if names:
        kept |= {BASE} | {"%s/%s.zip" % (BASE, name) for name in names}
    return sorted(rel for rel in (os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                                  for d, dirs, files in os.walk(root) for n in dirs + files)
                  if rel not in kept)


def read_releases(session):
    """The release numbers of the updater's folder as {name: (number, file)}."""
    try:
        with open(session.data(WORK, RELEASES), "rb") as f:
            lines = f.read().decode("ascii", "replace").splitlines()
    except FileNotFoundError:
        return {}
    if len(lines) < 2 or lines[0] != "kestrova-releases 1" or lines[-1] != "end":
        return {"(damaged)": (None, "")}
    out = {}
    for line in lines[1:-1]:
        name, number, file_name = line.split("\t")
        out[name] = (int(number), file_name)
    return out


def write_releases(session, records):
    os.makedirs(session.data(WORK), exist_ok=True)
    with open(session.data(WORK, RELEASES), "wb") as f:
        f.write(("kestrova-releases 1\n" + "".join("%s\t%d\t%s\n" % (n, r, fn) for n, (r, fn) in sorted(records.items()))
                 + "end\n").encode("ascii"))


def stays_below(name):
    """The installation's rule: no absolute name, no drive, no ".." part."""
    if not name or name[0] in "/\\" or ":" in name:
        return False
    return all(p not in ("..",) for p in name.replace("\\", "/").split("/"))


def target_name(name):
    return "autoupdatecpy.exe" if name.lower() == "autoupdate.exe" else name


def norm(rel):
    return "/".join(p for p in rel.replace("\\", "/").lower().split("/") if p and p != ".")


class Package:
    """One generated package and the files it puts into the data folder."""

    def __init__(self, name, entries, nested):
        self.name = name
        self.entries = entries  # (name, bytes) at the archive root
        self.nested = nested    # archive item name -> [(name, bytes)]
        data = zip_bytes(entries)
        self.bytes = data
        self.md5 = hashlib.md5(data).hexdigest()
        self.file_name = "%s_%s.zip" % (name, self.md5)
        self.expected = {}  # normalised relative path -> bytes
        for item, content in entries:
            if ".zip" in item:
                for inner, inner_data in nested.get(item, []):
                    if stays_below(inner):
                        self.expected[norm(target_name(inner))] = inner_data
            elif stays_below(item) and not item.endswith("/"):
                self.expected[norm(target_name(item))] = content


class RunPlan:
    """Everything the driver decides for one seed."""

    def __init__(self, seed, client_bytes):
        rng = random.Random("soak-plan-%d" % seed)
        self.seed = seed
        self.client_installed = rng.random() < 0.85
        self.notice = rng.random() < 0.05
        self.decline = rng.random() < 0.1
        self.packages = []
        for i in range(rng.randint(1, 3)):
            self.packages.append(self._package(rng, seed, i, client_bytes))
        self.pre_recorded = set()
        if self.client_installed and len(self.packages) > 1 and rng.random() < 0.2:
            self.pre_recorded.add(self.packages[-1].name)
        self.pieces = []  # (text, package or None)
        for p in self.packages:
            self.pieces.append(("URL", p))
        if rng.random() < 0.15:
            self.pieces.insert(rng.randint(0, len(self.pieces)), ("no-slash-piece.zip", None))
        if rng.random() < 0.15:
            self.pieces.insert(rng.randint(0, len(self.pieces)),
                               ("MISSING", "r%dgone_%032x.zip" % (seed, rng.getrandbits(128))))

    @staticmethod
    def _content(rng, n):
        if rng.random() < 0.5:
            return bytes(rng.getrandbits(8) for _ in range(min(n, 4096))) * (n // 4096 + 1)
        return (b"line %d of a soak package\r\n" % rng.randint(0, 999)) * (n // 26 + 1)

    def _package(self, rng, seed, i, client_bytes):
        name = "r%dp%d" % (seed, i)
        entries, nested = [], {}
        for j in range(rng.randint(1, 4)):
            size = rng.choice([0, 1, 100, 5000, 60000, rng.randint(1, 200000)])
            item = rng.choice(["%s/f%d.dat" % (name, j), "%s-f%d.txt" % (name, j), "%s/sub/f%d" % (name, j)])
            entries.append((item, self._content(rng, size)[:size]))
        if rng.random() < 0.3:
            inner = [("%sn/x%d.bin" % (name, k), self._content(rng, rng.randint(0, 30000)))
                     for k in range(rng.randint(1, 3))]
            if rng.random() < 0.3:
                inner.append(("../%s-%d-n%d.txt" % (ESCAPE_STEM, seed, i), b"escape"))
            archive_name = "%s-plugins.zip" % name
            nested[archive_name] = inner
            entries.append((archive_name, zip_bytes(inner)))
        if rng.random() < 0.2:
            entries.append((rng.choice(["../%s-%d-%d.txt", "a/../../%s-%d-%d.txt", "/%s-%d-%d.txt"])
                            % (ESCAPE_STEM, seed, i), b"escape"))
        if i == 0 and rng.random() < 0.2:
            entries.append(("AutoUpdate.exe", b"new updater of run %d" % seed))
        if i == 0 and not self.client_installed and rng.random() < 0.8:
            entries.append(("Kestrova.exe", client_bytes))
        if rng.random() < 0.2:
            entries.append(("%s/folder/" % name, b""))
        return Package(name, entries, nested)


class SoakRunsTest(unittest.TestCase):
    def setUp(self):
        self.s = UpdaterSession(BUILD_DIR, ENV_DIR)
        with open(os.path.join(self.s.tools_dir, "Kestrova.exe"), "rb") as f:
            self.client_bytes = f.read()
        self.slow = "i686" in os.path.basename(os.path.normpath(BUILD_DIR))
        self.prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
        self.table = {}  # (request kind, fault) -> count
        self.parts = 0  # package requests that asked for a part (Range)

    def tearDown(self):
        self.s.scenario({})

    # -- the outside of the data folder ---------------------------------
    def outside_snapshot(self):
        dirs = [os.path.dirname(self.s.data_dir), os.path.join(self.prefix, "drive_c"), self.s.app_dir,
                os.path.dirname(os.path.dirname(self.s.data_dir))]
        snap = {}
        for d in dirs:
            try:
                snap[d] = set(os.listdir(d))
            except FileNotFoundError:
                snap[d] = set()
        return snap

    def client_processes(self):
        """Unix processes of the installed test client (read from /proc)."""
        needle = b"Kestrova_Tarnwick\\Kestrova.exe"
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if needle in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    # -- one run -------------------------------------------------------
    def run_once(self, seed):
        plan = RunPlan(seed, self.client_bytes)
        s = self.s
        problems = []

        def check(ok, text):
            if not ok:
                problems.append(text)

        s.reset_data()
        s.clear_launch()
        s.clear_requests()
        soak_faults.clear_log(s.state_dir)
        if plan.client_installed:
            s.install_client()
        sections = []
        for text, what in plan.pieces:
            if text == "URL":
                sections.append(s.put_file(what.file_name, what.bytes))
            elif text == "MISSING":
                sections.append(s.url(what))
            else:
                sections.append(text)
        if plan.pre_recorded:
            with open(s.data("update.ini"), "w", newline="") as f:
                for p in plan.packages:
                    if p.name in plan.pre_recorded:
                        f.write("[%s]\r\nMD5=%s\r\n" % (p.name, p.md5))
        update = {"ask_type": "1" if plan.notice else "2", "last_version": "9.9.%d" % seed,
                  "sections": sections}
        if plan.notice:
            update["ask_tip"] = "Soak notice %d" % seed
        s.scenario({"update": update, "soak": {"seed": seed, "run": "soak-%d-%f" % (seed, time.time()),
                                                "weights_by_kind": WEIGHTS}})

        before = self.outside_snapshot()
        bound = 60 + 90 * len(plan.packages) + (60 if self.slow else 0)
        started = time.time()
        run = s.start()
        boxes, pressed, marks = [], set(), []
        while run.wait(0.1) is None and time.time() - started < bound:
            code, objs = s.ui("wait-box", CAPTION, 400)
            if code != 0 or not objs or objs[0].get("hwnd") in pressed:
                continue
            marks.append(("box", time.time() - started))
            box = objs[0]
            boxes.append(box["text"])
            pressed.add(box.get("hwnd"))
            is_question = QUESTION_MARK in box["text"]
            s.ui("press", CAPTION, IDCANCEL if (is_question and plan.decline) else IDOK, 5000)
            marks.append(("pressed", time.time() - started))
        exit_code = run.wait(1)
        duration = time.time() - started
        t_checks = time.time()
        if exit_code is None:
            run.kill()
            problems.append("did not end within its bound of %d s" % bound)
        else:
            check(exit_code == 0, "exit code %r" % exit_code)
        _, windows = s.ui("windows")
        for w in windows:
            caption = w.get("caption", "")
            check("Program Error" not in caption and "winedbg" not in caption.lower(),
                  "crash window: %r" % caption)
            check(caption != CAPTION, "a box was left open: %r" % w)

        # The service's side: every request answered and logged.
        deadline = time.time() + 30
        while True:
            log = soak_faults.read_log(s.state_dir)
            starts = {r["id"]: r for r in log if r["phase"] == "start"}
            ends = {r["id"]: r for r in log if r["phase"] == "end"}
            if set(starts) <= set(ends) or time.time() > deadline:
                break
            time.sleep(0.2)
        check(set(starts) <= set(ends), "the service still handles requests after the run")
        for r in starts.values():
            if "n" in r:  # a decision, not a redirect's target
                key = (r["kind"], r["fault"])
                self.table[key] = self.table.get(key, 0) + 1
        queries = [r for r in sorted(starts.values(), key=lambda r: r["id"])
                   if r["kind"] == "update" and "n" in r]
        # The query is never sent twice, whatever became of it.
        check(len(queries) <= 1,
              "%d update queries (%s)" % (len(queries), ", ".join(q["fault"] for q in queries)))
        query = queries[-1]["fault"] if queries else "none"
        whole_files = {r["file"] for r in starts.values()
                       if r["kind"] == "package" and ends.get(r["id"], {}).get("whole")
                       and ends[r["id"]].get("status") == 200}
        requested = {r["file"] for r in starts.values() if r["kind"] == "package"}
        answers = {}  # file -> [(start, end)] in the order they came
        for r in sorted(starts.values(), key=lambda r: r["id"]):
            if r["kind"] == "package":
                answers.setdefault(r["file"], []).append((r, ends.get(r["id"])))
        self.parts += sum(1 for r in starts.values() if r["kind"] == "package" and r.get("range"))

        # The boxes the flow gives.
        pending = [p for t, p in plan.pieces if t == "URL" and p.name not in plan.pre_recorded]
        missing = [p for t, p in plan.pieces if t == "MISSING"]
        downloads = False
        if query in QUERY_TRANSPORT:
            want, start_client = [MSG_TIMEOUT], True
        elif query in QUERY_GARBAGE:
            want, start_client = [MSG_DATA_ERROR], True
        elif plan.notice:
            want, start_client = ["Soak notice %d" % seed], False
        elif not pending and not missing:
            want, start_client = [], True
        elif plan.client_installed:
            want, start_client = ["question"], not plan.decline
            downloads = not plan.decline
        else:
            want, start_client, downloads = [], True, True
        client_there = os.path.exists(s.data("Kestrova.exe"))
        if start_client and not client_there:
            want.append(MSG_NOT_INSTALLED)
        shown = ["question" if QUESTION_MARK in b else b for b in boxes]
        check(shown == want, "boxes %r, the flow gives %r (query answered with %s)" % (shown, want, query))
        if not downloads:
            check(not requested, "downloaded %r although the flow downloads nothing" % sorted(requested))
        else:
            wanted = {p.file_name for p in pending} | set(missing)
            check(wanted <= requested, "never asked for %r" % sorted(wanted - requested))
        for p in plan.packages:
            if p.name in plan.pre_recorded:
                check(p.file_name not in requested, "%s was downloaded although recorded" % p.name)

        # temp.zip, the manifest, the installed files; the updater's own
        # folder below.
        check(not os.path.exists(s.data("temp.zip")), "temp.zip left behind")
        manifest = {k.lower(): v for k, v in s.manifest().items()}
        # The data folder's files by their name as Windows compares names.
        present = {}
        for root, dirs, files in os.walk(s.data_dir):
            if root == s.data_dir and WORK in dirs:
                dirs.remove(WORK)  # checked below
            for f in files:
                full = os.path.join(root, f)
                rel = norm(os.path.relpath(full, s.data_dir))
                if not rel.startswith(WORK + "/"):
                    present[rel] = full
        expected_files = {}
        for p in plan.packages:
            expected_files.update({k: v for k, v in p.expected.items()})
        for section, md5 in manifest.items():
            owner = [p for p in plan.packages if p.name == section]
            check(bool(owner), "recorded %s, which no package of this run is" % section)
            if not owner:
                continue
            p = owner[0]
            check(md5 == p.md5, "%s recorded with %s instead of %s" % (section, md5, p.md5))
            if p.name in plan.pre_recorded:
                continue
            check(served_in_full(answers.get(p.file_name, []), len(p.bytes)),
                  "%s recorded, but its bytes were never all served" % section)
            for rel, data in p.expected.items():
                ok = False
                if rel in present:
                    with open(present[rel], "rb") as f:
                        ok = f.read() == data
                check(ok, "%s recorded, but %s is not as served" % (section, rel))
        for p in pending:
            if p.file_name in whole_files:
                check(p.name in manifest, "%s was served whole but not recorded" % p.name)
            if p.name not in manifest:
                some = sorted(rel for rel in p.expected if rel in present)
                check(not some, "%s is not recorded, yet files of it are there: %r" % (p.name, some))
        for rel, full in sorted(present.items()):
            if rel in DATA_FILES:
                continue
            with open(full, "rb") as f:
                data = f.read()
            if rel == "kestrova.exe":
                check(data == self.client_bytes, "Kestrova.exe is not the client")
            elif rel in expected_files:
                check(data == expected_files[rel], "%s is not whole (%d bytes)" % (rel, len(data)))
            else:
                check(False, "a file no package holds: %s" % rel)

        # The updater's own folder: its support log, and partial downloads of
        # packages not recorded, each the start of the package's bytes.
        partial_of = {p.file_name[:-len(".zip")] + ".part": p for p in plan.packages}
        work = s.data(WORK)
        for name in sorted(os.listdir(work)) if os.path.isdir(work) else []:
            if name in WORK_LOG:
                continue
            if name == BASE and os.path.isdir(os.path.join(work, name)):
                # The archive of each package installed, as it was served.
                for copy in sorted(os.listdir(os.path.join(work, name))):
                    owner = [p for p in plan.packages if p.name + ".zip" == copy and p.name in manifest]
                    with open(os.path.join(work, name, copy), "rb") as f:
                        check(bool(owner) and f.read() == owner[0].bytes,
                              "%s/%s/%s is no installed package's archive" % (WORK, name, copy))
                continue
            p = partial_of.get(name[:-len(".info")] if name.endswith(".part.info") else name)
            if p is None or p.name in manifest or not os.path.isfile(os.path.join(work, name)):
                check(False, "left in %s: %s" % (WORK, name))
                continue
            with open(os.path.join(work, name), "rb") as f:
                data = f.read()
            if name.endswith(".info"):
                lines = [line.strip() for line in data.decode("utf-8", "replace").splitlines()]
                check("length\t%d" % len(p.bytes) in lines, "%s says %r" % (name, lines))
            else:
                check(p.bytes.startswith(data), "%s is not the start of %s (%d bytes)"
                      % (name, p.file_name, len(data)))

        # The support log: lines of its form, none of the run's secrets.
        try:
            log_text = s.support_log()
            support_log_lines(log_text)
        except (ValueError, UnicodeDecodeError) as e:
            check(False, "support log: %s" % e)
            log_text = ""
        secrets = [APPKEY, SECRET] + [dict(r["form"])["sign"] for r in s.requests()
                                      if r.get("form") and "sign" in dict(r["form"])]
        for name in ("launch.txt", "launch-plain.txt"):
            if os.path.exists(s.data(name)):
                with open(s.data(name), "rb") as f:
                    secrets.append(f.read().decode("latin-1").strip())
        for secret in secrets:
            check(not secret or secret.lower() not in log_text.lower(),
                  "the support log holds a secret: %s..." % secret[:4])

        # Nothing outside the data folder.
        after = self.outside_snapshot()
        for d, names in after.items():
            extra = sorted(n for n in names - before[d])
            check(not extra, "written outside the data folder, in %s: %r" % (d, extra))
            check(not [n for n in names if ESCAPE_STEM in n], "an escaped item in %s" % d)

        # The client's start.
        if start_client and client_there:
            plain = s.launch_plain(wait=20 if self.slow else 10)
            expected = "%s|Tarnwick|localhost:%d|www.kestrova.com" % (win_path(s.app_dir), s.port)
            check(plain is not None and plain.lower() == expected.lower(),
                  "client start: %r instead of %r" % (plain, expected))
        else:
            check(s.launch_plain(wait=4 if self.slow else 1.5) is None, "the client was started")
        gone = time.time() + 15
        while self.client_processes() and time.time() < gone:
            time.sleep(0.1)

        for p in plan.packages:
            try:
                os.unlink(os.path.join(s.files_dir, p.file_name))
            except FileNotFoundError:
                pass
        faults = ",".join(sorted(r["fault"] for r in starts.values() if r["kind"] == "package" and "n" in r))
        if os.environ.get("KESTROVA_SOAK_TIMES"):
            for r in sorted(starts.values(), key=lambda r: r["time"]):
                marks.append((r["kind"] + ":" + r["fault"], r["time"] - started))
            marks.append(("exit", duration))
            print("[soak] seed %d: %s; checks took %.1f s" % (
                seed, " ".join("%s@%.1f" % m for m in sorted(marks, key=lambda m: m[1])), time.time() - t_checks))
        print("[soak] seed %d: %.1f s, query %s, packages %d (%s), recorded %d, boxes %r%s%s" % (
            seed, duration, query, len(plan.packages), faults or "-", len(manifest), shown,
            ", declined" if plan.decline and "question" in shown else "",
            "" if not problems else " -- BROKEN: " + "; ".join(problems)), flush=True)
        return problems

    def test_seeded_runs(self):
        broken = []
        for seed in SEEDS:
            problems = self.run_once(seed)
            if problems:
                broken.append("seed %d (replay: KESTROVA_SOAK_SEED=%d KESTROVA_SOAK_RUNS=1 "
                              "KESTROVA_SOAK_KILLS=0): %s"
                              % (seed, seed, "; ".join(problems)))
        print("[soak] %d runs (shard %d/%d of %d from seed %d); requests per fault class:"
              % (len(SEEDS), SHARD, SHARDS, RUNS, FIRST_SEED))
        kinds = ["ts", "update", "package"]
        print("[soak]   %-16s %8s %8s %8s" % ("fault", *kinds))
        for fault in soak_faults.FAULTS:
            print("[soak]   %-16s %8d %8d %8d" % (fault, *[self.table.get((k, fault), 0) for k in kinds]))
        print("[soak] package requests that asked for the rest of a partial download: %d" % self.parts)
        self.assertEqual(broken, [], "\n".join(broken))



class Upgrade:
    """One package installed in an old version and offered in a new one."""

    def __init__(self, rng, name):
        self.name = name
        self.old, self.new = {}, {}
        for j in range(rng.randint(3, 14)):
            rel = rng.choice(["%s/f%d.dat" % (name, j), "%s-f%d.txt" % (name, j),
                              "%s/sub/f%d.bin" % (name, j)])
            self.old[rel] = self._content(rng)
            self.new[rel] = self._content(rng)
        for j in range(rng.randint(1, 3)):  # files and a folder the old version lacks
            self.new[rng.choice(["%s/n%d.dat" % (name, j), "%s-new/n%d.dat" % (name, j)])] = \
                self._content(rng)
        self.old_bytes = zip_bytes(sorted(self.old.items()))
        self.old_md5 = hashlib.md5(self.old_bytes).hexdigest()
        self.delta = None  # published beside the new version: by_delta()
        self.pack()

    def pack(self):
        """The new version's archive, after its files were changed."""
        self.bytes = zip_bytes(sorted(self.new.items()))
        self.md5 = hashlib.md5(self.bytes).hexdigest()
        self.file_name = "%s_%s.zip" % (self.name, self.md5)

    def by_delta(self, rng):
        """A release that changes some of the files (the others stay as
        they were), published with a delta from the installed archive."""
        for rel in sorted(self.old):
            if rng.random() < 0.5:
                self.new[rel] = self.old[rel]
        self.pack()
        self.delta = package_delta.make_delta(self.old_bytes, self.bytes)
        self.delta_name = package_delta.delta_file_name(self.file_name, self.old_md5)

    @staticmethod
    def _content(rng):
        size = rng.choice([0, 10, 3000, 40000, rng.randint(1, 400000), rng.randint(500000, 2000000)])
        if rng.random() < 0.5:
            return rng.randbytes(size)  # takes as long to unpack as to copy
        return (b"text of a soak file %d\r\n" % rng.randint(0, 999)) * (size // 24)

    def state(self, data):
        """"old" or "new" when every file is of one version (the new
        version's files absent for the old one), else what is mixed."""
        def read(rel):
            path = os.path.join(data, *rel.split("/"))
            if not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()
        found = {rel: read(rel) for rel in self.new}
        if all(found[rel] == self.old.get(rel) for rel in self.new):
            return "old"
        if all(found[rel] == self.new[rel] for rel in self.new):
            return "new"
        return "mixed: " + ", ".join("%s %s" % (rel, "absent" if got is None else "old" if got == self.old.get(rel)
                                                else "new" if got == self.new[rel] else "other")
                                     for rel, got in sorted(found.items()))


class KilledRunsTest(unittest.TestCase):
    """Upgrades killed at a moment drawn from their seed: while they
    download, unpack or commit. The next start, with the service down, must
    leave every package all old or all new, its record in update.ini true to
    that, and nothing of the updater's work behind.

    KESTROVA_SOAK_KILLS (default 12) upgrades in all, dealt out to the shards
    as the soak's runs are, and KESTROVA_SOAK_WATCH_KILLS (default 4) killed
    after the new client's start, in the watch or the rollback."""

    def setUp(self):
        self.s = UpdaterSession(BUILD_DIR, ENV_DIR)
        self.slow = "i686" in os.path.basename(os.path.normpath(BUILD_DIR))
        self.deltas = [0, 0]  # upgrades by delta; those rebuilt from it before the kill

    def tearDown(self):
        self.s.scenario({})

    def kill_when(self, run, moment, delay, bound):
        """Waits for the moment (the first package request, the stage, the
        journal), then `delay` s more, and kills the run. Returns what the
        updater was doing then, or "ended" when it ended first."""
        s = self.s
        work = s.data(WORK)
        deadline = time.time() + bound

        def reached():
            if moment == "download":
                return any(r["path"].startswith("/update/") for r in s.requests())
            if moment == "unpack":
                stage = os.path.join(work, "stage")
                return os.path.isdir(stage) and bool(os.listdir(stage))
            if moment == "watch":  # the new client has started
                return os.path.exists(s.data("launch-plain.txt"))
            if moment == "rollback":  # putting the release back (or done: held)
                return os.path.exists(os.path.join(work, *ROLLBACK_LIST.split("/"))) or \
                    os.path.exists(os.path.join(work, HELD))
            return os.path.exists(os.path.join(work, "journal"))
        while not reached():
            if run.proc.poll() is not None or time.time() > deadline:
                return "ended"
            time.sleep(0.002)
        time.sleep(delay)
        doing = self.doing()
        if run.proc.poll() is not None:
            return "ended"
        run.proc.kill()  # this process only, by its own id
        run.proc.wait()
        return doing

    def doing(self):
        work = self.s.data(WORK)
        try:
            with open(os.path.join(work, "journal"), "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
            return "commit (%s)" % (lines[1].split("\t")[-1] if len(lines) > 1 else "being written")
        except FileNotFoundError:
            pass
        stage = os.path.join(work, "stage")
        if os.path.isdir(stage) and os.listdir(stage):
            return "unpack"
        # A delta is fetched beside the partial, which it is then rebuilt into.
        names = os.listdir(work) if os.path.isdir(work) else []
        for name in names:
            if name.endswith(".part.delta"):
                return "delta rebuild" if name[:-len(".delta")] in names else "delta download"
        return "download or between packages"

    def run_once(self, seed, after_start=None):
        """One killed upgrade. after_start: None, killed while it downloads,
        unpacks or commits; "watch", its new client runs on a few seconds and
        the kill lands while the updater watches it; "rollback", its new
        client dies at once and the kill lands while the updater rolls the
        release back (or just before, or at its message)."""
        rng = random.Random("soak-kill-%d" % seed if after_start is None
                            else "soak-kill-%s-%d" % (after_start, seed))
        s = self.s
        problems = []

        def check(ok, text):
            if not ok:
                problems.append(text)

        upgrades = [Upgrade(rng, "%s%dp%d" % ("k" if after_start is None else "w", seed, i))
                    for i in range(rng.randint(1, 2))]
        # The test client reads these beside it: it lives on, or ends at once
        # with the code of a DLL not found.
        if after_start == "watch":
            upgrades[0].new["stay.txt"] = b"%d" % CLIENT_STAYS
        elif after_start == "rollback":
            upgrades[0].new["exit-code.txt"] = CRASH_CODE.encode()
        if after_start is not None:
            upgrades[0].pack()
        # Most upgrades come by delta, from the archive kept at the last
        # install (drawn apart, so that a seed's kill moment stays the same).
        delta_rng = random.Random("soak-kill-delta-%d" % seed)
        for u in upgrades:
            if delta_rng.random() < 0.7:
                u.by_delta(delta_rng)
        signed = seed % 2 == 0 if after_start is None else seed // 2 % 2 == 1
        exe = SIGNED_EXE if signed else "autoupdate.exe"
        moment = rng.choice(["download", "unpack", "commit"])
        delay = {"download": rng.uniform(0.0, 2.0), "unpack": rng.uniform(0.0, 0.12),
                 "commit": rng.uniform(0.0, 0.03)}[moment]
        if after_start is not None:  # from the client's start
            moment = after_start
            delay = delta_rng.uniform(0.2, CLIENT_STAYS - 1.2) if moment == "watch" else delta_rng.uniform(0.0, 0.02)
        s.reset_data()
        s.clear_launch()
        s.clear_requests()
        s.install_client()
        manifest = ""
        for u in upgrades:
            for rel, data in u.old.items():
                path = s.data(*rel.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
            manifest += "[%s]\r\nMD5=%s\r\n" % (u.name, u.old_md5)
            if u.delta is not None:
                os.makedirs(s.data(WORK, BASE), exist_ok=True)
                with open(s.data(WORK, BASE, u.name + ".zip"), "wb") as f:
                    f.write(u.old_bytes)
                s.put_file(u.delta_name, u.delta)
        with open(s.data("update.ini"), "w", newline="") as f:
            f.write(manifest)
        if signed:  # installed from release 1; the upgrade is release 2
            write_releases(s, {u.name: (1, "%s_%s.zip" % (u.name, u.old_md5)) for u in upgrades})
            for u in upgrades:
                s.put_file(u.file_name + ".sig",
                           release_signing.make_statement(SIGNING_KEY, "Tarnwick", u.file_name, u.bytes, 2))
        total = sum(len(u.bytes) for u in upgrades)
        scenario = {"update": {"ask_type": "2", "last_version": "9.9.%d" % seed,
                               "sections": [s.put_file(u.file_name, u.bytes) for u in upgrades]}}
        if moment == "download":  # two to four seconds of download
            scenario["packages"] = {"rate": max(4096, int(total / rng.uniform(2.0, 4.0)))}
        s.scenario(scenario)

        bound = 120 + (120 if self.slow else 0)
        run = s.start(exe=exe)
        code, objs = s.ui("press", CAPTION, IDOK, bound * 1000)
        if code != 0:
            run.kill()
            return ["no upgrade question: %r" % objs], "none"
        doing = self.kill_when(run, moment, delay, bound)
        if doing == "ended":
            check(run.wait(bound) == 0, "the upgrade did not end cleanly")
        s.ui("wait-gone", "DownLoadWnd", 20000)
        killed_log = self.log_text()
        if after_start is not None and doing != "ended":
            doing = self.after_start_phase(killed_log, upgrades)

        # The next start, the service down: what an earlier run left is
        # finished or undone before the service is asked anything. After the
        # client's start, the service offers nothing instead (no 10 s wait
        # for a query that never comes): the watch's leftovers are also dealt
        # with first, and the run ends without a box.
        s.clear_launch()
        if after_start is None:
            s.scenario({"ts": {"drop": True}, "update": {"drop": True}})
            run = s.start(exe=exe)
            code, objs = s.ui("wait-box", CAPTION, bound * 1000)
            check(code == 0 and objs and objs[0]["text"] == MSG_TIMEOUT, "the next start showed %r" % objs)
            s.ui("press", CAPTION, IDOK, 5000)
        else:
            s.scenario({"update": {"ask_type": "0", "sections": ""}})
            run = s.start(exe=exe)
            while run.wait(0.2) is None and time.time() - run.started < bound:
                code, objs = s.ui("wait-box", CAPTION, 300)
                if code == 0:
                    check(False, "the next start showed %r" % objs)
                    s.ui("press", CAPTION, IDOK, 5000)
        exit_code = run.wait(bound)
        if exit_code is None:
            run.kill()
        check(exit_code == 0, "the next start ended with %r" % exit_code)
        plain = s.launch_plain(wait=20 if self.slow else 10)
        check(plain is not None, "the next start did not start the client")
        client_at = time.time()

        records = {k.lower(): v for k, v in s.manifest().items()}
        releases = read_releases(s) if signed else {}
        states = []
        for u in upgrades:
            state = u.state(s.data_dir)
            states.append(state)
            record = records.get(u.name)
            release = releases.get(u.name, (None,))[0]
            if state == "old":
                check(record == u.old_md5, "%s is old but recorded as %s" % (u.name, record))
                # A rollback may keep the newer release number as the floor.
                check(not signed or release == 1 or (after_start == "rollback" and release == 2),
                      "%s is old but its release number is %s" % (u.name, release))
            elif state == "new":
                check(record == u.md5, "%s is new but recorded as %s" % (u.name, record))
                check(not signed or release == 2, "%s is new but its release number is %s" % (u.name, release))
            else:
                check(False, "%s is %s" % (u.name, state))
            # The kept archive: the one there before, or the new one once
            # the new version is installed.
            try:
                with open(s.data(WORK, BASE, u.name + ".zip"), "rb") as f:
                    copy = f.read()
            except FileNotFoundError:
                copy = None
            before = u.old_bytes if u.delta is not None else None
            check(copy == before or (state == "new" and copy == u.bytes),
                  "%s is %s, but its kept archive is %s" % (
                      u.name, state, "absent" if copy is None else "the old one" if copy == u.old_bytes
                      else "the new one" if copy == u.bytes else "another file"))
        rolled_back = after_start is not None and "old" in states
        left = work_leftovers(s, [u.file_name for u in upgrades], releases=signed,
                              names=[u.name for u in upgrades], held=rolled_back)
        check(not left, "left in %s: %r" % (WORK, left))
        belongs = {"Kestrova.exe", "update.ini"} | DATA_FILES
        for u in upgrades:
            belongs |= set(u.new)
        stray = []
        for folder, dirs, files in os.walk(s.data_dir):
            rel_folder = os.path.relpath(folder, s.data_dir).replace(os.sep, "/")
            if rel_folder == WORK or rel_folder.startswith(WORK + "/"):
                continue  # checked above
            for name in files:
                rel = name if rel_folder == "." else rel_folder + "/" + name
                if rel not in belongs:
                    stray.append(rel)
            if rel_folder != "." and not os.listdir(folder):
                stray.append(rel_folder + "/")
        check(not stray, "not the client's: %r" % sorted(stray))
        # What became of each delta, as far as the run got: a good one is
        # used, unless the signed package is smaller than it.
        try:
            tried = [line.fields for line in support_log_lines(s.support_log()) if line.event == "delta"]
        except (ValueError, UnicodeDecodeError) as e:
            check(False, "support log: %s" % e)
            tried = []
        came = []
        for u in upgrades:
            if u.delta is None:
                continue
            seen = [f.get("result") if f.get("result") == "used" else "fallback (%s)" % f.get("reason")
                    for f in tried if f.get("package") == u.file_name]
            check(all(r in ("used", "fallback (larger than the package)") for r in seen),
                  "the delta of %s: %s" % (u.name, ", ".join(seen)))
            came.append("%s %s" % (u.name, ", ".join(seen) or "not reached"))
            self.deltas[0] += 1
            self.deltas[1] += "used" in seen
        if after_start is not None:
            self.check_after_start(upgrades, states, doing, killed_log, exe, bound, check)
            # The new client may still run (stay.txt): gone before the next upgrade asks.
            if after_start == "watch":
                time.sleep(max(0.0, client_at + CLIENT_STAYS + 1.0 - time.time()))
        print("[soak] kill seed %d: %d %spackage(s) of %.1f MB, killed at %s (aimed at %s +%.2f s): %s%s%s" % (
            seed, len(upgrades), "signed " if signed else "", total / 1e6, doing, moment, delay, ", ".join(states),
            "; delta: " + ", ".join(came) if came else "",
            "" if not problems else " -- BROKEN: " + "; ".join(problems)), flush=True)
        for u in upgrades:
            for name in (u.file_name, u.file_name + ".sig", u.delta_name if u.delta is not None else None):
                if name is None:
                    continue
                try:
                    os.unlink(os.path.join(s.files_dir, name))
                except FileNotFoundError:
                    pass
        return problems, doing

    def log_text(self):
        try:
            return self.s.support_log()
        except UnicodeDecodeError:
            return ""

    @staticmethod
    def log_fields(text, event):
        try:
            return [line.fields for line in support_log_lines(text) if line.event == event]
        except ValueError:
            return []

    def held(self):
        """{(name, md5)} the updater holds (held.txt)."""
        try:
            with open(self.s.data(WORK, HELD), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return set()
        return {tuple(line.split("\t", 1)) for line in text.splitlines() if "\t" in line}

    def after_start_phase(self, killed_log, upgrades):
        """Where a kill after the client's start landed, by what the killed
        run left: the list of a rollback under way, the backups of a watch
        (its failure logged or not: a rollback begins with its list), or
        the packages held once the rollback was done (its message up)."""
        if os.path.exists(self.s.data(WORK, *ROLLBACK_LIST.split("/"))):
            return "rollback"
        if os.path.isdir(self.s.data(WORK, WATCH_DIR)):
            failed = any(f.get("result") == "failed" for f in self.log_fields(killed_log, "watch"))
            return "watch (failure found, no rollback begun)" if failed else "watch"
        if all((u.name, u.md5) in self.held() for u in upgrades):
            return "rollback done (at its message)"
        return "after the watch"

    def check_after_start(self, upgrades, states, doing, killed_log, exe, bound, check):
        """A kill in the watch: the next start keeps the new release (and
        says the client was not watched to the end). A kill in the rollback:
        the next start finishes it, every package of the run old and held,
        which a further start with the service up shows: it downloads
        nothing, holds each package and starts the client."""
        s = self.s
        check(len(set(states)) == 1, "after a kill past the client's start the packages are %s" % states)
        next_log = self.log_text()
        next_log = next_log[len(killed_log):] if next_log.startswith(killed_log) else next_log
        if states[0] == "new":
            check(doing.startswith("watch"), "the release is new, but the kill landed in %s" % doing)
            check(not [u.name for u in upgrades if (u.name, u.md5) in self.held()],
                  "the release is new and installed, but held: %r" % sorted(self.held()))
            check(not doing.startswith("watch") or any(f.get("result") == "passed" and f.get("reason") == "not watched to the end"
                                          for f in self.log_fields(next_log, "watch")),
                  "the next start did not log the watch as passed: %r" % self.log_fields(next_log, "watch"))
            return
        if states[0] != "old":
            return  # reported already
        check(doing.startswith("rollback"), "the release is old, but the kill landed in %s" % doing)
        check(any(f.get("result") == "done" for f in self.log_fields(killed_log + next_log, "rollback")),
              "the release is old, but no rollback was logged as done")
        s.clear_launch()
        s.clear_requests()
        before = self.log_text()
        s.scenario({"update": {"ask_type": "2", "last_version": "9.9.9",
                               "sections": [s.url(u.file_name) for u in upgrades]}})
        run = s.start(exe=exe)
        code = run.wait(bound)
        if code is None:
            check(False, "a start after the rollback did not end: %r" % (s.ui("wait-box", CAPTION, 0)[1],))
            run.kill()
        check(code in (0, None), "a start after the rollback ended with %r" % code)
        check(not [r for r in s.requests() if r["path"].startswith("/update/")],
              "a start after the rollback downloaded a held package")
        check(s.launch_plain(wait=20 if self.slow else 10) is not None,
              "a start after the rollback did not start the client")
        after = self.log_text()
        held = self.log_fields(after[len(before):] if after.startswith(before) else after, "held")
        for u in upgrades:
            check(any(f.get("package") == u.name and f.get("md5") == u.md5 for f in held),
                  "%s (md5 %s) was not held after the rollback: %r" % (u.name, u.md5, held))

    def test_killed_upgrades_are_finished_or_undone(self):
        broken, landed = [], {}
        runs = [(seed, None) for seed in KILL_SEEDS]
        runs += [(seed, "watch" if seed % 2 else "rollback") for seed in WATCH_KILL_SEEDS]
        for seed, after_start in runs:
            problems, doing = self.run_once(seed, after_start)
            landed[doing] = landed.get(doing, 0) + 1
            if problems:
                broken.append("seed %d (replay: KESTROVA_SOAK_SEED=%d KESTROVA_SOAK_KILLS=%d "
                              "KESTROVA_SOAK_WATCH_KILLS=%d KESTROVA_SOAK_RUNS=0): %s"
                              % (seed, seed, after_start is None, after_start is not None,
                                 "; ".join(problems)))
        ended = landed.pop("ended", 0)
        print("[soak] kills: %d tried (shard %d/%d of %d from seed %d), %d landed (%s), %d after the "
              "run had ended; upgrades by delta: %d, rebuilt from it: %d; inconsistent states found: %d"
              % (len(runs), SHARD, SHARDS, KILLS + WATCH_KILLS, FIRST_SEED, sum(landed.values()),
                 ", ".join("%s %d" % kv for kv in sorted(landed.items())) or "-", ended,
                 self.deltas[0], self.deltas[1], len(broken)))
        self.assertEqual(broken, [], "\n".join(broken))

if __name__ == "__main__":
    unittest.main(verbosity=2)
