"""Packs a release of the Kestrova client the way autoupdate.exe installs it.

A release source folder holds one entry per package:

    SRC/<name>/        a folder: its contents become <name>_<md5>.zip
    SRC/<name>.zip     a ready archive: published unchanged as <name>_<md5>.zip

Inside a package folder, a folder at the top whose name ends in ".zip"
(say core/payload.zip/) becomes a nested archive: the updater unpacks its
contents into the client folder itself, not into a folder of that name. A
ready .zip file at the top of a package folder is taken as a nested archive
too. The updater writes autoupdate.exe found at the top of a package (or of
a nested archive) as autoupdatecpy.exe, and the client executable under the
build's product name.

Refused (nothing is written): names the updater would not write (absolute,
drive, "..", colons, characters or device names Windows does not allow),
names holding ".zip" anywhere but a nested archive at the top of a package,
two items landing on the same file, package names the update manifest
cannot keep apart (also from the packages of earlier releases, whose list
is kept beside the releases), empty packages, encrypted or unusual archive
items.
Warned about: very long names, two packages writing the same file.

Item names are written as every updater reads them: in GBK (code page 936)
without the UTF-8 flag when the name fits in GBK (updaters in the field
write such stored names as they are, so a UTF-8 name would be garbled on a
Chinese PC), else in UTF-8 with the flag (general-purpose bit 11); the
updater decodes both into UTF-16, so any code page of the users is served.

The output is then checked with the updater's own code (updaterprobe.exe
under Wine, in the users' code page): it judges the item names (device
names), and installs the packages in their order into one data folder the
way the updater installs them (stage, journal, commit), so a package it
would refuse (an item in its own work folder, a file where an earlier
package has a folder or the reverse) is refused with its reason; what it
installs must match the source exactly. Long names count the longest
folder path the installation puts before them (the build's work_prefix).

A signed release (a release key given) carries a statement <file>.sig beside
every archive (release_signing.py), numbered one above the last signed
release of the published list; each statement is checked the way the
updater checks it before anything is written. Every package is signed with
the release's number, unchanged ones too: the updater refuses a statement
below the highest release installed in its data folder, whatever the
package, so a release must never serve an older statement.

Given earlier release folders, every package that changed since one of them
also gets a delta from that version (package_delta.py), proven by the
updater's own rebuild (updaterprobe delta) and written beside the archive
when it saves enough; a user who has that version downloads the delta.
"""

import atexit
import codecs
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import zipfile

import package_delta
import release_signing as rs

UPDATER_EXE = "autoupdate.exe"
UPDATER_COPY = "autoupdatecpy.exe"
# What a build tells through its probe (updaterprobe.exe build), as the
# default build has it; taken only without a probe (--no-check).
DEFAULT_BUILD = {"product_exe": "Kestrova.exe", "package_client_exe": "Kestrova.exe",
                 "work_prefix": "autoupdate.work\\backup9\\"}
NO_CLIENT_VERSION = "1.101"  # what the updater reads from a client without a version
# A delta is published only when it is smaller than this share of its
# package: above it, what a user saves is not worth a file more per changed
# package on the server and a rebuild on the user's PC.
DELTA_WORTH = 0.6
FIXED_TIME = (2000, 1, 1, 0, 0, 0)
NAME_BYTES_LIMIT = 259      # the item record holds MAX_PATH characters
# %APPDATA%\Kestrova_Tarnwick\ takes ~70 of the 260 of a path, and while the
# updater installs an item its path is longer still by the build's
# "work_prefix" (its stage or backup folder), which counts against this too.
LONG_NAME_WARNING = 180
WINDOWS_FORBIDDEN = set('<>:"|?*') | set(chr(c) for c in range(32))
ATTR_FILE, ATTR_DIR = 0x20, 0x10

# Wine takes a program's ANSI code page from its locale (LC_CTYPE).
CHECK_LOCALES = {
    "cp936": "zh_CN.UTF-8", "cp950": "zh_TW.UTF-8", "cp932": "ja_JP.UTF-8",
    "cp949": "ko_KR.UTF-8", "cp1252": "en_US.UTF-8", "cp1250": "pl_PL.UTF-8",
    "cp1251": "ru_RU.UTF-8", "cp1253": "el_GR.UTF-8", "cp1254": "tr_TR.UTF-8",
    "cp1257": "lt_LT.UTF-8", "cp1258": "vi_VN.UTF-8", "cp874": "th_TH.UTF-8",
}


# The encoding of item names stored without the UTF-8 flag: what updaters
# in the field write as they are (on Chinese PCs) and the updater decodes.
NAME_CODEPAGE = "gbk"
ZIP_UTF8_FLAG = 0x800


class ReleaseError(Exception):
    """The release cannot be made; the message (possibly several lines) says why."""


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def fold(path):
    """Windows compares file names without regard to letter case."""
    return path.upper()


def codepage_name(name):
    """Normalised code page name ("936" and "gbk" give "cp936"); ReleaseError
    when Python knows no such codec."""
    text = name.strip().lower()
    if text.isdigit():
        text = "cp" + text
    aliases = {"gbk": "cp936", "big5": "cp950", "shift_jis": "cp932", "sjis": "cp932"}
    text = aliases.get(text, text)
    try:
        codecs.lookup(text)
    except LookupError:
        raise ReleaseError("unknown code page %r" % name)
    return text


# ---------------------------------------------------------------------------
# Names.
def package_name_problem(name):
    """Why a package name does not work with the update manifest, or None.

    The updater records a package under the text before the first "_" of its
    file name, lower-cased, and later compares file names with the recorded
    names and MD5s by case-sensitive substring search."""
    if not name:
        return "the package name is empty"
    if "_" in name:
        return "holds '_': the updater takes the text before the first '_' as the package name"
    if name != name.lower():
        return ("holds upper-case letters: the updater records the name in lower case and "
                "would offer the package again on every run")
    if not re.fullmatch(r"[a-z0-9][a-z0-9.-]*", name):
        return "use lower-case ASCII letters, digits, '.' and '-' only, starting with a letter or digit"
    if re.fullmatch(r"[0-9a-f]*(\.(z(ip?)?)?)?", name) or name in ("z", "zi", "zip", "i", "ip", "p"):
        return ("could occur inside any package file name '_<md5>.zip', so the updater would "
                "take other packages for this one; add a letter outside a-f")
    return None


