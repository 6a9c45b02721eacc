"""The vendor's commands on the build host, run as a vendor runs them:
kestrova-settings (autoupdate.ini), kestrova-keys (release keys) and
kestrova-release (package archives and their statements, sections, the
service's answer).

With KESTROVA_BUILD_DIR set (CTest, inside a Wine session) their output is
also read back by the updater's own code: updaterprobe.exe signs a query with
the written settings file, installs the written archives and judges the
statements (updaterprobe_signed.exe: a build that pins the fixture keys
inuse and standby).
"""

import hashlib
import io
import json
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import ssl
import tempfile
import time
import unittest
import unittest.mock
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import package_delta  # noqa: E402
import release_signing as rs  # noqa: E402
import release_tool as rt  # noqa: E402
import settings_file as sf  # noqa: E402
import update_service as svc  # noqa: E402
from cert_fixture import TestCertificates  # noqa: E402

BUILD_DIR = os.environ.get("KESTROVA_BUILD_DIR")
PROBE = os.path.join(BUILD_DIR, "tools", "updaterprobe.exe") if BUILD_DIR else None
PROBE_SIGNED = os.path.join(BUILD_DIR, "tools", "updaterprobe_signed.exe") if BUILD_DIR else None
# The 32-bit build runs under emulation, seconds a start: the signing tools'
# own logic is the same for both, and the 32-bit updater's statement checks
# are tried by its unit and end-to-end tests.
SLOW = bool(BUILD_DIR) and "i686" in os.path.basename(os.path.normpath(BUILD_DIR))
RELEASE_KEYS = os.path.join(os.path.dirname(HERE), "fixtures", "release-keys")
FIPS_KEY = "000102030405060708090A0B0C0D0E0F"
BASE = "https://cdn.example.net/kestrova"