def item_name_problem(name, *, source_tree):
    """Why the updater would not write an item of this stored name, or None,
    as far as the name alone tells on this machine; device names are the
    updater's judgement (judged_name_problems). `source_tree`: the name comes
    from a folder on this machine, where a backslash is a character, not a
    separator."""
    if not name or name in ("/", "\\"):
        return "empty name"
    if name[0] in "/\\":
        return "absolute name: the updater writes nothing outside the client folder"
    if len(name) >= 2 and name[1] == ":":
        return "drive name: the updater writes nothing outside the client folder"
    if ":" in name:
        return "holds ':' (an alternate data stream on Windows): the updater does not write it"
    if source_tree and "\\" in name:
        return "holds '\\', which Windows reads as a folder separator"
    parts = re.split(r"[/\\]", name.rstrip("/\\"))
    for part in parts:
        if part.strip(". ") == "":
            if part == "..":
                return "holds '..': the updater writes nothing outside the client folder"
            return "has an empty, '.' or dots-only path component"
        bad = sorted(set(part) & WINDOWS_FORBIDDEN)
        if bad:
            return "holds %s, not allowed in Windows file names" % " ".join(repr(c) for c in bad)
        if part[-1] in ". ":
            return "a component ends in '.' or blank, which Windows drops"
    return None


def name_parts(name):
    return [p for p in re.split(r"[/\\]", name) if p]


def judged_name_problems(names, judge):
    """{name: why the updater does not write it} for the names that `judge`
    (Probe.judge_names: the updater's own ClassifyItemName, in the users'
    code page) refuses. A device name is named by the component the updater
    takes for a device, which is asked about alone."""
    asked = sorted(set(names) | {part for name in names for part in name_parts(name)})
    kinds = judge(asked) if asked else {}
    problems = {}
    for name in names:
        if kinds.get(name) == "leaves":
            problems[name] = "the updater takes it for a name outside the client folder and does not write it"
        elif kinds.get(name) == "device":
            part = next((p for p in name_parts(name) if kinds.get(p) == "device"), name)
            problems[name] = ("%r is a Windows device name (install/DeviceNames.txt): the updater "
                              "does not write it and counts the package as not installed" % part)
        elif kinds.get(name) == "short-name":
            part = next((p for p in name_parts(name) if kinds.get(p) == "short-name"), name)
            problems[name] = ("%r has the form of an 8.3 short name (\"~\" and a digit), which can stand "
                              "for another file on users' disks: the updater does not write it and counts "
                              "the package as not installed" % part)
    return problems


def install_target(name, build):
    """The name the updater writes an item under (its naming rule)."""
    if ascii_lower(name) == UPDATER_EXE:
        return UPDATER_COPY
    if (ascii_lower(name) == ascii_lower(build["package_client_exe"])
            and build["product_exe"] != build["package_client_exe"]):
        return build["product_exe"]
    return name


# ---------------------------------------------------------------------------
# Archives.
class Item:
    """One archive item: a file (data) or a folder (data None); nested holds
    the items of a nested archive."""

    def __init__(self, name, data=None, mtime=None, nested=None, origin=None, stored=False):
        self.name = name
        self.data = data
        self.mtime = mtime
        self.nested = nested
        self.origin = origin or name
        self.stored = stored  # the name comes from an archive, not from a folder here

    @property
    def is_dir(self):
        return self.data is None


def stored_name(name):
    """(bytes, UTF-8 flag bits) an item name is written with: GBK without the
    flag when it fits (an updater that writes stored names as they are reads
    it right on a Chinese PC), UTF-8 with the flag otherwise."""
    try:
        return name.encode(NAME_CODEPAGE), 0
    except UnicodeEncodeError:
        return name.encode("utf-8"), ZIP_UTF8_FLAG


class _NamedZipInfo(zipfile.ZipInfo):
    """A ZipInfo whose name is written as stored_name() says (zipfile itself
    writes any name beyond ASCII in UTF-8)."""

    __slots__ = ()

    def _encodeFilenameFlags(self):  # noqa: N802 - zipfile's own hook
        raw, flag = stored_name(self.filename)
        return raw, (self.flag_bits & ~ZIP_UTF8_FLAG) | flag


def decoded_name(info):
    """An item's name as the updater reads it: UTF-8 when the item says so,
    else GBK (zipfile has decoded such a name as code page 437)."""
    if info.flag_bits & ZIP_UTF8_FLAG:
        return info.filename
    return info.filename.encode("cp437").decode(NAME_CODEPAGE)


def zip_bytes(items, keep_times):
    """A deflate archive of the items, in order, names written as
    stored_name() says. Without
    keep_times every item carries one fixed time, so unchanged files give the
    same archive and the same MD5 in the next release: users who have the
    package are not offered it again."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        for item in items:
            stamp = FIXED_TIME
            if keep_times and item.mtime is not None:
                stamp = max(time.localtime(item.mtime)[:6], (1980, 1, 1, 0, 0, 0))
            info = _NamedZipInfo(item.name + ("/" if item.is_dir else ""), date_time=stamp)
            info.create_system = 0  # attributes are MS-DOS ones
            info.external_attr = ATTR_DIR if item.is_dir else ATTR_FILE
            info.compress_type = zipfile.ZIP_STORED if item.is_dir else zipfile.ZIP_DEFLATED
            zf.writestr(info, b"" if item.is_dir else item.data)
    return buf.getvalue()


def read_zip(data, origin):
    """Items of a ready archive, names as the updater reads them
    (decoded_name). Raises
    ReleaseError for archives the updater cannot read as intended."""
    try:
        zf = zipfile.ZipFile(io.BytesIO(data))
        infos = zf.infolist()
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        raise ReleaseError("%s: not a ZIP archive (%s)" % (origin, e))
    items = []
    with zf:
        for info in infos:
            try:
                name = decoded_name(info)
            except UnicodeDecodeError:
                raise ReleaseError("%s: %r: a name stored without the UTF-8 flag in bytes that "
                                   "are not GBK; the updater reads such names as GBK (code "
                                   "page 936): write the archive with UTF-8 names"
                                   % (origin, info.filename))
            where = "%s: %s" % (origin, name)
            if info.flag_bits & 1:
                raise ReleaseError("%s: encrypted item; the updater opens archives without password"
                                   % where)
            if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                raise ReleaseError("%s: compression method %d; the updater reads stored and "
                                   "deflated items only" % (where, info.compress_type))
            is_dir = info.is_dir() or (info.external_attr & ATTR_DIR and info.create_system == 0)
            body = None
            if not is_dir:
                try:
                    body = zf.read(info)
                except (zipfile.BadZipFile, OSError, ValueError, EOFError) as e:
                    raise ReleaseError("%s: damaged item (%s)" % (where, e))
            items.append(Item(name.rstrip("/\\") if is_dir else name, body, origin=where,
                              stored=True))
    return items


def folder_items(root, origin):
    """Items of a folder, folders before their contents, sorted; raises
    ReleaseError for what cannot be packed (links to folders, special files)."""
    items = []
    for current, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(current, root)
        rel = "" if rel == "." else rel.replace(os.sep, "/")
        for d in list(dirs):
            if os.path.islink(os.path.join(current, d)):
                raise ReleaseError("%s/%s: a link to a folder; copy the folder instead"
                                   % (origin, (rel + "/" + d).lstrip("/")))
        if rel:
            items.append(Item(rel, mtime=os.stat(current).st_mtime, origin="%s/%s" % (origin, rel)))
        for f in sorted(files):
            full = os.path.join(current, f)
            name = (rel + "/" + f).lstrip("/")
            if not os.path.isfile(full):
                raise ReleaseError("%s/%s: not a regular file" % (origin, name))
            with open(full, "rb") as fh:
                items.append(Item(name, fh.read(), os.stat(full).st_mtime, origin="%s/%s" % (origin, name)))
    return items


# ---------------------------------------------------------------------------
class Package:
    def __init__(self, name, origin, ready_archive=None):
        self.name = name
        self.origin = origin
        self.ready = ready_archive is not None
        self.archive = ready_archive
        self.items = []
        self.md5 = None
        self.statement = None  # the signed statement (bytes) of a signed release
        self.layout = {}  # what the client folder holds after installing it: path -> bytes | None

    @property
    def file_name(self):
        return "%s_%s.zip" % (self.name, self.md5)


class Delta:
    """A delta that rebuilds package `pkg` from its earlier archive with MD5
    old_md5, found in `origin` (a PreviousRelease)."""

    def __init__(self, pkg, old_md5, origin, data, proven):
        self.pkg = pkg
        self.old_md5 = old_md5
        self.origin = origin
        self.data = data
        self.proven = proven  # rebuilt exactly by the updater's own code

    @property
    def file_name(self):
        return package_delta.delta_file_name(self.pkg.file_name, self.old_md5)

    @property
    def share(self):
        return len(self.data) / max(1, len(self.pkg.archive))


class PreviousRelease:
    """A release folder kestrova-release wrote before (--previous): its
    packages' archives, each checked to be the one its name and
    release.json give. ReleaseError for a folder that is none."""

    def __init__(self, folder):
        self.dir = os.path.abspath(folder)
        what = "--previous %s" % self.dir
        if not os.path.isdir(self.dir):
            raise ReleaseError("%s: not a folder" % what)
        try:
            with open(os.path.join(self.dir, "release.json"), encoding="utf-8") as f:
                record = json.load(f)
            self.version = str(record.get("version", "?"))
            # The number of a signed release; None for an unsigned one.
            self.number = record.get("release")
            if self.number is not None and (type(self.number) is not int or self.number < 1):
                raise ValueError("release %r is no release number" % (self.number,))
            self.packages = {p["name"]: p for p in record["packages"]}
            for entry in self.packages.values():
                entry["file"], entry["md5"]  # noqa: B018 - each must be there
        except FileNotFoundError:
            raise ReleaseError("%s holds no release.json: not a release folder written by "
                               "kestrova-release" % what)
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise ReleaseError("%s: its release.json is damaged (%s)" % (what, e))
        for entry in self.packages.values():
            path = os.path.join(self.dir, entry["file"])
            if not os.path.isfile(path):
                raise ReleaseError("%s: %s is missing; keep the archives of the releases you make "
                                   "deltas from" % (what, entry["file"]))
            md5 = hashlib.md5()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    md5.update(block)
            if entry["file"] != "%s_%s.zip" % (entry["name"], md5.hexdigest()) or \
                    entry["md5"] != md5.hexdigest():
                raise ReleaseError("%s: %s changed after the release was made (its MD5 is %s): "
                                   "users have the archive as it was published"
                                   % (what, entry["file"], md5.hexdigest()))

    def archive(self, name):
        """(file name, MD5, bytes) of package `name` in this release, or None."""
        entry = self.packages.get(name)
        if entry is None:
            return None
        with open(os.path.join(self.dir, entry["file"]), "rb") as f:
            return entry["file"], entry["md5"], f.read()


class Release:
    """Plans, checks and writes one release. Problems of the source are
    collected in errors (the release must not be written), warnings and
    notes, so a vendor sees all of them at once."""

    def __init__(self, source, codepage, build=None, keep_times=False, order=(), judge=None):
        """`judge`: the updater's judgement of item names (Probe.judge_names);
        None (no probe) leaves device names unjudged, with a note."""
        self.source = os.path.abspath(source)
        self.codepage = codepage  # the ANSI code page the check runs the updater in
        self.build = dict(build or DEFAULT_BUILD)
        # The longest folder path the updater's installation puts before a
        # name (its stage or backup folder), as the probe's build tells it.
        self.work_prefix = self.build.get("work_prefix", DEFAULT_BUILD["work_prefix"])
        self.keep_times = keep_times
        self.order = list(order)
        self.judge = judge
        self.to_judge = []      # (item) whose names the updater is asked about
        self.errors = []
        self.warnings = []
        self.notes = []
        self.packages = []
        self.deltas = []        # Delta, in the order of the packages
        self.number = None      # release number of a signed release
        self.signed_by = None   # public key (hex) that signed it

    # -- planning ----------------------------------------------------------
    def error(self, where, problem):
        self.errors.append("%s: %s" % (where, problem))

    def plan(self):
        if not os.path.isdir(self.source):
            raise ReleaseError("%s is not a folder" % self.source)
        seen = {}
        for entry in sorted(os.listdir(self.source)):
            full = os.path.join(self.source, entry)
            if os.path.isdir(full):
                pkg = Package(entry, entry)
            elif os.path.isfile(full) and entry.endswith(".zip"):
                with open(full, "rb") as f:
                    pkg = Package(entry[:-4], entry, f.read())
            else:
                self.error(entry, "neither a package folder nor a ready .zip archive")
                continue
            problem = package_name_problem(pkg.name)
            if problem:
                self.error(entry, "package name %r %s" % (pkg.name, problem))
                continue
            if pkg.name in seen:
                self.error(entry, "package %s is given twice (also %s)" % (pkg.name, seen[pkg.name]))
                continue
            seen[pkg.name] = entry
            try:
                self._plan_package(pkg, full)
            except ReleaseError as e:
                self.errors.append(str(e))
                continue
            self.packages.append(pkg)
        for name in self.order:
            if name not in seen:
                self.error("--order", "no package %s in %s" % (name, self.source))
        rank = {name: i for i, name in enumerate(self.order)}
        self.packages.sort(key=lambda p: (rank.get(p.name, len(rank)), p.name))
        if not self.packages and not self.errors:
            raise ReleaseError("%s holds no package" % self.source)
        self._judge_names()
        self._check_names_apart()
        self._check_overlaps()

    def _plan_package(self, pkg, full):
        if pkg.ready:
            pkg.items = read_zip(pkg.archive, pkg.origin)
            for item in pkg.items:
                if ".zip" in item.name:
                    self._plan_ready_nested(pkg, item)
        else:
            for item in folder_items(full, pkg.origin):
                top = item.name.split("/")[0]
                if ".zip" in top and "/" in item.name:
                    continue  # inside a nested archive folder, packed below
                if ".zip" in item.name and item.is_dir and "/" not in item.name:
                    nested_root = os.path.join(full, item.name)
                    item.nested = [
                        Item(n.name, n.data, n.mtime, origin=n.origin)
                        for n in folder_items(nested_root, "%s/%s" % (pkg.origin, item.name))]
                    if not item.nested:
                        self.error(item.origin, "empty nested archive folder")
                    item.data = zip_bytes(item.nested, self.keep_times)
                elif ".zip" in item.name and not item.is_dir and "/" not in item.name:
                    self._plan_ready_nested(pkg, item)
                pkg.items.append(item)
            pkg.archive = zip_bytes(pkg.items, self.keep_times)
        pkg.md5 = hashlib.md5(pkg.archive).hexdigest()
        self._check_items(pkg)

    def _plan_ready_nested(self, pkg, item):
        if item.is_dir or "/" in item.name.replace("\\", "/").rstrip("/"):
            return  # refused in _check_items
        try:
            item.nested = read_zip(item.data, item.origin)
        except ReleaseError as e:
            self.error(item.origin, "its name holds '.zip', so the updater unpacks it as an "
                       "archive, but it is none: %s" % str(e).split(": ", 1)[-1])
            item.nested = None
            return
        if not item.nested:
            self.error(item.origin, "empty nested archive")

    # -- checks ------------------------------------------------------------
    def _check_name(self, item, nested):
        problem = item_name_problem(item.name, source_tree=not item.stored)
        if problem:
            self.error(item.origin, problem)
            return False
        self.to_judge.append(item)
        if not nested and ".zip" in item.name:
            top_level = "/" not in item.name.replace("\\", "/")
            if not top_level or item.is_dir and item.nested is None:
                self.error(item.origin, "the updater unpacks every item whose name holds '.zip' "
                           "into the client folder instead of writing it; only a nested archive "
                           "at the top of a package may carry it (to ship such a file, put it "
                           "inside a nested archive)")
                return False
        return True

    def _check_length(self, item, target):
        size = len(stored_name(target)[0])
        if size > NAME_BYTES_LIMIT:
            self.error(item.origin, "name of %d bytes; the updater reads at most %d"
                       % (size, NAME_BYTES_LIMIT))
        elif size + len(self.work_prefix) > LONG_NAME_WARNING:
            self.warnings.append("%s: name of %d bytes may pass the 260-character path limit in "
                                 "the users' data folder, where the updater installs it through "
                                 "%s (%d more)" % (item.origin, size, self.work_prefix,
                                                   len(self.work_prefix)))

    def _check_items(self, pkg):
        targets = {}
        written = 0
        errors_before = len(self.errors)
        for item in pkg.items:
            if not self._check_name(item, nested=False):
                continue
            if item.nested is not None:
                for inner in item.nested:
                    if self._check_name(inner, nested=True):
                        written += self._claim(pkg, inner, targets)
            else:
                written += self._claim(pkg, item, targets)
        if not pkg.items:
            self.error(pkg.origin, "empty package")
        elif not written and len(self.errors) == errors_before:
            self.error(pkg.origin, "package installs no file")
        pkg.layout = dict(targets.values())

    def _claim(self, pkg, item, targets):
        """Registers the file or folder `item` lands on; 1 for a file."""
        parts = item.name.replace("\\", "/").rstrip("/").split("/")
        if len(parts) == 1 and not item.is_dir:
            # The updater compares the whole stored name: only top-level items are renamed.
            parts[0] = install_target(parts[0], self.build)
        target = "/".join(parts)
        if target != item.name.replace("\\", "/").rstrip("/"):
            self.notes.append("%s lands as %s" % (item.origin, target))
        self._check_length(item, target)
        # Folders on the way are created by the updater; Windows takes two
        # spellings that differ in letter case for one folder.
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i])
            known = targets.get(fold(path))
            last = i == len(parts)
            if known is None:
                if not last:
                    targets[fold(path)] = (path, None)
                continue
            if not last and known[1] is not None:
                self.error(item.origin, "its folder %s is also a file of this package" % path)
                return 0
            if last and not (item.is_dir and known[1] is None):
                self.error(item.origin, "lands on %s, which another item of this package writes "
                           "too (Windows names ignore letter case)" % known[0])
                return 0
            if known[0] != path:
                self.error(item.origin, "folder %s and %s differ only in letter case; Windows "
                           "makes them one folder" % (known[0], path))
                return 0
        if fold(target) not in targets:
            targets[fold(target)] = (target, item.data)
        return 0 if item.is_dir else 1

    def _judge_names(self):
        if self.judge is None:
            self.notes.append("item names not judged by the updater's own code (no probe): names "
                              "it refuses as devices (install/DeviceNames.txt, e.g. con.txt) are "
                              "not found")
            return
        problems = judged_name_problems([item.name for item in self.to_judge], self.judge)
        for item in self.to_judge:
            if item.name in problems:
                self.error(item.origin, problems[item.name])

    def _check_names_apart(self):
        for pkg in self.packages:
            for other in self.packages:
                if other is not pkg and pkg.name in other.file_name:
                    self.error(pkg.origin, "package name %s occurs in %s: the updater would take "
                               "one package's manifest record for the other's and offer it on "
                               "every run; choose names that do not contain each other"
                               % (pkg.name, other.file_name))

    def _check_overlaps(self):
        owner = {}
        for pkg in self.packages:
            for key, data in ((fold(k), v) for k, v in pkg.layout.items()):
                if data is None:
                    continue
                if key in owner:
                    self.warnings.append("%s and %s both write %s; the one installed later wins "
                                         "(sections order)" % (owner[key], pkg.name, key))
                owner[key] = pkg.name

    def check_client_present(self):
        client = fold(self.build["product_exe"])
        if not any(client in (fold(k) for k in p.layout) for p in self.packages):
            self.notes.append("no package carries the client %s: a first installation from this "
                              "release alone has no client to start" % self.build["package_client_exe"])

    def check_client_version(self, probe, version):
        """The version the updater will read from the packaged client: it is
        sent as "version" and shown as "Current Version" after the upgrade."""
        client = fold(self.build["product_exe"])
        for pkg in self.packages:
            for path, data in pkg.layout.items():
                if fold(path) != client or data is None:
                    continue
                found = probe.product_version(data)
                where = "%s: %s" % (pkg.name, path)
                if found == NO_CLIENT_VERSION:
                    self.warnings.append(
                        "%s: the updater reads no ProductVersion from it (it looks in the string "
                        "table 080404b0, Chinese (PRC) / Unicode, only) and takes it for %s, i.e. "
                        "no client: users are never asked before an upgrade" % (where, NO_CLIENT_VERSION))
                elif found != version:
                    self.notes.append("%s reports ProductVersion %s, the answer's last_version is %s"
                                      % (where, found, version))

    # -- output ------------------------------------------------------------
    @staticmethod
    def url(base_url, file_name):
        return base_url.rstrip("/") + "/" + file_name

    def sections(self, base_url):
        return ";".join(self.url(base_url, p.file_name) for p in self.packages)

    def answer(self, base_url, version, now=None):
        return {"code": 0, "ts": int(time.time() if now is None else now),
                "data": {"ask_type": "2", "ask_tip": "", "last_version": version,
                         "sections": self.sections(base_url)}}

    def record(self, base_url, version):
        record = {"version": version, "base_url": base_url, "check_codepage": self.codepage,
                  "packages": [{"name": p.name, "file": p.file_name, "md5": p.md5,
                                "size": len(p.archive), "url": self.url(base_url, p.file_name)}
                               for p in self.packages],
                  "sections": self.sections(base_url)}
        if self.number is not None:
            record["release"] = self.number
            record["release_key"] = self.signed_by
            for entry, pkg in zip(record["packages"], self.packages):
                entry["statement"] = pkg.file_name + rs.STATEMENT_SUFFIX
                entry["sha256"] = hashlib.sha256(pkg.archive).hexdigest()
        for entry, pkg in zip(record["packages"], self.packages):
            deltas = [{"file": d.file_name, "from_md5": d.old_md5, "size": len(d.data)}
                      for d in self.deltas if d.pkg is pkg]
            if deltas:
                entry["deltas"] = deltas
        return record

    def make_deltas(self, previous, probe=None):
        """A delta for every package that changed since one of the
        `previous` releases (PreviousRelease, newest first): one per earlier
        MD5, kept (self.deltas) when it is below DELTA_WORTH of the package
        and, with a probe, the updater's own code rebuilds exactly the
        package from it. Returns (notes, warnings) on the deltas left out;
        users who have such a version download the whole package."""
        notes, warnings = [], []
        for pkg in self.packages:
            tried = set()
            for prev in previous:
                found = prev.archive(pkg.name)
                if found is None or found[1] == pkg.md5 or found[1] in tried:
                    continue
                old_file, old_md5, old = found
                tried.add(old_md5)
                where = "%s from %s (%s)" % (pkg.file_name, old_file, prev.dir)
                try:
                    data = package_delta.make_delta(old, pkg.archive)
                except package_delta.DeltaError as e:
                    warnings.append("no delta for %s: %s" % (where, e))
                    continue
                share = len(data) / max(1, len(pkg.archive))
                if share >= DELTA_WORTH:
                    notes.append("no delta for %s: it would be %d bytes, %.0f %% of the package "
                                 "(published below %.0f %%); users who have it download the "
                                 "whole package" % (where, len(data), 100 * share, 100 * DELTA_WORTH))
                    continue
                if probe is not None:
                    problem = prove_delta(probe, old, data, pkg)
                    if problem:
                        warnings.append("no delta for %s: the updater's own code does not rebuild "
                                        "the package from it (%s); users who have it download the "
                                        "whole package" % (where, problem))
                        continue
                self.deltas.append(Delta(pkg, old_md5, prev, data, probe is not None))
        return notes, warnings

    def sign(self, key_file, public_key, client_id, number):
        """Signs a statement for every package with the private key file
        (whose public key is given): release `number` of the client id. An
        unchanged package is signed again, never given its earlier statement:
        users who installed this release refuse any statement below it."""
        try:
            for pkg in self.packages:
                pkg.statement = rs.make_statement(key_file, client_id, pkg.file_name, pkg.archive,
                                                  number)
        except rs.SigningError as e:
            raise ReleaseError("cannot sign: %s" % e)
        self.number = number
        self.signed_by = public_key

    def unchanged_since(self, previous):
        """(package name, version) of every package whose archive is the one
        an earlier release (`previous`: PreviousRelease, newest first)
        published: its file name is the same, and its new statement must
        replace the old one on the server."""
        unchanged = []
        for pkg in self.packages:
            for prev in previous:
                entry = prev.packages.get(pkg.name)
                if entry is not None and entry["md5"] == pkg.md5:
                    unchanged.append((pkg.name, prev.version))
                    break
        return unchanged

    def check_published(self, published):
        """Refuses package names that contain, or are contained in, the name
        of a package published before (`published`: names). Users keep the
        manifest records of earlier packages, and the updater takes the first
        record whose name occurs in a package's file name as that package's:
        with a record "ui" before "core-ui", core-ui_<md5>.zip is judged by
        ui's MD5, never matches, and is installed again on every run."""
        for pkg in self.packages:
            for old in sorted(published):
                if old == pkg.name or not (old in pkg.name or pkg.name in old):
                    continue
                inside = "contains" if old in pkg.name else "is contained in"
                self.error(pkg.origin, "package name %s %s %s, a package of an earlier release "
                           "(%s): the updater finds a package's record in update.ini by "
                           "substring, so users who have %s would download and install %s on "
                           "every run (or never get it); choose a name that neither contains "
                           "nor is contained in an earlier one"
                           % (pkg.name, inside, old, PUBLISHED_FILE, old, pkg.name))

    def write(self, out_dir, base_url, version):
        """Writes archives (with their statements and deltas), sections.txt,
        answer.json and release.json into
        out_dir (new or empty) in one step: a sibling folder renamed into place.
        Missing parent folders are created; the folder gets the permissions
        of a folder made by hand (the umask's)."""
        out_dir = os.path.abspath(out_dir)
        if os.path.exists(out_dir) and (not os.path.isdir(out_dir) or os.listdir(out_dir)):
            raise ReleaseError("%s exists and is not an empty folder" % out_dir)
        parent = os.path.dirname(out_dir)
        os.makedirs(parent, exist_ok=True)
        work = tempfile.mkdtemp(dir=parent, prefix=".release-")
        try:
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(work, 0o777 & ~umask)
            for pkg in self.packages:
                with open(os.path.join(work, pkg.file_name), "wb") as f:
                    f.write(pkg.archive)
                if pkg.statement is not None:
                    with open(os.path.join(work, pkg.file_name + rs.STATEMENT_SUFFIX), "wb") as f:
                        f.write(pkg.statement)
            for delta in self.deltas:
                with open(os.path.join(work, delta.file_name), "wb") as f:
                    f.write(delta.data)
            with open(os.path.join(work, "sections.txt"), "w", encoding="utf-8") as f:
                f.write(self.sections(base_url) + "\n")
            with open(os.path.join(work, "answer.json"), "w", encoding="utf-8") as f:
                json.dump(self.answer(base_url, version), f, ensure_ascii=False, indent=1)
                f.write("\n")
            with open(os.path.join(work, "release.json"), "w", encoding="utf-8") as f:
                json.dump(self.record(base_url, version), f, ensure_ascii=False, indent=1)
                f.write("\n")
            if os.path.isdir(out_dir):
                os.rmdir(out_dir)
            os.rename(work, out_dir)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise


# ---------------------------------------------------------------------------
# The package names of every release written so far, kept beside the releases:
# one name a line ("core  # first in 2.0.0"), and for every signed release a
# line "@release <number> <version>" ('@' starts no package name). A list
# without such lines (written before releases were signed) reads as no
# signed release yet.
PUBLISHED_FILE = "published-packages.txt"
RELEASE_LINE = "@release"


def published_path(out_dir, given=None):
    """The list of published package names for a release written to out_dir:
    `given`, else published-packages.txt in out_dir's parent folder."""
    return os.path.abspath(given) if given else os.path.join(
        os.path.dirname(os.path.abspath(out_dir)), PUBLISHED_FILE)


def read_published_list(path):
    """(package names, number of the last signed release or 0) of the list;
    (empty, 0) when there is none yet."""
    names, last = set(), 0
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if line.startswith(RELEASE_LINE):
                    m = re.match(r"@release +([1-9][0-9]*)( |$)", line.rstrip("\n"))
                    if m is None:
                        raise ReleaseError("%s, line %d: %s must be followed by a release "
                                           "number (1 or more)" % (path, number, RELEASE_LINE))
                    last = max(last, int(m.group(1)))
                    continue
                line = line.split("#", 1)[0].strip()
                if line:
                    names.add(line.split()[0])
    except (FileNotFoundError, NotADirectoryError):
        pass  # no release written there yet
    except (OSError, UnicodeDecodeError) as e:
        raise ReleaseError("cannot read the list of published packages %s: %s" % (path, e))
    return names, last