def run(tool, *args, stdin=b""):
    """(exit code, stdout, stderr) of a command in tools/."""
    out = subprocess.run([sys.executable, os.path.join(TOOLS, tool)] + list(args), input=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return out.returncode, out.stdout.decode("utf-8"), out.stderr.decode("utf-8")


def key_file(name):
    """A fixture key pair's private key: inuse, standby (both pinned by the
    signed test builds) or rogue (pinned by none)."""
    return os.path.join(RELEASE_KEYS, name + ".key")


def public_key(name):
    with open(os.path.join(RELEASE_KEYS, name + ".pub"), encoding="ascii") as f:
        return f.read().strip()


def cmake_cache(build_dir):
    """KESTROVA_* values of a build's CMakeCache.txt."""
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("KESTROVA_") and "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":")[0]] = value
    return cache


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="deploy-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return full

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()


# ---------------------------------------------------------------------------
class SettingsCipherTest(unittest.TestCase):
    def test_known_answers(self):
        key = bytes.fromhex(FIPS_KEY)
        # FIPS-197 appendix C.1
        self.assertEqual(sf.ecb_encrypt(key, bytes.fromhex("00112233445566778899aabbccddeeff")).hex(),
                         "69c4e0d86a7b0430d8cdb78070b4c55a")
        self.assertEqual(sf.ecb_decrypt(key, bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")).hex(),
                         "00112233445566778899aabbccddeeff")
        # The same texts the Windows writer's tests check against openssl.
        self.assertEqual(sf.protect(key, "app-k\u00e9".encode()), "0AD79C256B406E26FD975C2FF8E060C7")
        self.assertEqual(sf.protect(key, b"exactly16bytes!!"), "4B39391F6BD0F5B50E0F9A4173E27435")
        self.assertEqual(sf.protect(key, b"exactly16bytes!!x"),
                         "4B39391F6BD0F5B50E0F9A4173E27435830AA0BD3B2A0B3309A937CA089FF5D5")

    def test_values_open_as_the_updater_reads_them(self):
        key = bytes.fromhex(FIPS_KEY)
        stored = sf.protect(key, b"hello")
        spaced = " ".join(stored[i:i + 2] for i in range(0, len(stored), 2)).lower()
        cases = [
            ("upper case", stored, "hello"),
            ("lower case with blanks", spaced, "hello"),
            ("one block and a partial one", stored + "0A0B0C0D", "hello"),
            ("128 bytes, the most that counts", sf.protect(key, b"x" * 128), "x" * 128),
        ]
        for name, value, text in cases:
            with self.subTest(name):
                self.assertEqual(sf.open_value(key, value).text, text)
        wrong = sf.open_value(bytes(16), stored)
        self.assertIsNone(wrong.text)
        self.assertIn("does not decrypt", wrong.problem)


class SettingsCommandTest(TempDirTest):
    def test_writes_what_the_windows_writer_writes(self):
        code, out, err = run("kestrova-settings", "write", "--out", self.path("autoupdate.ini"),
                             "--appkey", "app-key-1", "--secret", "s3cret-of-exactly-32-bytes-long",
                             "--key", FIPS_KEY)
        self.assertEqual(code, 0, err)
        key = bytes.fromhex(FIPS_KEY)
        self.assertEqual(self.read("autoupdate.ini"),
                         b"[main]\r\nadk=000102030405060708090A0B0C0D0E0F\r\n[msg]\r\nadkv1="
                         + sf.protect(key, b"app-key-1").encode() + b"\r\nads="
                         + sf.protect(key, b"s3cret-of-exactly-32-bytes-long").encode() + b"\r\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("autoupdate.ini")).st_mode), 0o600)
        self.assertNotIn("app-key-1", out + err)
        self.assertNotIn("s3cret", out + err)

    def test_credentials_from_a_file_or_stdin_and_random_keys(self):
        creds = "# service credentials\nappkey = app-key-1\nsecret=s3cret two\n"
        self.write("creds.txt", creds)
        outputs = []
        for name, args, stdin in (("file", ["--from", self.path("creds.txt")], b""),
                                  ("stdin", ["--from", "-"], creds.encode()),
                                  ("again", ["--from", self.path("creds.txt")], b"")):
            code, out, err = run("kestrova-settings", "write", "--out", self.path(name + ".ini"),
                                 *args, stdin=stdin)
            self.assertEqual(code, 0, err)
            key_problem, appkey, secret = sf.read_file(self.path(name + ".ini"))
            self.assertEqual((key_problem, appkey.text, secret.text), (None, "app-key-1", "s3cret two"))
            outputs.append(self.read(name + ".ini"))
        self.assertEqual(len(set(outputs)), 3, "every file gets its own random key")

    def test_bad_input_is_refused_and_nothing_written(self):
        self.write("twice.txt", "appkey=a\nappkey=b\nsecret=s\n")
        self.write("typo.txt", "appkey=a\nsecert=s\n")
        self.write("with-key.txt", "appkey=a\nsecret=s\n")
        cases = [
            # (arguments, what the message must say)
            (["--appkey", "a", "--secret", "s", "--key", "0011"], "32 hexadecimal digits (16 bytes); got 4"),
            (["--appkey", "a", "--secret", "s", "--key", FIPS_KEY + "00"], "got 34 digits"),
            (["--appkey", "a", "--secret", "s", "--key", "zz" * 16], "holds other characters"),
            (["--appkey", "a", "--secret", "s", "--key", "00-11" * 6 + "00"], "holds other characters"),
            (["--appkey", "a&b", "--secret", "s"], "must not contain '&'"),
            (["--appkey", "a+b c", "--secret", "s"], "must not contain ' ' '+'"),
            (["--appkey", "", "--secret", "s"], "the application key is empty"),
            (["--appkey", "a", "--secret", "x" * 129], "129 bytes; the updater reads at most 128"),
            (["--appkey", "a", "--secret", "s\u00e9"], "must be printable ASCII"),
            (["--appkey", "a"], "no secret"),
            (["--from", self.path("twice.txt")], "appkey given twice"),
            (["--from", self.path("typo.txt")], "line 2: expected appkey=, secret= or key="),
            (["--from", self.path("with-key.txt"), "--appkey", "b"], "given both"),
        ]
        for args, message in cases:
            for existing in (None, b"[main]\r\nadk=old\r\n"):
                with self.subTest(args=args, existing=existing):
                    target = self.path("out.ini")
                    if existing is None:
                        if os.path.exists(target):
                            os.unlink(target)
                    else:
                        self.write("out.ini", existing)
                    code, out, err = run("kestrova-settings", "write", "--out", target, *args)
                    self.assertEqual(code, 2, err)
                    self.assertIn(message, err)
                    if existing is None:
                        self.assertFalse(os.path.exists(target))
                    else:
                        self.assertEqual(self.read("out.ini"), existing)
                    self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith(".")), [])

    def test_verify_shows_the_start_of_the_key_and_never_the_secret(self):
        key = bytes.fromhex(FIPS_KEY)
        good = ("[MAIN]\r\nADK=%s\r\n[Msg]\r\nadkv1=%s\r\nads=%s\r\n"
                % (FIPS_KEY.lower(), sf.protect(key, b"vendor-app-key-7").lower(),
                   sf.protect(key, b"the-secret-text")))
        cases = [
            # (file, exit code, lines that must appear)
            (good, 0, ["16-byte key", "application key vend... (16 characters)",
                       "signing secret decrypts", "OK"]),
            (good.replace("ADK=000102", "ADK=ff0102"), 1,
             ["application key does not decrypt", "signing secret does not decrypt", "NOT USABLE"]),
            (good.split("ads=")[0], 1, ["signing secret missing", "NOT USABLE"]),
            (good.replace("ADK=%s" % FIPS_KEY.lower(), "ADK=0001020304"), 1,
             ["not 32 hex digits (10 characters)", "does not decrypt"]),
        ]
        for text, code, lines in cases:
            with self.subTest(lines[0]):
                self.write("check.ini", text)
                rc, out, err = run("kestrova-settings", "verify", self.path("check.ini"))
                self.assertEqual(rc, code, out + err)
                for line in lines:
                    self.assertIn(line, out)
                self.assertNotIn("the-secret-text", out + err)
                self.assertNotIn("vendor-app-key-7", out + err)
        rc, out, err = run("kestrova-settings", "verify", self.path("absent.ini"))
        self.assertEqual(rc, 1)
        self.assertIn("absent.ini", err)

    def test_fingerprint_of_a_launch_key(self):
        key = "3f8a1c9e5b7d20461e9c8a7b5d3f2e10"   # the default KESTROVA_LAUNCH_KEY
        expected = hashlib.sha256(bytes.fromhex(key)).hexdigest()[:8]
        self.assertEqual(expected, "2acd4b22")
        for text in (key, key.upper(), " %s\n" % key):
            with self.subTest(text=text):
                self.assertEqual(run("kestrova-settings", "fingerprint", text)[:2], (0, expected + "\n"))
        self.assertEqual(run("kestrova-settings", "fingerprint", FIPS_KEY)[1].strip(),
                         hashlib.sha256(bytes(range(16))).hexdigest()[:8])
        for bad in (key[:-1], key + "0", "g" + key[1:]):
            with self.subTest(bad=bad):
                code, out, err = run("kestrova-settings", "fingerprint", bad)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn("32 hexadecimal digits", err)


# ---------------------------------------------------------------------------
def zip_of(items):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(zipfile.ZipInfo(name), data)
    return buf.getvalue()


def stored_names(archive):
    """{stored name bytes: UTF-8 flag} of an archive's items, read from the
    raw records; the local record of each item must agree with the central
    one."""
    names = {}
    at = 0
    while True:
        at = archive.find(b"PK\x01\x02", at)
        if at < 0:
            return names
        flags, = struct.unpack_from("<H", archive, at + 8)
        size, = struct.unpack_from("<H", archive, at + 28)
        local, = struct.unpack_from("<I", archive, at + 42)
        name = archive[at + 46:at + 46 + size]
        local_flags, local_size = struct.unpack_from("<H", archive, local + 6)[0], \
            struct.unpack_from("<H", archive, local + 26)[0]
        assert (local_flags & 0x800, archive[local + 30:local + 30 + local_size]) == \
            (flags & 0x800, name), name
        names[name] = bool(flags & 0x800)
        at += 46


class _RawNameInfo(zipfile.ZipInfo):
    __slots__ = ("raw",)

    def _encodeFilenameFlags(self):  # noqa: N802 - zipfile's own hook
        return self.raw, self.flag_bits


def zip_with_raw_name(raw, data):
    """An archive of one item stored under the name bytes `raw`, without
    the UTF-8 flag."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        info = _RawNameInfo(raw.decode("latin-1"))
        info.raw = raw
        z.writestr(info, data)
    return buf.getvalue()


def marked_encrypted(data):
    """An archive of one item whose records say it is encrypted (flag bit 0)."""
    data = bytearray(data)
    central = data.rfind(b"PK\x01\x02")
    for at in (6, central + 8):
        data[at] |= 1
    return bytes(data)


class ReleaseCommandTest(TempDirTest):
    """Without the probe: what the command writes and refuses."""

    def release(self, *extra, src="src", out="out"):
        return run("kestrova-release", self.path(src), "--out", self.path(out), "--base-url", BASE,
                   "--version", "2.1.0", "--no-check", *extra)

    def make_source(self):
        self.write("src/client/Kestrova.exe", b"client")
        self.write("src/client/res/logo.dat", b"logo")
        self.write("src/client/\u7b80\u5386.txt", b"chinese name")
        self.write("src/client/payload.zip/lib/engine.dll", b"engine")
        self.write("src/client/payload.zip/docs/manual.zip", b"a file, not an archive")
        self.write("src/updater/autoupdate.exe", b"next updater")
        self.write("src/skin.zip", zip_of([("skin/a.png", b"png")]))

    def test_archives_sections_and_answer(self):
        self.make_source()
        code, out, err = self.release("--order", "updater")
        self.assertEqual(code, 0, err)
        with open(self.path("out", "release.json"), encoding="utf-8") as f:
            record = json.load(f)
        names = [p["name"] for p in record["packages"]]
        self.assertEqual(names, ["updater", "client", "skin"])
        files = []
        for pkg in record["packages"]:
            data = self.read(os.path.join("out", pkg["file"]))
            md5 = hashlib.md5(data).hexdigest()
            self.assertEqual(pkg["file"], "%s_%s.zip" % (pkg["name"], md5))
            files.append(pkg["file"])
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         sorted(files + ["answer.json", "release.json", "sections.txt"]))
        sections = ";".join(BASE + "/" + f for f in files)
        self.assertEqual(self.read("out/sections.txt").decode(), sections + "\n")
        with open(self.path("out", "answer.json"), encoding="utf-8") as f:
            answer = json.load(f)
        self.assertEqual((answer["code"], answer["data"]),
                         (0, {"ask_type": "2", "ask_tip": "", "last_version": "2.1.0", "sections": sections}))
        self.assertIsInstance(answer["ts"], int)
        printed = out.splitlines()
        self.assertIn(sections, printed)
        self.assertEqual(json.loads(printed[-1])["data"], answer["data"])
        self.assertIn("updater/autoupdate.exe lands as autoupdatecpy.exe", out)

        # The client package: the nested folder became one archive item.
        with zipfile.ZipFile(self.path("out", files[1]), metadata_encoding="gbk") as z:
            self.assertEqual(z.namelist(), ["Kestrova.exe", "\u7b80\u5386.txt", "payload.zip", "res/",
                                            "res/logo.dat"])
            self.assertFalse(z.getinfo("\u7b80\u5386.txt").flag_bits & 0x800, "a GBK name, no flag")
            with zipfile.ZipFile(io.BytesIO(z.read("payload.zip"))) as nested:
                self.assertEqual(sorted(nested.namelist()),
                                 ["docs/", "docs/manual.zip", "lib/", "lib/engine.dll"])
        # A ready archive is published unchanged.
        self.assertEqual(self.read(os.path.join("out", files[2])), self.read("src/skin.zip"))

    def test_unchanged_files_keep_the_package_name(self):
        self.make_source()
        self.assertEqual(self.release(out="one")[0], 0)
        os.utime(self.path("src/client/res/logo.dat"), (1e9, 1e9))
        self.assertEqual(self.release(out="two")[0], 0)
        self.assertEqual(self.release("--keep-times", out="three")[0], 0)
        one, two, three = (sorted(os.listdir(self.path(d))) for d in ("one", "two", "three"))
        self.assertEqual(one, two)
        self.assertNotEqual([n for n in one if n.startswith("client_")],
                            [n for n in three if n.startswith("client_")])

    def test_refused_sources_write_nothing(self):
        cases = [
            # (entries of the source folder, what the message must say)
            ({"Core/a.txt": b"a"}, "holds upper-case letters"),
            ({"core_2/a.txt": b"a"}, "holds '_'"),
            ({"cafe/a.txt": b"a"}, "could occur inside any package file name"),
            ({"zip/a.txt": b"a"}, "could occur inside any package file name"),
            ({"core/a.txt": b"a", "core.zip": zip_of([("b.txt", b"b")])}, "given twice"),
            ({"core/a.txt": b"a", "score/b.txt": b"b"}, "package name core occurs in score_"),
            ({"core/a.txt": b"a", "notes.txt": b"n"}, "neither a package folder nor a ready .zip"),
            ({"core/docs/old.zip": b"z"}, "only a nested archive at the top of a package"),
            ({"core/data.zip": b"not an archive"}, "but it is none"),
            ({"core/Readme.txt": b"1", "core/README.txt": b"2"}, "Windows names ignore letter case"),
            ({"core/Res/a.txt": b"1", "core/res/b.txt": b"2"}, "differ only in letter case"),
            ({"core/autoupdate.exe": b"1", "core/autoupdatecpy.exe": b"2"}, "lands on autoupdatecpy.exe"),
            # (Device names are the updater's judgement: UpdaterReadsTheOutputTest.)
            ({"core/a?.txt": b"1"}, "not allowed in Windows file names"),
            ({"core/dot./a.txt": b"1"}, "ends in '.' or blank"),
            ({"core/back\\slash.txt": b"1"}, "Windows reads as a folder separator"),
            ({"core/" + "n" * 200 + "/" + "m" * 60: b"1"}, "the updater reads at most 259"),
            ({"empty/.keep/": None}, "package installs no file"),
            ({"core.zip": zip_of([("/etc/passwd", b"x")])}, "absolute name"),
            ({"core.zip": zip_of([("C:/x.txt", b"x")])}, "drive name"),
            ({"core.zip": zip_of([("a/../../x.txt", b"x")])}, "holds '..'"),
            ({"core.zip": zip_of([("a\\..\\x.txt", b"x")])}, "holds '..'"),
            ({"core.zip": marked_encrypted(zip_of([("x.txt", b"x")]))}, "encrypted item"),
            ({"core.zip": b"PK-not-really"}, "not a ZIP archive"),
            ({"core/in.zip": zip_of([("../up.txt", b"x")])}, "holds '..'"),
        ]
        for entries, message in cases:
            with self.subTest(message):
                for folder in ("src", "out"):
                    shutil.rmtree(self.path(folder), ignore_errors=True)
                os.makedirs(self.path("src"))
                for rel, data in entries.items():
                    if data is None:
                        os.makedirs(self.path("src", rel), exist_ok=True)
                    else:
                        self.write(os.path.join("src", rel), data)
                code, out, err = self.release()
                self.assertEqual(code, 2, out + err)
                self.assertIn("nothing written", err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".")], [])

    def test_refused_arguments(self):
        self.make_source()
        self.write("busy/old.txt", b"o")
        cases = [
            (["--base-url", "http://cdn.example.net/k"], "out", "must be an https:// URL"),
            (["--base-url", "https://cdn.example.net/a;b"], "out", "must be an https:// URL"),
            (["--codepage", "nowhere"], "out", "unknown code page"),
            (["--order", "nosuch"], "out", "no package nosuch"),
            ([], "busy", "exists and is not an empty folder"),
            (["--release", "3"], "out", "go with --sign-key"),
            (["--client-id", "Acme"], "out", "go with --sign-key"),
            (["--sign-key", os.path.join(RELEASE_KEYS, "inuse.pub")], "out",
             "is not an Ed25519 private key"),
            (["--sign-key", key_file("inuse"), "--release", "0"], "out", "1 or more"),
            (["--sign-key", key_file("inuse"), "--client-id", "Acme Ltd"], "out",
             "printable ASCII without blanks"),
        ] + self.previous_not_a_release()
        for args, out_dir, message in cases:
            with self.subTest(message):
                code, out, err = self.release(*args, out=out_dir)
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual(os.listdir(self.path("busy")), ["old.txt"])

    def previous_not_a_release(self):
        """Cases of test_refused_arguments: --previous folders no delta may
        start from (users never had their archives)."""
        self.assertEqual(self.release(out="prev")[0], 0)
        with open(self.path("prev", "release.json"), encoding="utf-8") as f:
            first = json.load(f)["packages"][0]["file"]
        for name in ("changed", "missing", "damaged"):
            shutil.copytree(self.path("prev"), self.path(name))
        with open(self.path("changed", first), "ab") as f:
            f.write(b"\0")
        os.unlink(self.path("missing", first))
        self.write("damaged/release.json", '{"version": "2.0", "packages": [{"name": "client"}]}')
        return [
            (["--previous", self.path("src")], "out", "holds no release.json: not a release folder"),
            (["--previous", self.path("prev", "release.json")], "out", "not a folder"),
            (["--previous", self.path("prev"), "--previous", self.path("changed")], "out",
             "%s changed after the release was made" % first),
            (["--previous", self.path("missing")], "out", "%s is missing" % first),
            (["--previous", self.path("damaged")], "out", "its release.json is damaged"),
        ]

    def test_package_names_of_earlier_releases_are_kept_apart(self):
        # Users keep the records of earlier packages; the updater finds a
        # package's record by substring, so "ui" would stand for "core-ui".
        steps = [
            # (package folders, exit code, what the error must say)
            (["ui", "base"], 0, None),
            (["core-ui"], 2, "package name core-ui contains ui, a package of an earlier release"),
            (["bas"], 2, "package name bas is contained in base, a package of an earlier release"),
            (["ui", "tools"], 0, None),           # the same package again, and a new one
            (["tool"], 2, "is contained in tools"),  # names of every release are kept
        ]
        for i, (names, code, message) in enumerate(steps):
            with self.subTest(names=names):
                shutil.rmtree(self.path("src"), ignore_errors=True)
                for name in names:
                    self.write("src/%s/%s.dat" % (name, name), name.encode())
                rc, out, err = self.release(out="releases/r%d" % i)
                self.assertEqual(rc, code, out + err)
                if message:
                    self.assertIn(message, err)
                    self.assertIn("on every run", err)
                    self.assertFalse(os.path.exists(self.path("releases", "r%d" % i)))
        published = rt.read_published(self.path("releases", rt.PUBLISHED_FILE))
        self.assertEqual(published, {"ui", "base", "tools"})
        # An explicit list is read (and kept) instead.
        self.write("elsewhere.txt", "# kept by hand\ncore-ui  # first in 0.9\n")
        shutil.rmtree(self.path("src"))
        self.write("src/ui/a.dat", b"a")
        rc, out, err = self.release("--published", self.path("elsewhere.txt"), out="other/r")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("package name ui is contained in core-ui", err)

    def test_signed_releases_are_numbered_above_the_last(self):
        # A list kept before releases were signed: names only.
        self.write("releases/" + rt.PUBLISHED_FILE, "# kept by hand\nbase  # first in 0.9\n")
        self.write("src/core/a.dat", b"core")
        self.write("src/skin.zip", zip_of([("skin/a.png", b"png")]))
        inuse, standby = key_file("inuse"), key_file("standby")
        steps = [
            # (arguments, exit code, release number or what the error must say, client id)
            ([], 0, None, None),   # unsigned: no statement, no number taken
            (["--sign-key", inuse], 0, 1, "Tarnwick"),
            (["--sign-key", inuse, "--release", "1"], 2, "--release 1 is not above 1", None),
            (["--sign-key", standby, "--release", "5"], 0, 5, "Tarnwick"),
            (["--sign-key", inuse, "--client-id", "Acme"], 0, 6, "Acme"),
        ]
        keys = [public_key("inuse"), public_key("standby")]
        for i, (args, code, expected, client) in enumerate(steps):
            with self.subTest(args=args):
                out_dir = "releases/r%d" % i
                rc, out, err = self.release(*args, out=out_dir)
                self.assertEqual(rc, code, out + err)
                if code != 0:
                    self.assertIn(expected, err)
                    self.assertFalse(os.path.exists(self.path(out_dir)))
                    continue
                with open(self.path(out_dir, "release.json"), encoding="utf-8") as f:
                    record = json.load(f)
                self.assertEqual(record.get("release"), expected)
                archives = [p["file"] for p in record["packages"]]
                statements = [] if expected is None else [a + ".sig" for a in archives]
                self.assertEqual(sorted(os.listdir(self.path(out_dir))), sorted(
                    archives + statements + ["answer.json", "release.json", "sections.txt"]))
                for name in statements:
                    archive = self.read(os.path.join(out_dir, name[:-4]))
                    verdict = rs.check_statement(self.read(os.path.join(out_dir, name)), keys,
                                                 client, name[:-4], archive)
                    self.assertEqual((verdict.reason, verdict.release), ("ok", expected), name)
        names, last = rt.read_published_list(self.path("releases", rt.PUBLISHED_FILE))
        self.assertEqual((names, last), ({"base", "core", "skin"}, 6))

    def test_release_numbers_never_restart(self):
        """The next number is above the published list and every --previous
        release, wherever --out is: a number below what users installed is
        refused by every updater as a replay."""
        inuse = key_file("inuse")
        self.write("src/core/a.dat", b"core 1")
        for r in ("r1", "r2"):
            self.assertEqual(self.release("--sign-key", inuse, out="releases/" + r)[0], 0)
        self.write("src/core/a.dat", b"core 3")
        self.write("stale.txt", "core\n@release 1 2.1.0\n")
        r2 = ["--previous", self.path("releases", "r2")]
        cases = [
            # (arguments, --out, exit code, release number or what the error must say)
            (r2, "elsewhere/r3", 0, 3),
            (r2 + ["--release", "2"], "elsewhere2/r3", 2,
             "--release 2 is not above 2, the release of --previous %s" % self.path("releases", "r2")),
            (["--release", "2"], "releases/r3", 2, "--release 2 is not above 2, the last signed "
             "release in %s" % self.path("releases", rt.PUBLISHED_FILE)),
            (r2 + ["--published", self.path("stale.txt")], "other/r3", 2,
             "--previous %s is release 2, newer than the last signed release in %s (1)"
             % (self.path("releases", "r2"), self.path("stale.txt"))),
            (r2, "releases/r3", 0, 3),
        ]
        for args, out_dir, code, expected in cases:
            with self.subTest(args=args, out=out_dir):
                rc, out, err = self.release("--sign-key", inuse, *args, out=out_dir)
                self.assertEqual(rc, code, out + err)
                if code != 0:
                    self.assertIn(expected, " ".join(err.split()))
                    self.assertFalse(os.path.exists(self.path(out_dir)))
                    continue
                with open(self.path(out_dir, "release.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["release"], expected)

    def test_unchanged_packages_are_signed_again_with_the_new_number(self):
        """An updater refuses any statement below the highest release it
        installed: an unchanged package of release 2 (same archive, same
        file name) carries a statement of release 2, and the vendor is told
        to upload it over the old one."""
        self.write("src/core/a.dat", b"core")
        self.write("src/ui/b.dat", b"ui 1")
        inuse = key_file("inuse")
        self.assertEqual(self.release("--sign-key", inuse, out="releases/r1")[0], 0)
        self.write("src/ui/b.dat", b"ui 2")
        rc, out, err = self.release("--sign-key", inuse, "--previous", self.path("releases/r1"),
                                    out="releases/r2")
        self.assertEqual(rc, 0, out + err)
        files = {}
        for r in ("r1", "r2"):
            with open(self.path("releases", r, "release.json"), encoding="utf-8") as f:
                files[r] = {p["name"]: p["file"] for p in json.load(f)["packages"]}
        self.assertEqual(files["r1"]["core"], files["r2"]["core"])
        self.assertNotEqual(files["r1"]["ui"], files["r2"]["ui"])
        keys = [public_key("inuse")]
        for name, file_name in files["r2"].items():
            archive = self.read(os.path.join("releases", "r2", file_name))
            statement = self.read(os.path.join("releases", "r2", file_name + ".sig"))
            self.assertEqual(rs.check_statement(statement, keys, "Tarnwick", file_name, archive)[:2],
                             ("ok", 2), name)
        notes = [line for line in out.splitlines() if "signed again" in line]
        self.assertEqual(len(notes), 1, out)
        self.assertIn("core is unchanged since 2.1.0 and signed again as release 2: upload its new .sig",
                      notes[0])

    def test_out_folder_parents_permissions_and_exit_codes(self):
        self.make_source()
        self.write("a-file", b"not a folder")
        old = os.umask(0o022)
        try:
            cases = [
                # (--out, exit code)
                ("new/parents/release", 0),       # missing parents are made
                ("a-file/release", 3),            # cannot be written: exit code 3
                ("new/parents/release", 2),       # not empty now: refused
            ]
            for out_dir, code in cases:
                with self.subTest(out=out_dir, code=code):
                    rc, out, err = self.release(out=out_dir)
                    self.assertEqual(rc, code, out + err)
        finally:
            os.umask(old)
        release = self.path("new/parents/release")
        self.assertEqual(stat.S_IMODE(os.stat(release).st_mode), 0o755)
        for name in os.listdir(release):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(release, name)).st_mode), 0o644, name)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".release")], [])

    def test_test_builds_are_never_taken_for_the_check(self):
        # build/x86_64 and build/i686 carry the default names, not the
        # vendor's: without --probe only the shipped build's probe is taken.
        shipped = os.path.join(os.path.dirname(TOOLS), "build", "production", "i686", "tools",
                               "updaterprobe.exe")
        if os.path.exists(shipped):
            self.skipTest("this checkout has a shipped build, which is the default then")
        self.make_source()
        env = dict(os.environ)
        env.pop("KESTROVA_PROBE", None)
        out = subprocess.run([sys.executable, os.path.join(TOOLS, "kestrova-release"),
                              self.path("src"), "--out", self.path("out"), "--base-url", BASE,
                              "--version", "2.1.0"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=600)
        err = out.stderr.decode()
        self.assertEqual(out.returncode, 2, err)
        self.assertIn("pass --probe", err)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_item_names_are_written_as_every_updater_reads_them(self):
        """A name that fits in GBK is stored in GBK without the UTF-8 flag
        (updaters in the field write stored names as they are, and users'
        PCs are Chinese ones); any other in UTF-8 with the flag. Either way
        the tool warns about no code page, whichever --codepage is given."""
        cases = [
            # (item name, UTF-8 flag, stored bytes)
            ("plain.txt", False, b"plain.txt"),
            ("\u7b80\u5386.txt", False, "\u7b80\u5386.txt".encode("gbk")),
            ("caf\u00e9.txt", False, b"caf\xa8\xa6.txt"),           # GBK holds pinyin letters
            ("stra\u00dfe.txt", True, "stra\u00dfe.txt".encode("utf-8")),
            ("\U0001F600.txt", True, "\U0001F600.txt".encode("utf-8")),
            ("\ud55c.txt", True, "\ud55c.txt".encode("utf-8")),         # Hangul: not in GBK
            ("\u7b80/\u00df.dat", True, "\u7b80/\u00df.dat".encode("utf-8")),
        ]
        for name, _, _ in cases:
            self.write("src/core/" + name, name.encode("utf-8"))
            self.write("src/core/payload.zip/lib/" + name, b"nested")
        for codepage in ("936", "1252"):
            with self.subTest(codepage=codepage):
                out_dir = "out" + codepage
                code, out, err = self.release("--codepage", codepage, out=out_dir)
                self.assertEqual(code, 0, err)
                self.assertNotIn("code page", err)
                with open(self.path(out_dir, "release.json"), encoding="utf-8") as f:
                    archive = self.read(os.path.join(out_dir, json.load(f)["packages"][0]["file"]))
                stored = stored_names(archive)
                nested = stored_names(zipfile.ZipFile(io.BytesIO(archive)).read("payload.zip"))
                for name, utf8, raw in cases:
                    with self.subTest(name=name):
                        self.assertEqual(stored[raw], utf8)
                        self.assertEqual(nested[b"lib/" + raw], utf8)
                # As the updater reads them, the names are the source's.
                self.assertEqual(sorted(i.name for i in rt.read_zip(archive, "core")
                                        if not i.is_dir and i.name != "payload.zip"),
                                 sorted(name for name, _, _ in cases))

    def test_ready_archives_with_names_that_are_not_gbk_are_refused(self):
        # A name stored without the flag in code page 1252 bytes: updaters
        # read it as GBK, and 0xE9 followed by '.' is no GBK character.
        self.write("src/core.zip", zip_with_raw_name(b"caf\xe9.t", b"x"))
        code, out, err = self.release()
        self.assertEqual(code, 2, out + err)
        self.assertIn("not GBK", err)


# ---------------------------------------------------------------------------
ARCHIVE = zip_of([("a.txt", b"the package")])
FILE = "core_%s.zip" % hashlib.md5(ARCHIVE).hexdigest()


class ReleaseStatementTest(unittest.TestCase):
    """release_signing's statements against the fixture keys; the updater's
    own judgement of the same bytes is compared in UpdaterReadsTheOutputTest."""

    @classmethod
    def setUpClass(cls):
        cls.good = rs.make_statement(key_file("inuse"), "Tarnwick", FILE, ARCHIVE, 7)

    def judge(self, data, archive=ARCHIVE, keys=None):
        return rs.check_statement(data, keys or [public_key("inuse"), public_key("standby")],
                                  "Tarnwick", FILE, archive)

    def test_signed_by_either_pinned_key(self):
        by_standby = rs.make_statement(key_file("standby"), "Tarnwick", FILE, ARCHIVE, 7)
        self.assertEqual(self.judge(self.good), ("ok", 7, 0))
        self.assertEqual(self.judge(by_standby), ("ok", 7, 1))
        self.assertEqual(self.judge(self.good, keys=[public_key("rogue")]).reason, "bad-signature")
        # The signature covers exactly the bytes before "signature ", as
        # openssl itself checks them with the key file's own public half.
        cut = self.good.index(b"signature ")
        with tempfile.TemporaryDirectory() as work:
            files = {"msg": self.good[:cut], "sig": bytes.fromhex(self.good[cut + 10:-1].decode())}
            for name, data in files.items():
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
            subprocess.run(["openssl", "pkey", "-in", key_file("inuse"), "-pubout", "-out",
                            os.path.join(work, "pub.pem")], check=True)
            out = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                                  os.path.join(work, "pub.pem"), "-in", os.path.join(work, "msg"),
                                  "-sigfile", os.path.join(work, "sig")], stdout=subprocess.PIPE)
        self.assertEqual(out.returncode, 0, out.stdout)

    def test_changed_statements_are_refused(self):
        good = self.good
        lines = good.split(b"\n")

        def field(name, value):
            return b"\n".join(l if not l.startswith(name + b" ") else name + b" " + value
                              for l in lines)

        def resigned(client="Tarnwick", file=FILE, archive=ARCHIVE):
            return rs.make_statement(key_file("inuse"), client, file, archive, 7)
        sha = lines[4][7:]
        cases = [
            # (what, statement bytes, archive that arrived, the verdict)
            ("none fetched", None, ARCHIVE, "missing"),
            ("client changed", field(b"client", b"Tarnwicj"), ARCHIVE, "bad-signature"),
            ("file changed", field(b"file", FILE.replace("core", "cord").encode()), ARCHIVE,
             "bad-signature"),
            ("size changed", field(b"size", b"%d" % (len(ARCHIVE) + 1)), ARCHIVE, "bad-signature"),
            ("sha256 changed", field(b"sha256", sha[:-1] + (b"0" if sha[-1:] != b"0" else b"1")),
             ARCHIVE, "bad-signature"),
            ("release raised", field(b"release", b"8"), ARCHIVE, "bad-signature"),
            ("signature changed", good[:-2] + (b"0" if good[-2:-1] != b"0" else b"1") + b"\n",
             ARCHIVE, "bad-signature"),
            ("another client, signed", resigned(client="Acme"), ARCHIVE, "other-client"),
            ("another file, signed", resigned(file="skin_" + FILE[5:]), ARCHIVE, "other-file"),
            ("other bytes arrived", good, ARCHIVE[:-1] + b"\xff", "other-hash"),
            ("fewer bytes arrived", good, ARCHIVE[:-1], "other-size"),
            ("trailing text", good + b"x", ARCHIVE, "malformed"),
            ("blank line after", good + b"\n", ARCHIVE, "malformed"),
            ("no final line end", good[:-1], ARCHIVE, "malformed"),
            ("CRLF line ends", good.replace(b"\n", b"\r\n"), ARCHIVE, "malformed"),
            ("upper-case sha256", field(b"sha256", sha.upper()), ARCHIVE, "malformed"),
            ("upper-case signature", good[:good.index(b"signature ") + 10]
             + good[good.index(b"signature ") + 10:].upper(), ARCHIVE, "malformed"),
            ("leading zero in size", field(b"size", b"0%d" % len(ARCHIVE)), ARCHIVE, "malformed"),
            ("leading zero in release", field(b"release", b"07"), ARCHIVE, "malformed"),
            ("release 0", field(b"release", b"0"), ARCHIVE, "malformed"),
            ("signed release", field(b"release", b"+7"), ARCHIVE, "malformed"),
            ("release of 20 digits", field(b"release", b"1" + b"0" * 19), ARCHIVE, "malformed"),
            ("two blanks", field(b"client", b" Tarnwick"), ARCHIVE, "malformed"),
            ("fields swapped", b"\n".join([lines[0], lines[2], lines[1]] + lines[3:]), ARCHIVE,
             "malformed"),
            ("another format version", good.replace(b"statement 1", b"statement 2"), ARCHIVE,
             "malformed"),
            ("over 2048 bytes", good + b" " * (rs.MAX_STATEMENT_BYTES + 1 - len(good)), ARCHIVE,
             "too-large"),
        ]
        for what, data, archive, reason in cases:
            with self.subTest(what):
                self.assertEqual(self.judge(data, archive).reason, reason)


class KeysCommandTest(TempDirTest):
    def test_new_key_pair(self):
        code, out, err = run("kestrova-keys", "new", self.path("offline", "keys"))
        self.assertEqual(code, 0, err)
        printed = out.strip()
        self.assertRegex(printed, r"^[0-9a-f]{64}$")
        self.assertEqual(self.read("offline/keys/release.pub"), printed.encode() + b"\n")
        key = self.path("offline", "keys", "release.key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertTrue(self.read("offline/keys/release.key").startswith(b"-----BEGIN PRIVATE KEY-----"))
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(der[-32:].hex(), printed)
        self.assertEqual(run("kestrova-keys", "show", key)[1].strip(), printed)
        code, again, err = run("kestrova-keys", "new", self.path("other"))
        self.assertEqual(code, 0, err)
        self.assertNotEqual(again.strip(), printed)

    def test_an_existing_key_or_public_key_is_never_overwritten(self):
        for existing in ("release.key", "release.pub"):
            with self.subTest(existing):
                folder = self.path(existing)
                self.write(os.path.join(existing, existing), b"kept")
                code, out, err = run("kestrova-keys", "new", folder)
                self.assertEqual(code, 2, out + err)
                self.assertIn("exists", err)
                self.assertEqual(os.listdir(folder), [existing])
                self.assertEqual(self.read(os.path.join(existing, existing)), b"kept")
        code, out, err = run("kestrova-keys", "show", os.path.join(RELEASE_KEYS, "inuse.pub"))
        self.assertEqual(code, 2, out + err)
        self.assertIn("not an Ed25519 private key", err)


# ---------------------------------------------------------------------------
class HelpTest(TempDirTest):
    """--help and -h on every command the README names: the usage on
    standard output, exit code 0, and nothing done."""

    PY = sys.executable
    # (command below the source tree, words its usage must hold)
    COMMANDS = [
        (["bash", "ci/build.sh"], ["KESTROVA_BUILD_ROOT", "CMake"]),
        (["bash", "ci/test.sh"], ["KESTROVA_TEST_LANES", "KESTROVA_ARCHS"]),
        (["bash", "ci/demo.sh"], ["--interactive"]),
        (["bash", "ci/bench.sh"], ["[N] [S_MIB] [ROUNDS]"]),
        (["bash", "ci/setup-host.sh"], ["Debian 12"]),
        (["bash", "ci/try-release.sh"], ["--launch-key-file FILE", "--launch-key HEX", "--build", "--from-build",
                                         "--settings", "--web-host", "--client-id", "--work",
                                         "support-log.txt", "data-after-run-<n>.txt"]),
        ([PY, "ci/try_release.py"], ["--launch-key-file"]),
        ([PY, "ci/pass_counts.py"], ["RESULTS_DIR"]),
        (["bash", "ci/wine-session.sh"], ["wine_session_start", "wine-XXXXXX"]),
        (["bash", "ci/test-lanes.sh"], ["lanes_start"]),
        (["bash", "tests/in-lane.sh"], ["COMMAND"]),
        (["bash", "tools/make_test_certs.sh"], ["OUTDIR [HOST]"]),
        ([PY, "tools/kestrova-settings"], ["write", "verify", "fingerprint 32HEX"]),
        ([PY, "tools/kestrova-release"], ["--probe", "--published", "3 the release could not be written",
                                          "--sign-key", "--release", "--client-id", "@release N VERSION",
                                          "--previous DIR", ".from-<old md5>.delta"]),
        ([PY, "tools/wine_cjk_font.py"], ["WINE_LOADER", "FontLink"]),
        ([PY, "tools/kestrova-probe"], ["PROBE_EXE COMMAND", "TMPDIR"]),
        ([PY, "tools/kestrova-keys"], ["new DIR", "show FILE", "release.key", "-DKESTROVA_RELEASE_KEYS"]),
        ([PY, "tools/update_service.py"], ["stage", "serve", "publish"]),
        ([PY, "tools/package_delta.py"], ["OLD.zip NEW.zip OUT.delta", "updaterprobe delta"]),
    ]
    # Named in the README, but modules rather than commands.
    NOT_COMMANDS = {"tools/soak_faults.py", "tests/e2e/test_soak_runs.py"}
    # What a command doing its work would start first; each records its call.
    STUBS = ("apt-get", "dpkg", "cmake", "ninja", "ctest", "unshare", "ip", "mount", "Xvfb",
             "xdpyinfo", "openssl", "wine", "wine64")

    def test_every_command_the_readme_names_is_covered(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            named = set(re.findall(r"\b((?:ci|tools|tests)/[\w./-]+\.(?:sh|py)|tools/kestrova-[a-z]+)\b",
                                   f.read()))
        self.assertIn("ci/try-release.sh", named)
        self.assertEqual(named - self.NOT_COMMANDS - {c[-1] for c, _ in self.COMMANDS}, set())

    def test_help_prints_the_usage_and_does_nothing(self):
        stubs = self.path("stubs")
        os.makedirs(stubs)
        called = self.path("called.txt")
        for name in self.STUBS:
            self.write(os.path.join("stubs", name), '#!/bin/sh\necho "$0 $*" >>%s\nexit 97\n' % called)
            os.chmod(os.path.join(stubs, name), 0o755)
        untouched = [self.path(d) for d in ("tmp", "cwd", "prefix")]
        for d in untouched:
            os.makedirs(d)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], TMPDIR=self.path("tmp"),
                   KESTROVA_BUILD_ROOT=self.path("build"), WINEPREFIX=self.path("prefix"),
                   PYTHONDONTWRITEBYTECODE="1")
        for command, words in self.COMMANDS:
            for flag in ("--help", "-h"):
                with self.subTest(command=command[-1], flag=flag):
                    out = subprocess.run(command[:-1] + [os.path.join(ROOT, command[-1]), flag],
                                         cwd=self.path("cwd"), env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    text = " ".join(out.stdout.decode("utf-8").split())
                    self.assertEqual(out.returncode, 0, out.stderr.decode("utf-8", "replace"))
                    for word in words:
                        self.assertIn(word, text)
                    self.assertFalse(os.path.exists(called), open(called).read() if os.path.exists(called) else "")
                    self.assertFalse(os.path.exists(self.path("build")))
                    for d in untouched:
                        self.assertEqual(os.listdir(d), [], d)


class TryReleaseArgumentsTest(TempDirTest):
    """ci/try-release.sh refuses at once, with one line and exit code 2,
    whatever would make its verdict worthless: before it makes its private
    folder, so before any Wine program runs."""

    KEY = "3f8a1c9e5b7d20461e9c8a7b5d3f2e10"

    def test_refused_before_anything_runs(self):
        self.write("release/release.json", "{}")
        self.write("key.txt", "  %s \r\n\n" % self.KEY)
        self.write("test-build/CMakeCache.txt", "KESTROVA_BUILD_TESTS:BOOL=ON\n")
        self.write("shipped-build/CMakeCache.txt", "KESTROVA_BUILD_TESTS:BOOL=OFF\n")
        key = ["--launch-key-file", self.path("key.txt")]
        test_build = ["--build", self.path("test-build")]
        self.write("complete-build/CMakeCache.txt", "KESTROVA_BUILD_TESTS:BOOL=OFF\n")
        for name in ("app/autoupdate.exe", "tools/updaterprobe.exe", "tools/uiauto.exe", "tools/trustca.exe"):
            self.write("complete-build/" + name, b"MZ")
        complete = ["--build", self.path("complete-build")]
        cases = [
            # (arguments, environment, what the line must say)
            ([], {}, "--launch-key HEX or --launch-key-file FILE is needed"),
            (["--web-host", "https://www.example.net", "--build", self.path("shipped-build")], {},
             "--launch-key HEX or --launch-key-file FILE is needed"),
            (["--launch-key", self.KEY[:-1]], {}, "must be 32 hexadecimal digits"),
            (["--launch-key-file", self.path("release/release.json")], {}, "must be 32 hexadecimal digits"),
            (["--launch-key-file", self.path("absent.txt")], {}, "no file"),
            (key + ["--launch-key", self.KEY], {}, "give the launch key once"),
            (key + test_build, {}, "is a test build (KESTROVA_BUILD_TESTS=ON in its CMakeCache.txt)"),
            (key + ["--launch-key", "x"] + test_build, {}, "give the launch key once"),
            # The tests' own escape, and a build of tests off: on to the next check.
            (key + test_build, {"KESTROVA_TRY_TEST_BUILD": "1"}, "app/autoupdate.exe is missing"),
            (["--launch-key", self.KEY, "--build", self.path("shipped-build")], {},
             "app/autoupdate.exe is missing"),
            # --from-build: only with --from, and a build of its own.
            (key + complete + ["--from-build", self.path("complete-build")], {},
             "--from-build goes with --from"),
            (key + complete + ["--from", self.path("release"), "--from-build", self.path("shipped-build")],
             {}, "--from-build: %s/app/autoupdate.exe is missing" % self.path("shipped-build")),
        ]
        if not os.path.isdir(os.path.join(ROOT, "build", "production", "i686")):
            # Never the test build in its place: how to make the shipped one.
            cases.append((key, {}, "no build/production/i686, the build you ship: make it with "
                                   "KESTROVA_BUILD_ROOT=build/production KESTROVA_ARCHS=i686 bash "
                                   "ci/build.sh -DKESTROVA_BUILD_TESTS=OFF"))
        os.makedirs(self.path("tmp"))
        for args, extra_env, message in cases:
            with self.subTest(args=args, env=extra_env):
                env = dict(os.environ, TMPDIR=self.path("tmp"), **extra_env)
                if not extra_env:
                    env.pop("KESTROVA_TRY_TEST_BUILD", None)
                out = subprocess.run(["bash", os.path.join(ROOT, "ci", "try-release.sh"),
                                      self.path("release")] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                err = out.stderr.decode("utf-8")
                self.assertEqual((out.returncode, out.stdout), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("try-release: "), err)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(self.path("tmp")), [])


class TryReleaseLaunchCheckTest(unittest.TestCase):
    """ci/try_release.py's judgement of the client's command line: the
    argument must decrypt, with the key the client uses, to exactly what the
    build is meant to send."""

    KEY = bytes.fromhex("3f8a1c9e5b7d20461e9c8a7b5d3f2e10")
    EXPECTED = {"app_dir": "Z:\\Vendor\\App", "client_id": "Tarnwick",
                "api_host": "api.example.net", "web_host": "www.example.net"}

    @staticmethod
    def command_line(key, plain):
        data = plain.encode("latin-1")
        data += b"\0" * (16 - len(data) % 16)  # at least one zero byte
        return " " + sf.ecb_encrypt(key, data).hex().upper()

    def test_table(self):
        sys.path.insert(0, os.path.join(os.path.dirname(TOOLS), "ci"))
        import try_release  # noqa: E402
        right = "Z:\\Vendor\\App|Tarnwick|api.example.net|www.example.net"
        cases = [
            # (command line, what each problem must say; [] when right)
            (self.command_line(self.KEY, right), []),
            (self.command_line(self.KEY, right.replace("Z:\\Vendor", "z:\\VENDOR")), []),
            (self.command_line(bytes(16), right), ["cannot decrypt its launch argument"]),
            (self.command_line(self.KEY, right.replace("Tarnwick", "Tarnwik")),
             ["client id (KESTROVA_CLIENT_ID): the client got 'Tarnwik', it expects 'Tarnwick'"]),
            (self.command_line(self.KEY, right.replace("www.example.net", "www.kestrova.com")),
             ["web host (KESTROVA_WEB_HOST): the client got 'www.kestrova.com'"]),
            (self.command_line(self.KEY, right.replace("api.example.net", "localhost:47490")),
             ["service host (KESTROVA_API_BASE_URL)"]),
            (self.command_line(self.KEY, right.replace("App", "Other")), ["updater folder"]),
            (self.command_line(self.KEY, right)[1:], ["does not start with one space"]),
            (" " + "0" * 31, ["not upper-case hexadecimal of whole 16-byte blocks"]),
            (self.command_line(self.KEY, right).lower(), ["not upper-case hexadecimal"]),
        ]
        for line, messages in cases:
            with self.subTest(line=line[:40], messages=messages):
                problems = try_release.check_launch(line, self.KEY, self.EXPECTED)
                self.assertEqual(len(problems), len(messages), problems)
                for problem, message in zip(problems, messages):
                    self.assertIn(message, problem)

    def test_packages_not_installed(self):
        """The trial's verdict on packages update.ini does not record: one the
        updater refused for its statement (support log) could not be verified."""
        sys.path.insert(0, os.path.join(os.path.dirname(TOOLS), "ci"))
        import try_release  # noqa: E402
        core, skin = ("core_" + "1" * 32 + ".zip", "skin_" + "2" * 32 + ".zip")
        packages = [{"name": "core", "file": core, "md5": "1" * 32},
                    {"name": "skin", "file": skin, "md5": "2" * 32}]
        both = {"core": "1" * 32, "skin": "2" * 32}

        def refused(name, reason):
            return "2026-12-16 20:30:57.123 verify package=%s result=refused reason=%s\n" % (name, reason)
        other_md5 = "2026-12-16 20:30:57.200 verify package=%s result=mismatch bytes=3 md5=%s\n" % (
            skin, "3" * 32)
        cases = [
            # (update.ini, support log, the problems)
            (both, refused(core, "bad-signature"), []),
            ({"skin": "2" * 32}, refused(core, "bad-signature"),
             ["%s could not be verified (bad-signature: signed by no key the build pins" % core]),
            ({"skin": "2" * 32}, "garbage line\n" + refused(core, "missing"),
             ["%s could not be verified (missing: no statement could be fetched" % core]),
            ({"core": "1" * 32}, refused(core, "other-client") + other_md5,
             ["%s: its check found mismatch" % skin]),
            ({"core": "1" * 32}, other_md5 + "2026-12-16 20:30:58.000 verify package=%s result=ok\n"
             "2026-12-16 20:30:58.100 install package=%s result=failed reason=\"a folder where a "
             "file was\" item=res\\logo.dat\n" % (skin, skin),
             ["%s: not installed (failed: a folder where a file was, item res\\logo.dat)" % skin]),
            ({}, refused(skin, "replay"),
             ["%s could not be verified (replay" % skin, "not recorded as installed: core"]),
            ({"core": "0" * 32, "skin": "2" * 32}, "", ["not recorded as installed: core"]),
        ]
        for recorded, log, expected in cases:
            with self.subTest(recorded=recorded, log=log):
                problems = try_release.not_installed(packages, recorded, log)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, text in zip(sorted(problems), sorted(expected)):
                    self.assertIn(text, problem)


    def test_the_current_release_must_install_completely(self):
        """--from: an upgrade is tried only from a release every package of
        which was installed and recorded; otherwise each package is named
        with what the support log says of it."""
        sys.path.insert(0, os.path.join(os.path.dirname(TOOLS), "ci"))
        import try_release  # noqa: E402
        core, skin = ("core_" + "1" * 32 + ".zip", "skin_" + "2" * 32 + ".zip")
        packages = [{"name": "core", "file": core, "md5": "1" * 32},
                    {"name": "skin", "file": skin, "md5": "2" * 32}]
        at = "2026-12-16 20:30:57.123 "
        cases = [
            # (update.ini, support log, the problems after the first line)
            ({"core": "1" * 32, "skin": "2" * 32}, "", None),
            ({}, at + "verify package=%s result=refused reason=bad-signature\n" % core
             + at + "verify package=%s result=refused reason=bad-signature\n" % skin,
             ["%s: refused by its check (bad-signature: signed by no key the build pins" % core,
              "%s: refused by its check (bad-signature" % skin]),
            ({"core": "1" * 32}, at + "install package=%s result=no-room\n" % skin,
             ["%s: not installed (no-room)" % skin]),
            ({"core": "1" * 32, "skin": "0" * 32}, at + "start client=1.101\n",
             ["%s: not recorded in update.ini" % skin]),
        ]
        for recorded, log, expected in cases:
            with self.subTest(recorded=recorded, log=log):
                problems = try_release.from_problems(packages, recorded, log, "/r/2.0")
                if expected is None:
                    self.assertEqual(problems, [])
                    continue
                self.assertIn("the release of --from /r/2.0 did not install completely: %d of its 2"
                              % len(expected), problems[0])
                self.assertEqual(len(problems), 1 + len(expected), problems)
                for problem, text in zip(problems[1:], expected):
                    self.assertIn(text, problem)

    def test_what_an_upgrade_by_delta_cost(self):
        """The trial's account of an upgrade (ci/try_release.py) from the
        support log's delta lines: a delta published for the version the
        user had must have been used."""
        sys.path.insert(0, os.path.join(os.path.dirname(TOOLS), "ci"))
        import try_release  # noqa: E402
        old, new = "1" * 32, "2" * 32
        core = {"name": "core", "file": "core_%s.zip" % new, "md5": new, "size": 100000,
                "deltas": [{"file": "core_%s.zip.from-%s.delta" % (new, old), "from_md5": old,
                            "size": 4000}]}

        def delta(fields):
            return "2026-12-18 01:43:31.052 delta package=%s %s\n" % (core["file"], fields)
        cases = [
            # (update.ini before the upgrade, support log, what the lines say, the problems)
            ({"core": old}, "garbage line\n" + delta("result=used bytes=4000 rebuilt=100000"),
             ["by delta, 4000 bytes instead of the package's 100000 (4.0 %)",
              "downloaded 4000 bytes for the package(s) the user had an earlier version of, whose "
              "archives are 100000 bytes"], []),
            ({"core": old}, delta('result=fallback reason="http 403" bytes=15'),
             ["no delta used (http 403), the whole package downloaded: 100000 bytes",
              "downloaded 100015 bytes"],
             ["the delta %s published for the version installed (%s) was not used (http 403)"
              % (core["deltas"][0]["file"], old)]),
            # A version no delta was made from: the whole package, rightly.
            ({"core": "3" * 32}, delta('result=fallback reason="none published" bytes=15'),
             ["no delta used (none published)"], []),
            ({"core": old}, "", [], ["the updater did not look for it"]),
            # Its statement refused: no delta was looked for, rightly (the
            # refusal is the problem named).
            ({"core": old}, "2026-12-18 01:43:31.052 verify package=%s result=refused "
             "reason=bad-signature\n" % core["file"], [], []),
            ({}, "", [], []),
        ]
        for installed, log, lines, problems in cases:
            with self.subTest(installed=installed, log=log):
                said, wrong = try_release.delta_costs([core], installed, log,
                                                      try_release.refused_statements(log))
                self.assertEqual((said == [], wrong == []), (lines == [], problems == []), (said, wrong))
                for text in lines:
                    self.assertIn(text, "\n".join(said))
                for text in problems:
                    self.assertIn(text, "\n".join(wrong))

    def test_what_the_watch_of_the_first_start_says(self):
        """The trial's account of the client's first start, from the support
        log's watch, rollback and held lines: a client that failed it, the
        rollback and the hold fail the trial, with the exit code named."""
        sys.path.insert(0, os.path.join(os.path.dirname(TOOLS), "ci"))
        import try_release  # noqa: E402

        def log(*lines):
            return "".join("2026-12-18 09:30:00.%03d %s\n" % (i, line) for i, line in enumerate(lines))
        rolled = 'rollback result=done packages="core quotes" held="core quotes" from=2.1.0 to=2.0.3.15'
        cases = [
            # (support log, what the lines say, the problems)
            (log("watch result=passed lived=20000 running=yes"), ["still running when the watch ended"], []),
            (log("watch result=passed lived=812 running=no code=0x00000000"),
             ["ended by itself after 812 ms with code 0x00000000"], []),
            (log('watch result=off reason="turned off"'), ["KESTROVA_CLIENT_WATCH_SECONDS=0"], []),
            (log('watch result=off reason="no earlier version"'), ["a first installation"], []),
            (log('watch result=passed reason="not watched to the end"'), ["not watched to the end"], []),
            (log("watch result=failed lived=140 code=0xC0000135", rolled, "held package=core md5=" + "1" * 32),
             [], ["ended after 140 ms with exit code 0xC0000135 (a DLL it needs was not found)",
                  "rolled back version 2.1.0 to 2.0.3.15: package(s) core, quotes put back as they were; "
                  "held (not offered again on that PC until another package of the name): core, quotes",
                  "a later start held core back (MD5 %s)" % ("1" * 32)]),
            (log("watch result=failed lived=20 code=0xC0001234"), [], ["exit code 0xC0001234"]),
            (log('watch result=failed reason="start failed" error=193',
                 'rollback result=unfinished packages="core" item="core\\Kestrova.exe"'),
             [], ["could not be started (start failed, Windows error 193)",
                  "rollback of package(s) core could not be finished (core\\Kestrova.exe stayed held)"]),
            (log('rollback result=done packages="core" reason="finished at this start"'), [],
             ["a later start finished putting back package(s) core (finished at this start)"]),
            (log("watch result=failed lived=5 code=0xC0000005",
                 'rollback result=impossible reason="backups not kept"'), [],
             ["exit code 0xC0000005 (access violation)", "could not be rolled back (backups not kept)"]),
            (log("held package=core result=ended", "watch result=passed lived=20000 running=yes"),
             ["hold on core ended", "still running"], []),
            ("garbage line\n" + log("client started=yes"), [], []),
        ]
        for text, lines, problems in cases:
            with self.subTest(log=text):
                said, wrong = try_release.watch_report(text)
                self.assertEqual((len(said), len(wrong)), (len(lines), len(problems)), (said, wrong))
                for line, expected in zip(said, lines):
                    self.assertIn(expected, line)
                for problem, expected in zip(wrong, problems):
                    self.assertIn(expected, problem)


# ---------------------------------------------------------------------------
class StagingServiceTest(TestCertificates, TempDirTest):
    """update_service.py stage, started as a vendor starts it, spoken to over
    verified HTTPS with the form a correct updater posts."""

    APPKEY, SECRET = "vendor-app-7", "v3ndor secret"

    CERTS_PREFIX = "stage-certs-"

    def setUp(self):
        super().setUp()
        self.write("src/core/Kestrova.exe", b"client")
        self.write("src/skin/a.png", b"png")
        code, out, err = run("kestrova-release", self.path("src"), "--out", self.path("release"),
                             "--base-url", BASE, "--version", "2.1.0", "--no-check")
        self.assertEqual(code, 0, err)
        code, out, err = run("kestrova-settings", "write", "--out", self.path("autoupdate.ini"),
                             "--appkey", self.APPKEY, "--secret", self.SECRET)
        self.assertEqual(code, 0, err)

    def stage(self, *args):
        """Starts the service; returns (port, a function giving its output so far)."""
        log_path = self.path("stage-%d.log" % len(os.listdir(self.tmp)))
        port_file = log_path + ".port"
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "update_service.py"), "stage", "--port", "0",
                 "--port-file", port_file, "--cert", os.path.join(self.certs, "server.pem"),
                 "--key", os.path.join(self.certs, "server.key")] + list(args),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)

        def output():
            with open(log_path, encoding="utf-8") as f:
                return f.read()
        for _ in range(200):
            if os.path.exists(port_file) or proc.poll() is not None:
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(port_file), output())
        with open(port_file) as f:
            return int(f.read()), output

    def fetch(self, url, body=None):
        tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        req = urllib.request.Request(url, data=body)
        with urllib.request.urlopen(req, context=tls, timeout=10) as resp:
            return resp.read()

    def query(self, port, secret=None):
        body = svc.build_signed_form(self.APPKEY, "Tarnwick", 1700000000, "2.0.3.15",
                                     secret or self.SECRET)
        return json.loads(self.fetch("https://localhost:%d%s" % (port, svc.UPDATE_PATH), body))

    def test_serves_the_release_to_the_build_it_was_written_for(self):
        port, output = self.stage("--release", self.path("release"),
                                  "--settings", self.path("autoupdate.ini"))
        answer = self.query(port)
        with open(self.path("release", "release.json"), encoding="utf-8") as f:
            files = [p["file"] for p in json.load(f)["packages"]]
        urls = ["https://localhost:%d/update/%s" % (port, f) for f in files]
        self.assertEqual(answer["code"], 0)
        self.assertEqual(answer["data"], {"ask_type": "2", "ask_tip": "", "last_version": "2.1.0",
                                          "sections": ";".join(urls)})
        for url, name in zip(urls, files):
            self.assertEqual(self.fetch(url), self.read(os.path.join("release", name)))
        self.assertEqual(self.query(port, secret="another secret")["code"], 1001)
        ts = json.loads(self.fetch("https://localhost:%d%s" % (port, svc.TS_PATH)))
        self.assertEqual(ts["code"], 0)
        text = output()
        self.assertIn("from client 2.0.3.15: answered the release", text)
        self.assertIn("REFUSED (code 1001), the signature does not match", text)
        self.assertIn('the updater shows "Data analysis error"', text)
        self.assertEqual(text.count("package sent"), 2, text)

    def test_serves_the_statements_of_a_signed_release(self):
        code, out, err = run("kestrova-release", self.path("src"), "--out", self.path("signed"),
                             "--base-url", BASE, "--version", "2.1.0", "--no-check",
                             "--sign-key", key_file("inuse"))
        self.assertEqual(code, 0, err)
        with open(self.path("signed", "release.json"), encoding="utf-8") as f:
            kept, dropped = [p["file"] for p in json.load(f)["packages"]]
        os.unlink(self.path("signed", dropped + ".sig"))
        port, output = self.stage("--release", self.path("signed"),
                                  "--settings", self.path("autoupdate.ini"))
        base = "https://localhost:%d/update/" % port
        self.assertEqual(self.fetch(base + kept + ".sig"), self.read("signed/%s.sig" % kept))
        with self.assertRaises(urllib.error.HTTPError) as caught:
            self.fetch(base + dropped + ".sig")
        self.assertEqual(caught.exception.code, 404)
        text = output()
        self.assertIn("signed release 1", text)
        self.assertIn("WITHOUT a statement (a build that pins keys refuses them): " + dropped, text)
        self.assertIn("GET /update/%s.sig: statement sent" % kept, text)
        self.assertIn("GET /update/%s.sig: no statement (404); a build that pins release keys "
                      "does not install %s" % (dropped, dropped), text)
        self.assertNotIn("package sent", text)

    def test_serves_the_deltas_and_tells_their_bytes(self):
        text = b"".join(b"line %d of the client's notes\n" % i for i in range(3000))
        self.write("v1/core/notes.txt", text)
        self.write("v2/core/notes.txt", text + b"2.0\n")
        for src, out, extra in (("v1", "r1", []), ("v2", "r2", ["--previous", self.path("r1")])):
            code, _, err = run("kestrova-release", self.path(src), "--out", self.path(out),
                               "--base-url", BASE, "--version", "2.1.0", "--no-check", *extra)
            self.assertEqual(code, 0, err)
        with open(self.path("r2", "release.json"), encoding="utf-8") as f:
            core = json.load(f)["packages"][0]
        delta = core["deltas"][0]
        port, output = self.stage("--release", self.path("r2"), "--settings", self.path("autoupdate.ini"))
        base = "https://localhost:%d/update/" % port
        self.assertEqual(self.fetch(base + delta["file"]), self.read(os.path.join("r2", delta["file"])))
        other = package_delta.delta_file_name(core["file"], "0" * 32)
        with self.assertRaises(urllib.error.HTTPError) as caught:
            self.fetch(base + other)
        self.assertEqual(caught.exception.code, 404)
        # A delta's line comes once it has gone out.
        deadline = time.time() + 10
        while "delta sent" not in output() and time.time() < deadline:
            time.sleep(0.05)
        text = " ".join(output().split())
        self.assertIn("1 delta(s) beside the archives", text)
        self.assertRegex(text, r"GET /update/%s: delta sent, %d of its %d bytes, [0-9.]+ %% of the "
                         r"package %s \(%d bytes\)" % (re.escape(delta["file"]), delta["size"],
                                                         delta["size"], core["file"], core["size"]))
        self.assertIn("GET /update/%s: no such delta (404); the updater downloads the whole package %s"
                      % (other, core["file"]), text)
        self.assertNotIn("package sent", text)

    def test_notice_and_credentials_from_a_file(self):
        self.write("creds.txt", "appkey=%s\nsecret=%s\n" % (self.APPKEY, self.SECRET))
        port, _ = self.stage("--release", self.path("release"), "--credentials",
                             self.path("creds.txt"), "--notice", "Maintenance until 22:00")
        data = self.query(port)["data"]
        self.assertEqual((data["ask_type"], data["ask_tip"]), ("1", "Maintenance until 22:00"))

    def test_bad_input_is_refused(self):
        with open(self.path("release", "release.json"), encoding="utf-8") as f:
            first = json.load(f)["packages"][0]["file"]
        shutil.copytree(self.path("release"), self.path("tampered"))
        with open(self.path("tampered", first), "ab") as f:
            f.write(b"x")
        os.makedirs(self.path("empty"))
        ini = self.path("autoupdate.ini")
        cases = [
            (["--release", self.path("empty"), "--settings", ini], "not a folder made by kestrova-release"),
            (["--release", self.path("tampered"), "--settings", ini], "changed after the release was made"),
            (["--release", self.path("release")], "give the credentials once"),
            (["--release", self.path("release"), "--settings", ini, "--appkey", "a", "--secret", "s"],
             "give the credentials once"),
            (["--release", self.path("release"), "--appkey", "a"], "go together"),
            (["--release", self.path("release"), "--settings", self.path("release", "sections.txt")],
             "application key is missing"),
        ]
        for args, message in cases:
            with self.subTest(message):
                out = subprocess.run(
                    [sys.executable, os.path.join(TOOLS, "update_service.py"), "stage", "--port", "0",
                     "--cert", os.path.join(self.certs, "server.pem"),
                     "--key", os.path.join(self.certs, "server.key")] + args,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(message, out.stderr.decode())


# ---------------------------------------------------------------------------
@unittest.skipUnless(BUILD_DIR, "needs a build (KESTROVA_BUILD_DIR, set by CTest)")
class UpdaterReadsTheOutputTest(TempDirTest):
    """The updater's own code reads what the host commands wrote."""

    def setUp(self):
        super().setUp()
        # The probe is built by the same build that runs this test: a build
        # without it is broken, not a reason to skip.
        self.assertTrue(os.path.isfile(PROBE), "%s is missing from the build" % PROBE)

    @unittest.skipIf(SLOW, "the same Python code; a new prefix of the 32-bit probe boots under emulation")
    def test_the_checks_keep_out_of_the_home_folder(self):
        """Without a Wine prefix of the caller's, kestrova-release's checks
        and kestrova-probe run in one of their own below TMPDIR, removed at
        the end: nothing lands in the user's home folder (no ~/.wine), and
        the probe's output is its JSON alone."""
        self.write("src/core/a.dat", b"core")
        home, tmp = self.path("home"), self.path("tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        env = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "XDG_CACHE_HOME",
                                                                "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        env.update(HOME=home, TMPDIR=tmp)
        commands = [
            ["kestrova-release", self.path("src"), "--out", self.path("out"), "--base-url", BASE,
             "--version", "2.1.0", "--probe", PROBE],
            ["kestrova-probe", PROBE, "build"],
        ]
        for command in commands:
            with self.subTest(command=command[0]):
                out = subprocess.run([sys.executable, os.path.join(TOOLS, command[0])] + command[1:],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=600)
                self.assertEqual(out.returncode, 0, out.stderr.decode("utf-8", "replace"))
                self.assertEqual(os.listdir(home), [])
                self.assertEqual([n for n in os.listdir(tmp) if not n.startswith(".wine-")], [])
        self.assertEqual(json.loads(out.stdout.decode("utf-8"))["client_id"], "Tarnwick")

    def test_device_names_are_judged_as_the_updater_judges_them(self):
        names = ["CON", "nul.txt", "x/aux", "CONIN$", "conout$.log", "COM0", "com9.x", "LPT0",
                 "com\u00b9", "LPT\u00b3.txt", "con .txt", "d/prn  .log", "aux ", "console",
                 "com10", "lpt", "nul-not.txt", "conin", "x.con", "a/comx/b", "com\u00b4"]
        self.write("names.txt", "\n".join(names) + "\n")
        # Code page 1252 holds the superscript digits.
        probe = rt.Probe(PROBE, "en_US.UTF-8")
        code, out = probe.run("names", rt.Probe.win_path(self.path("names.txt")))
        self.assertEqual(code, 0, out)
        verdicts = {}
        for line in out.decode("utf-8").splitlines():
            obj = json.loads(line)
            verdicts[obj["name"]] = obj["kind"]
        self.assertEqual(sorted(verdicts), sorted(names))
        # The tool refuses exactly the names the updater takes for devices,
        # and names the component that is one.
        problems = rt.judged_name_problems(names, probe.judge_names)
        for name in names:
            with self.subTest(name=name):
                problem = problems.get(name)
                tool_says_device = problem is not None and "device name" in problem
                self.assertEqual(tool_says_device, verdicts[name] == "device", (problem, verdicts[name]))
        self.assertEqual(verdicts["CONIN$"], "device")
        self.assertEqual(verdicts["console"], "writable")
        self.assertIn("'prn  .log' is a Windows device name", problems["d/prn  .log"])

    def test_probe_installs_chinese_names_on_a_western_system_and_names_each_refused_item(self):
        # Code page 1252 holds no Chinese at all: the names come from the
        # archive (the UTF-8 flag here), never through the ANSI code page.
        notes, data = "\u8bf4\u660e", "\u6570\u636e"
        probe = rt.Probe(PROBE, "en_US.UTF-8")
        cases = [
            # (items, outcome, item, a part of the reason)
            ([("res/" + notes + ".txt", b"notes"), (data + "/a.dll", b"dll")], "installed", "", ""),
            ([("ok.txt", b"1"), (data + "/CON.txt", b"2")], "damaged", data + "/CON.txt", "device"),
            ([(notes + "/KESTRO~1.DLL", b"1")], "damaged", notes + "/KESTRO~1.DLL", "8.3"),
        ]
        for i, (items, outcome, item, reason) in enumerate(cases):
            with self.subTest(outcome=outcome, item=item):
                archive = self.path("pkg%d.zip" % i)
                with open(archive, "wb") as f:
                    f.write(zip_of(items))
                target = self.path("installed%d" % i)
                os.makedirs(target)
                report = probe.install_report(archive, target)
                self.assertEqual((report["outcome"], report["item"]), (outcome, item), report)
                self.assertIn(reason, report["reason"])
                if outcome == "installed":
                    self.assertEqual(rt.read_tree(target), {"res": None, "res/" + notes + ".txt": b"notes",
                                                            data: None, data + "/a.dll": b"dll"})
                else:
                    self.assertEqual(rt.read_tree(target), {})

    def test_device_names_refuse_the_release(self):
        cases = [
            # (entries of the source folder, what the message must say)
            ({"core/con.txt": b"1"}, "core/con.txt: 'con.txt' is a Windows device name"),
            ({"core/CONIN$": b"1"}, "'CONIN$' is a Windows device name"),
            ({"core/com0.log": b"1"}, "'com0.log' is a Windows device name"),
            ({"core/con .txt": b"1"}, "'con .txt' is a Windows device name"),
            ({"core/lib/LPT\u00b2.dat": b"1"}, "'LPT\u00b2.dat' is a Windows device name"),
            ({"core.zip": zip_of([("x/conout$.log", b"x")])}, "'conout$.log' is a Windows device name"),
            ({"core/lib/KESTRO~1.DLL": b"1"}, "'KESTRO~1.DLL' has the form of an 8.3 short name"),
        ]
        for i, (entries, message) in enumerate(cases):
            with self.subTest(message):
                src = "src%d" % i
                for rel, data in entries.items():
                    self.write(os.path.join(src, rel), data)
                # Code page 1252 holds the superscript digits.
                code, out, err = run("kestrova-release", self.path(src), "--out", self.path("out"),
                                     "--base-url", BASE, "--version", "2.1.0", "--probe", PROBE,
                                     "--codepage", "1252")
                self.assertEqual(code, 2, out + err)
                self.assertIn("nothing written", err)
                self.assertIn(message, err)
                self.assertIn("counts the package as not installed", err)
                self.assertFalse(os.path.exists(self.path("out")))
        # Without the probe the updater's judgement is missing, and the tool says so.
        code, out, err = run("kestrova-release", self.path("src0"), "--out", self.path("out"),
                             "--base-url", BASE, "--version", "2.1.0", "--no-check")
        self.assertIn("item names not judged by the updater's own code", out)

    def test_probe_tells_which_service_the_build_speaks_to(self):
        cache = cmake_cache(BUILD_DIR)
        info = rt.Probe(PROBE).build_info()
        self.assertEqual((info["client_id"], info["api_base_url"], info["web_host"]),
                         (cache["KESTROVA_CLIENT_ID"], cache["KESTROVA_API_BASE_URL"],
                          cache["KESTROVA_WEB_HOST"]))
        # The key never, its fingerprint as kestrova-settings tells it.
        self.assertNotIn(cache["KESTROVA_LAUNCH_KEY"].lower(), json.dumps(info).lower())
        self.assertEqual(info["launch_key_fingerprint"],
                         run("kestrova-settings", "fingerprint", cache["KESTROVA_LAUNCH_KEY"])[1].strip())
        # What the release tool assumes without a probe is what a build says.
        self.assertEqual(info["work_prefix"], rt.DEFAULT_BUILD["work_prefix"])

    def probe(self, *args):
        return rt.Probe(PROBE).run(*args)

    def test_settings_file_signs_the_query_the_service_accepts(self):
        cases = [
            ("app-1", "s"),
            ("exactly-16-bytes", "sixteen-byte-sec"),
            ("k" * 128, "S" * 128),
            ("key.with-punct_~!", "secret with blanks & = + % #"),
        ]
        for appkey, secret in cases:
            with self.subTest(appkey=appkey[:20]):
                ini = self.path("autoupdate.ini")
                code, out, err = run("kestrova-settings", "write", "--out", ini, "--appkey", appkey,
                                     "--secret", secret)
                self.assertEqual(code, 0, err)
                rc, body = self.probe("sign", rt.Probe.win_path(ini), "1700000000", "2.0.3.15")
                self.assertEqual(rc, 0)
                self.assertTrue(body.startswith(("appkey=%s&client_id=" % appkey).encode()), body)
                check = svc.FormSignature.check(body, appkey, secret, "cp1252")
                self.assertTrue(check["sign_ok"] and check["appkey_ok"] and check["form_ok"], check)

    def test_windows_writer_writes_the_same_bytes(self):
        writer = os.path.join(BUILD_DIR, "tools", "settingswriter.exe")
        host, win = self.path("host.ini"), self.path("win.ini")
        args = ["--appkey", "app-key-1", "--secret", "s3cret", "--key", FIPS_KEY]
        self.assertEqual(run("kestrova-settings", "write", "--out", host, *args)[0], 0)
        p = rt.Probe(writer)
        subprocess.run([p.loader, writer] + args + ["--out", rt.Probe.win_path(win)], env=p.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, check=True)
        with open(host, "rb") as a, open(win, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def make_source(self):
        files = {
            "client/Kestrova.exe": b"client",
            "client/res/logo.dat": b"logo",
            "client/\u7b80\u5386.txt": b"simplified chinese name",
            "client/payload.zip/lib/engine.dll": b"engine",
            "client/payload.zip/docs/manual.zip": b"written as a file",
            "updater/autoupdate.exe": b"next updater",
        }
        for rel, data in files.items():
            self.write("src/" + rel, data)
        self.write("src/skin.zip", zip_of([("skin/a.png", b"png")]))
        # What the client folder holds after each package, by hand.
        return {
            "client": {"Kestrova.exe": b"client", "res": None, "res/logo.dat": b"logo",
                       "\u7b80\u5386.txt": b"simplified chinese name", "lib": None,
                       "lib/engine.dll": b"engine", "docs": None, "docs/manual.zip": b"written as a file"},
            "updater": {"autoupdatecpy.exe": b"next updater"},
            "skin": {"skin": None, "skin/a.png": b"png"},
        }

    def test_release_installs_with_the_updaters_code_in_the_users_code_page(self):
        expected = self.make_source()
        code, out, err = run("kestrova-release", self.path("src"), "--out", self.path("out"),
                             "--base-url", BASE, "--version", "2.1.0", "--probe", PROBE)
        self.assertEqual(code, 0, out + err)
        self.assertIn("checked: each archive, unpacked by the updater's own code in code page 936", out)
        probe = rt.Probe(PROBE, "zh_CN.UTF-8")
        with open(self.path("out", "release.json"), encoding="utf-8") as f:
            packages = json.load(f)["packages"]
        for pkg in packages:
            with self.subTest(pkg["name"]):
                target = self.path("installed", pkg["name"])
                os.makedirs(target)
                self.assertTrue(probe.install(self.path("out", pkg["file"]), target))
                self.assertEqual(rt.read_tree(target), expected[pkg["name"]])

    def write_versions(self):
        """Sources of two releases: core changes a little (a delta pays),
        media changes wholly (random bytes: no delta pays), skin stays."""
        rng = random.Random(7)
        words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(7)) for _ in range(300)]
        text = b" ".join(rng.choice(words) for _ in range(30000))
        for version, media_seed in (("v1", 1), ("v2", 2)):
            changed = text if version == "v1" else text[:90000] + b"2.0 changes" + text[90000:]
            self.write(version + "/core/app.dat", changed)
            self.write(version + "/core/lib/engine.dll", text[::-1])
            self.write(version + "/media/intro.dat", random.Random(media_seed).randbytes(40000))
            self.write(version + "/skin/a.png", b"png" * 100)
        code, out, err = run("kestrova-release", self.path("v1"), "--out", self.path("r1"),
                             "--base-url", BASE, "--version", "1.0", "--no-check")
        self.assertEqual(code, 0, out + err)
        with open(self.path("r1", "release.json"), encoding="utf-8") as f:
            return {p["name"]: p for p in json.load(f)["packages"]}

    def test_deltas_from_a_previous_release_rebuild_its_packages(self):
        old = self.write_versions()
        code, out, err = run("kestrova-release", self.path("v2"), "--out", self.path("r2"),
                             "--base-url", BASE, "--version", "2.0", "--probe", PROBE,
                             "--previous", self.path("r1"))
        self.assertEqual(code, 0, out + err)
        with open(self.path("r2", "release.json"), encoding="utf-8") as f:
            new = {p["name"]: p for p in json.load(f)["packages"]}
        self.assertEqual(new["skin"]["md5"], old["skin"]["md5"])
        core = new["core"]
        delta = package_delta.delta_file_name(core["file"], old["core"]["md5"])
        # One delta: the unchanged package needs none, the one that changed
        # wholly would save too little.
        self.assertEqual(sorted(n for n in os.listdir(self.path("r2")) if n.endswith(".delta")), [delta])
        self.assertEqual(core["deltas"], [{"file": delta, "from_md5": old["core"]["md5"],
                                           "size": os.path.getsize(self.path("r2", delta))}])
        self.assertNotIn("deltas", new["media"])
        self.assertRegex(" ".join(out.split()), r"no delta for %s from %s .*download the whole package"
                         % (new["media"]["file"], old["media"]["file"]))
        self.assertIn("%s: %d bytes" % (delta, core["deltas"][0]["size"]), out)
        # The updater's own rebuild gives the published archive, byte for byte.
        code, report = rt.Probe(PROBE).delta(self.path("r1", old["core"]["file"]),
                                             self.path("r2", delta), core["md5"],
                                             self.path("rebuilt.zip"))
        self.assertEqual((code, report and report["result"]), (0, "rebuilt"), report)
        self.assertEqual(self.read("rebuilt.zip"), self.read(os.path.join("r2", core["file"])))

    def test_a_delta_the_updater_cannot_rebuild_is_not_published(self):
        self.write_versions()
        release = rt.Release(self.path("v2"), ["cp936"])
        release.plan()
        made = package_delta.make_delta

        def cut_short(old, new, stats=None):
            return made(old, new)[:-8]
        with unittest.mock.patch.object(rt.package_delta, "make_delta", cut_short):
            notes, warnings = release.make_deltas([rt.PreviousRelease(self.path("r1"))],
                                                  rt.Probe(PROBE))
        self.assertEqual(release.deltas, [])
        self.assertRegex(" ".join(warnings), r"no delta for core_\w+\.zip from core_\w+\.zip .*: the "
                         r"updater's own code does not rebuild the package from it \(damaged")

    @unittest.skipIf(SLOW, "the 64-bit probe runs the same checks without emulation")
    def test_statements_are_judged_as_the_updater_judges_them(self):
        self.assertTrue(os.path.isfile(PROBE_SIGNED), "%s is missing from the build" % PROBE_SIGNED)
        client = cmake_cache(BUILD_DIR)["KESTROVA_CLIENT_ID"]
        pinned = [public_key("inuse"), public_key("standby")]

        def statement(key="inuse", client_id=client):
            return rs.make_statement(key_file(key), client_id, FILE, ARCHIVE, 3)
        cases = [
            # (probe, KEYS handed to it, statement, bytes arrived, verdict, key that verified)
            (PROBE_SIGNED, None, statement(), ARCHIVE, "ok", 0),
            (PROBE_SIGNED, None, statement("standby"), ARCHIVE, "ok", 1),
            (PROBE_SIGNED, None, statement("rogue"), ARCHIVE, "bad-signature", None),
            (PROBE, [public_key("rogue")], statement("rogue"), ARCHIVE, "ok", 0),
            (PROBE, pinned[:1], statement(client_id=client + "x"), ARCHIVE, "other-client", None),
            (PROBE, pinned[:1], statement(), ARCHIVE[:-1] + b"\xff", "other-hash", None),
            (PROBE, pinned[:1], statement().replace(b"\n", b"\r\n"), ARCHIVE, "malformed", None),
        ]
        for probe, keys, data, arrived, reason, key in cases:
            with self.subTest(reason=reason, probe=os.path.basename(probe), keys=keys):
                sig = self.write("statement.sig", data)
                archive = self.write("package.zip", arrived)
                code, verdict = rt.Probe(probe).statement(sig, archive, FILE, keys)
                mine = rs.check_statement(data, keys or pinned, client, FILE, arrived)
                self.assertEqual(mine.reason, reason)
                self.assertIsNotNone(verdict, "exit code %d, no verdict" % code)
                self.assertEqual((code, verdict.get("verdict")), (0 if reason == "ok" else 1, reason))
                if reason == "ok":
                    self.assertEqual((verdict.get("release"), verdict.get("key"), mine.key), (3, key, key))

    @unittest.skipIf(SLOW, "the 64-bit probe runs the same checks without emulation")
    def test_probe_names_the_test_keys_a_build_pins(self):
        self.assertTrue(os.path.isfile(PROBE_SIGNED), "%s is missing from the build" % PROBE_SIGNED)
        code, out = rt.Probe(PROBE_SIGNED).run("keys")
        self.assertEqual(code, 0)
        lines = out.decode("ascii").splitlines()
        self.assertEqual([line.split()[:3] for line in lines],
                         [[public_key("inuse"), "in-use", "TEST-KEY"],
                          [public_key("standby"), "standby", "TEST-KEY"]])
        self.assertIn("tests/fixtures/release-keys/inuse.pub", lines[0])
        self.assertIn("tests/fixtures/release-keys/standby.pub", lines[1])
        self.assertEqual(rt.Probe(PROBE).run("keys"), (0, b"none\n"))

    @unittest.skipIf(SLOW, "the 64-bit probe runs the same checks without emulation")
    def test_signed_release_for_the_build_that_ships(self):
        self.assertTrue(os.path.isfile(PROBE_SIGNED), "%s is missing from the build" % PROBE_SIGNED)
        self.write("src/core/a.dat", b"core")
        cases = [
            # (probe, signing key, exit code, what the output must say)
            (PROBE_SIGNED, None, 2, "the build pins release keys"),
            (PROBE_SIGNED, "rogue", 2, "is none of the keys the build pins"),
            (PROBE_SIGNED, "standby", 0, "every statement verifies as the updater checks it "
                                         "(updaterprobe.exe and this tool)"),
            (PROBE, "inuse", 0, "the probe's build pins no release keys"),
        ]
        for i, (probe, key, code, message) in enumerate(cases):
            with self.subTest(probe=os.path.basename(probe), key=key):
                out_dir = self.path("out%d" % i)
                rc, out, err = run("kestrova-release", self.path("src"), "--out", out_dir,
                                   "--base-url", BASE, "--version", "2.1.0", "--probe", probe,
                                   *(["--sign-key", key_file(key)] if key else []))
                self.assertEqual(rc, code, out + err)
                self.assertIn(message, " ".join((out + err).split()))
                self.assertEqual(os.path.exists(out_dir), code == 0)

    def test_packages_the_updaters_installation_refuses(self):
        # Each package on its own installs; the updater's installation
        # refuses them in a user's data folder, in their order.
        cases = [
            # (entries of the source folder, what the message must say)
            ({"core/a.dat": b"a", "core/autoupdate.work/journal": b"x"},
             r"core_[0-9a-f]{32}\.zip: the updater could not install it \(damaged\): "
             r"autoupdate\.work/journal: an item in the updater's own folder"),
            ({"base/data/x.dat": b"x", "more/data": b"a file"},
             r"more_[0-9a-f]{32}\.zip: the updater could not install it \(damaged\): "
             r"data: a file where a folder is installed; data is laid out by package base"),
            ({"base/data": b"a file", "more/data/x.dat": b"x"},
             r"more_[0-9a-f]{32}\.zip: the updater could not install it \(damaged\): "
             r"data: a folder where a file is installed; data is laid out by package base"),
        ]
        for i, (entries, message) in enumerate(cases):
            with self.subTest(message):
                src = "src%d" % i
                for rel, data in entries.items():
                    self.write(os.path.join(src, rel), data)
                code, out, err = run("kestrova-release", self.path(src), "--out", self.path("out"),
                                     "--base-url", BASE, "--version", "2.1.0", "--probe", PROBE)
                self.assertEqual(code, 1, out + err)
                self.assertIn("does not reproduce the release", err)
                self.assertRegex(err, message)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_long_names_count_the_updaters_work_folder(self):
        # While the updater installs an item, its path holds the work
        # folder's stage or backup folder too: a name that fits the limit
        # without them may not with them.
        prefix = rt.Probe(PROBE).build_info()["work_prefix"]
        short = "fits/" + "s" * (rt.LONG_NAME_WARNING - len(prefix) - 5)
        longer = "tight/" + "t" * (rt.LONG_NAME_WARNING - len(prefix) - 5)
        self.assertLessEqual(len(longer), rt.LONG_NAME_WARNING)
        self.write("src/core/" + short, b"s")
        self.write("src/core/" + longer, b"t")
        code, out, err = run("kestrova-release", self.path("src"), "--out", self.path("out"),
                             "--base-url", BASE, "--version", "2.1.0", "--probe", PROBE)
        self.assertEqual(code, 0, out + err)
        warned = " ".join(line for line in err.splitlines() if "path limit" in line)
        self.assertIn("core/%s: name of %d bytes" % (longer, len(longer)), warned)
        self.assertIn(prefix, warned)
        self.assertNotIn("core/fits/", warned)

    def test_names_of_every_code_page_install_in_another(self):
        """Names stored in GBK (a Chinese one) and in UTF-8 (Hangul, an
        emoji, a German one) are all written as named by the updater of a
        PC whose ANSI code page is 1252: the check passes."""
        self.make_source()
        for name in ("\ud55c\uae00.txt", "\U0001F600.txt", "stra\u00dfe.txt", "caf\u00e9.txt"):
            self.write("src/client/" + name, name.encode("utf-8"))
        code, out, err = run("kestrova-release", self.path("src"), "--out", self.path("out"),
                             "--base-url", BASE, "--version", "2.1.0", "--probe", PROBE,
                             "--codepage", "1252")
        self.assertEqual(code, 0, out + err)
        self.assertIn("installed in order into one data folder as the updater installs it, gives "
                      "exactly the files laid out", out)


if __name__ == "__main__":
    unittest.main()