def read_published(path):
    """The package names of the list (empty when there is none yet)."""
    return read_published_list(path)[0]


def next_release_number(published, list_last, previous, given=None):
    """The number of a signed release: `given` (--release), else one above
    both the last signed release of the published list (`published`, its
    path; `list_last`, 0 for none) and every earlier release named
    (`previous`: PreviousRelease). ReleaseError when `given` is not above
    them, or when an earlier release is newer than an existing list: that
    list is not the one of these releases, and a number taken from it would
    start again below what users installed."""
    if os.path.exists(published):
        for prev in previous:
            if prev.number is not None and prev.number > list_last:
                raise ReleaseError(
                    "--previous %s is release %d, newer than the last signed release in %s (%s): "
                    "that list is not the one kept with these releases; name it with --published"
                    % (prev.dir, prev.number, published, list_last or "none"))
    floor, where = list_last, "the last signed release in %s" % published
    for prev in previous:
        if prev.number is not None and prev.number > floor:
            floor, where = prev.number, "the release of --previous %s" % prev.dir
    if given is None:
        return floor + 1
    if given <= floor:
        raise ReleaseError("--release %d is not above %d, %s: an updater that installed release "
                           "%d refuses every statement below it, and a changed package whose "
                           "number is not above it" % (given, floor, where, floor))
    return given


def add_published(path, release, version):
    """Adds the release's new package names to the list (one a line, with the
    version that first published it) and, for a signed release, its number."""
    known = read_published(path)
    new = [p.name for p in release.packages if p.name not in known]
    if not new and release.number is None and os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        if f.tell() == 0:
            f.write("# Package names published by kestrova-release; a new package name must\n"
                    "# neither contain nor be contained in any of them. Lines '@release N\n"
                    "# VERSION' number the signed releases: the next one must be above them.\n"
                    "# Keep this file.\n")
        for name in new:
            f.write("%s  # first in %s\n" % (name, version))
        if release.number is not None:
            f.write("%s %d %s\n" % (RELEASE_LINE, release.number, version))


def check_release_keys(build, public_key):
    """Refuses a signing key (public key hex, or None when the release is not
    signed) that the build's updaters would not take."""
    pinned = [k.lower() for k in build.get("release_keys") or []]
    if not pinned:
        return
    if public_key is None:
        raise ReleaseError("the build pins release keys (%s): its updater installs only packages "
                           "whose statement one of them signed; sign the release with --sign-key "
                           "<the private key in use>" % ", ".join(pinned))
    if public_key not in pinned:
        raise ReleaseError("the key of --sign-key (public key %s) is none of the keys the build "
                           "pins (%s): its updater would refuse every package; sign with the key "
                           "in use (or the standby)" % (public_key, ", ".join(pinned)))


def check_statements(release, client_id, keys, probe=None):
    """Checks every statement of a signed release the way the updater does:
    with this tool's verifier against `keys` (the build's pinned keys, else
    the signing key alone), and with `probe`'s own check when given (against
    the build's keys, or the signing key when it pins none). ReleaseError
    listing every package that does not pass."""
    problems = []
    pinned = [k.lower() for k in (probe.build.get("release_keys") or [])] if probe else []
    for pkg in release.packages:
        verdict = rs.check_statement(pkg.statement, keys, client_id, pkg.file_name, pkg.archive)
        if verdict.reason != "ok" or verdict.release != release.number:
            problems.append("%s: this tool's check says %s (%s)" % (
                pkg.file_name, verdict.reason, rs.reason_text(verdict.reason)))
    if probe is not None:
        expected_key = pinned.index(release.signed_by) if pinned else 0
        with tempfile.TemporaryDirectory(prefix="kestrova-statement-") as work:
            for pkg in release.packages:
                archive, sig = os.path.join(work, "package.zip"), os.path.join(work, "package.sig")
                with open(archive, "wb") as f:
                    f.write(pkg.archive)
                with open(sig, "wb") as f:
                    f.write(pkg.statement)
                code, verdict = probe.statement(sig, archive, pkg.file_name,
                                                None if pinned else [release.signed_by])
                if verdict is None:
                    problems.append("%s: %s did not check the statement (exit code %d); is it of "
                                    "this source tree?" % (pkg.file_name, probe.exe, code))
                elif (code, verdict.get("verdict"), verdict.get("release"), verdict.get("key")) != \
                        (0, "ok", release.number, expected_key):
                    reason = verdict.get("verdict")
                    problems.append("%s: the updater's check says %s (%s), release %s, key %s"
                                    % (pkg.file_name, reason, rs.reason_text(reason),
                                       verdict.get("release"), verdict.get("key")))
    if problems:
        raise ReleaseError("the statements do not verify as the updater checks them:\n  "
                           + "\n  ".join(problems))


# ---------------------------------------------------------------------------
WINESERVER = "/usr/lib/wine/wineserver"


class Probe:
    """updaterprobe.exe under Wine: the updater's own code on this machine.

    It runs in the caller's Wine prefix when WINEPREFIX names one, else in a
    throw-away prefix of its own below TMPDIR, made at the first run and
    removed by close() (or at exit): nothing is written into the user's home
    folder (no ~/.wine, no menu entries, no font cache)."""

    def __init__(self, exe, locale=None):
        self.exe = os.path.abspath(exe)
        if not os.path.isfile(self.exe):
            raise ReleaseError("no updaterprobe.exe at %s" % self.exe)
        self.loader, extra = self._loader()
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d")
        self.env.update(extra)
        if locale:
            self.env.update({"LANG": locale, "LC_ALL": locale})
        self.build = {}  # build_info(), once read
        self.own_dir = None  # the folder of a prefix of its own, once made
        self.prefix_ready = bool(self.env.get("WINEPREFIX"))
        atexit.register(self.close)

    def _boot_prefix(self):
        """A prefix of its own below TMPDIR, booted with its output kept
        out of the probe's (a new prefix prints pages of Wine's notes)."""
        self.own_dir = tempfile.mkdtemp(prefix="kestrova-probe-wine-")
        # Wine's server keeps its socket folder (wine-XXXXXX) in TMPDIR.
        os.mkdir(os.path.join(self.own_dir, "tmp"))
        self.env.update({"WINEPREFIX": os.path.join(self.own_dir, "prefix"),
                         "TMPDIR": os.path.join(self.own_dir, "tmp"),
                         "XDG_CACHE_HOME": os.path.join(self.own_dir, "cache"),
                         "XDG_DATA_HOME": os.path.join(self.own_dir, "data"),
                         "XDG_CONFIG_HOME": os.path.join(self.own_dir, "config")})
        subprocess.run([self.loader, "wineboot", "--init"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        self.prefix_ready = True

    def close(self):
        """Ends the Wine server of the prefix of its own and removes it."""
        if self.own_dir is None:
            return
        server = WINESERVER if os.path.exists(WINESERVER) else shutil.which("wineserver")
        if server:
            subprocess.run([server, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            subprocess.run([server, "-w"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.own_dir, ignore_errors=True)
        self.own_dir = None
        self.prefix_ready = False
        self.env.pop("WINEPREFIX", None)

    def _loader(self):
        with open(self.exe, "rb") as f:
            head = f.read(4096)
        machine = None
        if head[:2] == b"MZ" and len(head) >= 64:
            pe = struct.unpack_from("<I", head, 0x3C)[0]
            if pe + 6 <= len(head) and head[pe:pe + 4] == b"PE\0\0":
                machine = struct.unpack_from("<H", head, pe + 4)[0]
        if machine == 0x8664:
            for loader in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
                if loader and os.path.exists(loader):
                    return loader, {}
        elif machine == 0x14C:
            loader = shutil.which("wine")
            if loader:
                # 32-bit Wine runs through qemu-user on some hosts; it needs this stack size.
                return loader, {"QEMU_STACK_SIZE": os.environ.get("QEMU_STACK_SIZE", "1048576")}
        else:
            raise ReleaseError("%s is no Windows program" % self.exe)
        raise ReleaseError("Wine is needed to run %s (or pass --no-check)" % self.exe)

    @staticmethod
    def win_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run(self, *args, timeout=180):
        """(exit code, stdout bytes). Output goes through a file, never a pipe:
        Wine's background processes inherit pipes and would hold them open."""
        if not self.prefix_ready:
            self._boot_prefix()
        with tempfile.TemporaryFile() as out:
            proc = subprocess.run([self.loader, self.exe] + list(args), env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            return proc.returncode, out.read()

    def build_info(self):
        code, out = self.run("build")
        try:
            info = json.loads(out.decode("utf-8"))
        except ValueError:
            info = None
        if code != 0 or not isinstance(info, dict):
            raise ReleaseError("%s did not run (exit code %d); is Wine working?" % (self.exe, code))
        self.build = info
        return info

    def statement(self, sig, archive, file_name, keys=None):
        """The updater's check of statement file `sig` for the archive file
        served as file_name, with the build's pinned keys or `keys` (hex):
        (exit code, {"verdict", "release", "key"} or None when unreadable)."""
        args = ["statement", self.win_path(sig), self.win_path(archive), file_name]
        if keys:
            args.append(",".join(keys))
        code, out = self.run(*args)
        try:
            verdict = json.loads(out.decode("utf-8").strip().splitlines()[-1])
        except (ValueError, IndexError):
            verdict = None
        return code, verdict if isinstance(verdict, dict) else None

    def delta(self, base, delta, md5, out):
        """The updater's rebuild of the package with MD5 `md5` from the old
        package file `base` and the delta file `delta`, written to `out`:
        (exit code, {"result", "bytes", "md5", "peak_buffers"} or None when
        unreadable). Exit code 0 only when rebuilt with that MD5."""
        code, text = self.run("delta", self.win_path(base), self.win_path(delta), md5,
                              self.win_path(out), timeout=900)
        try:
            report = json.loads(text.decode("utf-8").strip().splitlines()[-1])
        except (ValueError, IndexError):
            report = None
        return code, report if isinstance(report, dict) else None

    def product_version(self, exe_bytes):
        with tempfile.TemporaryDirectory(prefix="kestrova-version-") as work:
            exe = os.path.join(work, "client.exe")
            with open(exe, "wb") as f:
                f.write(exe_bytes)
            code, out = self.run("version", self.win_path(exe))
        try:
            return json.loads(out.decode("utf-8"))["product_version"]
        except (ValueError, KeyError):
            raise ReleaseError("%s could not read a version (exit code %d)" % (self.exe, code))

    def install_report(self, archive, folder):
        """The updater's installation of the package `archive` with `folder`
        as its data folder: {"outcome", "reason", "item"} ("item" relative to
        the folder, with backslashes; empty when the updater cannot tell)."""
        code, out = self.run("install", self.win_path(archive), self.win_path(folder))
        try:
            report = json.loads(out.decode("utf-8").strip().splitlines()[-1])
        except (ValueError, IndexError):
            report = None
        if not isinstance(report, dict) or "outcome" not in report:
            raise ReleaseError("%s did not install (exit code %d); is it of this source tree?"
                               % (self.exe, code))
        return report

    def install(self, archive, folder):
        return self.install_report(archive, folder)["outcome"] == "installed"

    def judge_names(self, names):
        """{name: "writable" | "leaves" | "device" | "short-name" | "unrepresentable"}: how
        the updater's installation judges each item name in this probe's
        code page (the last: the code page cannot hold it)."""
        with tempfile.TemporaryDirectory(prefix="kestrova-names-") as work:
            path = os.path.join(work, "names.txt")
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write("".join(name + "\n" for name in names))
            code, out = self.run("names", self.win_path(path))
        kinds = {}
        try:
            for line in out.decode("utf-8").splitlines():
                verdict = json.loads(line)
                kinds[verdict["name"]] = verdict["kind"]
        except (ValueError, KeyError, TypeError):
            kinds = {}
        if code != 0 or set(kinds) != set(names):
            raise ReleaseError("%s did not judge the item names (exit code %d); is it of this "
                               "source tree?" % (self.exe, code))
        return kinds


def read_tree(root):
    """{relative path: bytes or None for a folder} of what lies below root."""
    tree = {}
    for current, dirs, files in os.walk(root):
        rel = os.path.relpath(current, root)
        if rel != ".":
            tree[rel.replace(os.sep, "/")] = None
        for f in files:
            full = os.path.join(current, f)
            with open(full, "rb") as fh:
                tree[os.path.relpath(full, root).replace(os.sep, "/")] = fh.read()
    return tree


def compare_tree(expected, actual):
    """Differences between two trees as lines; empty when they are equal.
    Paths compare without letter case, as Windows compares them."""
    expected = {fold(k): (k, v) for k, v in expected.items()}
    actual = {fold(k): (k, v) for k, v in actual.items()}
    lines = []
    for key in sorted(set(expected) | set(actual)):
        if key not in actual:
            lines.append("missing %s" % expected[key][0])
        elif key not in expected:
            lines.append("unexpected %s" % actual[key][0])
        elif expected[key][1] != actual[key][1]:
            lines.append("%s differs" % actual[key][0])
    return lines


def refusal_text(pkg, report, earlier):
    """A line for a package the updater's installation did not install:
    what it said, and which package installed before it laid out the item
    it names."""
    item = (report.get("item") or "").replace("\\", "/")
    text = "%s: the updater could not install it (%s): %s%s" % (
        pkg.file_name, report.get("outcome"), "%s: " % item if item else "",
        report.get("reason") or "no reason given")
    owners = [p.name for p in earlier if fold(item) in {fold(k) for k in p.layout}]
    if item and owners:
        text += "; %s is laid out by package %s, installed before it" % (item, ", ".join(owners))
    return text


def check_with_probe(release, probe):
    """Installs the packages in their order into one folder with the
    updater's own installation (stage, journal, commit), as a user's data
    folder gets them, so every package the updater would refuse is refused
    here too; ReleaseError naming each of them with the updater's reason,
    and every difference from the planned layout."""
    problems = []
    installed = []
    with tempfile.TemporaryDirectory(prefix="kestrova-check-") as work:
        archive = os.path.join(work, "package.zip")
        data = os.path.join(work, "data")
        os.mkdir(data)
        for pkg in release.packages:
            with open(archive, "wb") as f:
                f.write(pkg.archive)
            expected = read_tree(data)
            report = probe.install_report(archive, data)
            if report["outcome"] != "installed":
                # As on the users' machines: it stays unrecorded, and the
                # packages after it are installed all the same.
                problems.append(refusal_text(pkg, report, installed))
                continue
            expected = {fold(k): (k, v) for k, v in expected.items()}
            expected.update({fold(k): (k, v) for k, v in pkg.layout.items()})
            diff = compare_tree(dict(expected.values()), read_tree(data))
            problems.extend("%s: %s" % (pkg.file_name, line) for line in diff)
            installed.append(pkg)
    if problems:
        raise ReleaseError("the updater's own installation code does not reproduce the release:\n  "
                           + "\n  ".join(problems))


def prove_delta(probe, old, data, pkg):
    """Rebuilds pkg's archive from its old archive `old` and the delta
    `data` with the updater's own code; None when that gives exactly the
    archive, else what went wrong."""
    with tempfile.TemporaryDirectory(prefix="kestrova-delta-") as work:
        paths = {n: os.path.join(work, n) for n in ("old.zip", "package.delta", "rebuilt.zip")}
        for name, content in (("old.zip", old), ("package.delta", data)):
            with open(paths[name], "wb") as f:
                f.write(content)
        code, report = probe.delta(paths["old.zip"], paths["package.delta"], pkg.md5,
                                   paths["rebuilt.zip"])
        if report is None:
            return "%s did not rebuild it (exit code %d); is it of this source tree?" % (probe.exe, code)
        if code != 0 or report.get("result") != "rebuilt":
            return "%s, %s bytes with MD5 %s" % (report.get("result"), report.get("bytes"),
                                                 report.get("md5"))
        with open(paths["rebuilt.zip"], "rb") as f:
            if f.read() != pkg.archive:
                return "the rebuilt file differs from the archive"
    return None


def locale_for(codepage, override=None):
    """The locale under which Wine uses `codepage`; ReleaseError when this
    machine lacks it."""
    locale = override or CHECK_LOCALES.get(codepage)
    if not locale:
        raise ReleaseError("no locale known for code page %s: pass --check-locale or --no-check"
                           % codepage)
    try:
        available = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
    except (OSError, subprocess.SubprocessError):
        return locale
    norm = lambda s: s.lower().replace("utf-8", "utf8")  # noqa: E731
    if norm(locale) not in (norm(line.strip()) for line in available.splitlines()):
        lang, _, charset = locale.partition(".")
        raise ReleaseError("locale %s is missing, so Wine cannot run in code page %s; create it "
                           "(localedef -i %s -f %s %s) or pass --no-check"
                           % (locale, codepage[2:], lang, charset or "UTF-8", locale))
    return locale


def check_base_url(url):
    if not re.fullmatch(r"https://[^\s;?#]+", url or ""):
        raise ReleaseError("--base-url must be an https:// URL without blanks, ';', '?' or '#' "
                           "(the updater does not check a package's MD5; TLS is what protects it)")
    return url
