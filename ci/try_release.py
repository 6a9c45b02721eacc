#!/usr/bin/env python3
"""Tries a release before it is published, with the autoupdate.exe that
ships: the staging service serves the release, and the build's own
autoupdate.exe runs under Wine the way it runs on a user's PC. What the user
would see, what lands in the per-user folder and what the client receives
on its command line is reported.

Usage: try_release.py BUILD_DIR WORK_DIR RELEASE (--launch-key HEX | --launch-key-file FILE)
                      [--from CURRENT_RELEASE [--from-build DIR]] [--web-host URL]
                      [--client-id ID] [--out DIR]

BUILD_DIR is the build that ships (its app/autoupdate.exe, tools/updaterprobe.exe,
tools/uiauto.exe, tools/trustca.exe and the stand-in client tools/<product>.exe).
WORK_DIR is a private folder that ci/try-release.sh made and removes: it
holds app/autoupdate.exe with the settings file (app/autoupdate.ini) the
staging service checks queries against, and the test certificates. The Wine
session (WINEPREFIX, DISPLAY) is running and throw-away.

The build asks its own service host (KESTROVA_API_BASE_URL); the prefix's
proxy settings send every request through a local proxy that takes that
host to the staging service, whose certificate for the host is signed by a
test CA trusted inside the prefix only.

The launch key the client uses must be given (--launch-key, or
--launch-key-file: a file holding its 32 hex digits). The fingerprints of
that key and of the one the build was made with (updaterprobe.exe build)
are printed first; when they differ the trial ends there, failed. The
client's launch argument is decrypted with that key and must give exactly
    <updater folder>|<client id>|<service host>|<web host>
with the client id and web host the client expects (--client-id, --web-host,
else the build's settings). Exit code 0 when the release installed without a
warning, a second run downloads nothing and the launch argument is right;
1 for every problem found (or a trial that could not go on); 2 only on bad
arguments.

Into the --out folder go the screenshots, the staging service's log, a
listing of the per-user folder after each run of the updater
(data-after-run-<n>.txt: relative path, tab, bytes; one file a line) and
at the end the updater's support log (support-log.txt, and
support-log.1.txt for autoupdate.log.1), copied before the prefix goes.

With --from, the current release must install completely first (every
package recorded in update.ini): otherwise the trial fails there, naming
each package the updater refused and why (the support log's "verify" and
"install" lines: reason, item), since what followed would be a first
installation, not the upgrade users get. --from-build DIR installs the
current release with that build's autoupdate.exe, the updater users have
(after a rotation of the release keys, one that pins the old keys), and
the new release with the build that ships. Packages that changed since the
current release come by delta
where the new release has one (kestrova-release --previous): the trial
prints, from the updater's support log, the bytes each cost against its
whole package, and fails when a delta published for the version installed
was not used.

The client's first start: the updater watches the client it started after
an installation (KESTROVA_CLIENT_WATCH_SECONDS). When the release's client
could not be started, or ended with an NTSTATUS error code within the watch,
the updater rolls the release back and holds its packages; the trial then
fails, naming the exit code (and what it means, for the usual ones), the
packages put back and the ones held (watch_report, from the support log).

A signed release is tried the same way: the staging service serves each
archive's statement at its URL + ".sig". A build that pins release keys
installs nothing of a package whose statement is missing or does not verify
(signed by another key, for another client, ...); the trial names each such
package with the reason from the updater's support log.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
import release_signing  # noqa: E402
from package_delta import percent  # noqa: E402
import settings_file  # noqa: E402
from proxy_settings import ProxySettings  # noqa: E402
from test_proxy import TestProxy  # noqa: E402
from updater_session import CAPTION, WINE64, LogLine, UpdaterSession, win_path  # noqa: E402

RUN_TIMEOUT = 900
IDOK = 1
CLIENT_RECORDS = ("launch.txt", "launch-cwd.txt", "launch-plain.txt")
# The support log's files and their copies in the --out folder.
SUPPORT_LOGS = (("autoupdate.log", "support-log.txt"), ("autoupdate.log.1", "support-log.1.txt"))
# What a trial writes into the --out folder; an earlier trial's are removed
# first, so the folder tells of one trial only.
OUT_FILES = re.compile(r"\d\d-.*\.png|stage-.*\.log|data-after-run-\d+\.txt|support-log(\.1)?\.txt")


class TrialError(Exception):
    """The trial cannot go on; the message says why (exit code 1)."""


class ArgumentError(TrialError):
    """The trial was asked for something it cannot try (exit code 2)."""


def read_launch_key(text=None, path=None):
    """(16 key bytes, where they came from) of --launch-key or --launch-key-file;
    TrialError when it is not a key."""
    source = "--launch-key"
    if path is not None:
        source = "--launch-key-file %s" % path
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                text = f.read()
        except OSError as e:
            raise ArgumentError("%s: %s" % (source, e.strerror or e))
    try:
        return settings_file.parse_key(text), source
    except settings_file.SettingsError as e:
        raise ArgumentError("%s: the launch key: %s" % (source, e))


def data_listing(data_dir):
    """The per-user folder's files: "<relative path>\t<bytes>" lines, sorted,
    with / between folders."""
    lines = []
    for folder, _, names in os.walk(data_dir):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, data_dir).replace(os.sep, "/")
            try:
                lines.append("%s\t%d" % (rel, os.path.getsize(path)))
            except OSError:
                lines.append("%s\t?" % rel)
    return sorted(lines)


def host_of(url):
    """What the updater hands the client for an origin: it without "https://"."""
    return re.sub(r"^https?://", "", url).rstrip("/")


def check_launch(command_line, key, expected):
    """Problems with the client's command line, as plain sentences (empty when
    it is right). `expected`: dict with app_dir, client_id, api_host, web_host."""
    argument = command_line.strip()
    if command_line[:1] != " ":
        return ["the command line does not start with one space (no program name): %r"
                % command_line[:80]]
    if not re.fullmatch(r"(?:[0-9A-F]{32})+", argument):
        return ["the launch argument is not upper-case hexadecimal of whole 16-byte blocks: %r"
                % argument[:80]]
    plain = settings_file.ecb_decrypt(key, bytes.fromhex(argument)).split(b"\0", 1)[0]
    # The folder may hold characters of the ANSI code page; garbage from a
    # wrong key holds control bytes almost surely.
    text = plain.decode("latin-1") if all(b >= 32 and b != 127 for b in plain) else None
    fields = text.split("|") if text is not None else []
    if len(fields) != 4:
        return ["the client cannot decrypt its launch argument with the launch key it uses: "
                "autoupdate.exe was built with another KESTROVA_LAUNCH_KEY (rebuild it with "
                "-DKESTROVA_LAUNCH_KEY=<your client's key>)"]
    got = dict(zip(("app_dir", "client_id", "api_host", "web_host"), fields))
    problems = []
    if got["app_dir"].rstrip("\\").lower() != expected["app_dir"].rstrip("\\").lower():
        problems.append("updater folder: the client got %r, the updater runs from %r"
                        % (got["app_dir"], expected["app_dir"]))
    names = {"client_id": "client id (KESTROVA_CLIENT_ID)",
             "api_host": "service host (KESTROVA_API_BASE_URL)",
             "web_host": "web host (KESTROVA_WEB_HOST)"}
    for field, name in names.items():
        if got[field] != expected[field]:
            problems.append("%s: the client got %r, it expects %r" % (name, got[field], expected[field]))
    return problems


def log_lines(log_text):
    """The support log's lines (LogLine), lines of another shape skipped."""
    for raw in log_text.splitlines():
        try:
            yield LogLine(raw)
        except ValueError:
            continue


def refused_statements(log_text):
    """{package file: reason} of the support log's "verify ... result=refused"
    lines (the last one of a file counts); lines of another shape are skipped."""
    refused = {}
    for line in log_lines(log_text):
        if line.event == "verify" and line.fields.get("result") == "refused":
            refused[line.fields.get("package")] = line.fields.get("reason") or "?"
    return refused


def refusals(log_text):
    """{package file: why the updater did not install it}, from the support
    log's last "verify" line of a package that is not ok, or "install" line
    that is not installed (with its reason and item); a package whose last
    such line is a success is not named."""
    why = {}
    for line in log_lines(log_text):
        f = line.fields
        result = f.get("result")
        if line.event == "verify":
            if result == "ok":
                why.pop(f.get("package"), None)
            elif result == "refused":
                reason = f.get("reason") or "?"
                why[f.get("package")] = "refused by its check (%s: %s)" % (
                    reason, release_signing.reason_text(reason))
            else:
                why[f.get("package")] = "its check found %s%s" % (
                    result or "?", " (%s)" % f["reason"] if f.get("reason") else "")
        elif line.event == "install":
            if result == "installed":
                why.pop(f.get("package"), None)
            else:
                why[f.get("package")] = "not installed (%s%s%s)" % (
                    result or "?", ": %s" % f["reason"] if f.get("reason") else "",
                    ", item %s" % f["item"] if f.get("item") else "")
    return why


def not_installed(packages, recorded, log_text):
    """Problems, as sentences, with the release's packages (release.json
    entries) that update.ini (`recorded`: {name: md5}) does not record as
    installed: a package the updater refused for its statement (support log
    `log_text`) could not be verified; one it did not install is named with
    the reason and item of its "install" line; any other was not installed."""
    refused = refused_statements(log_text)
    why = refusals(log_text)
    problems, others = [], []
    for pkg in packages:
        if recorded.get(pkg["name"]) == pkg["md5"]:
            continue
        reason = refused.get(pkg["file"])
        if reason is not None:
            problems.append("%s could not be verified (%s: %s); nothing of it was installed"
                            % (pkg["file"], reason, release_signing.reason_text(reason)))
        elif pkg["file"] in why:
            problems.append("%s: %s" % (pkg["file"], why[pkg["file"]]))
        else:
            others.append(pkg["name"])
    if others:
        problems.append("not recorded as installed: %s" % ", ".join(sorted(others)))
    return problems


def from_problems(packages, recorded, log_text, release_dir):
    """Why the --from release (release.json entries `packages`, folder
    `release_dir`) did not install completely, as sentences; empty when
    update.ini (`recorded`: {name: md5}) records every package of it. The
    upgrade tried after an incomplete installation would be a first
    installation of what is missing, not the upgrade users get."""
    missing = [p for p in packages if recorded.get(p["name"]) != p["md5"]]
    if not missing:
        return []
    why = refusals(log_text)
    problems = ["the release of --from %s did not install completely: %d of its %d package(s) "
                "not installed, so an upgrade from it cannot be tried"
                % (release_dir, len(missing), len(packages))]
    for pkg in missing:
        problems.append("--from release: %s: %s" % (
            pkg["file"], why.get(pkg["file"], "not recorded in update.ini (the support log "
                                 "names no reason)")))
    return problems


def delta_costs(packages, installed, log_text, refused=()):
    """What an upgrade by delta cost: (lines, problems), from the support
    log's "delta" lines of the upgrade run (`log_text`), the release's
    packages (release.json entries, with the deltas kestrova-release wrote)
    and what update.ini recorded before it (`installed`: {name: md5}). A
    delta published for the very version the user had that was not used is
    a problem: users would download the whole package. A package in
    `refused` (files whose statement the updater refused: it never got as
    far as a delta) is reported by not_installed instead."""
    tried = {}
    for line in log_lines(log_text):
        if line.event == "delta":
            tried[line.fields.get("package")] = line.fields
    lines, problems = [], []
    cost = whole = 0
    for pkg in packages:
        fields = tried.get(pkg["file"])
        old = installed.get(pkg["name"])
        published = [d for d in pkg.get("deltas") or [] if d.get("from_md5") == old]
        if fields is None:
            if published and pkg["file"] not in refused:
                problems.append("%s: the delta %s was published for the version installed (%s), "
                                "but the updater did not look for it"
                                % (pkg["file"], published[0]["file"], old))
            continue
        try:
            spent = int(fields.get("bytes") or 0)
        except ValueError:
            spent = 0
        whole += pkg["size"]
        if fields.get("result") == "used":
            cost += spent
            lines.append("%s: by delta, %d bytes instead of the package's %d (%s %%)"
                         % (pkg["file"], spent, pkg["size"], percent(spent, pkg["size"])))
            continue
        reason = fields.get("reason") or "?"
        cost += spent + pkg["size"]
        lines.append("%s: no delta used (%s), the whole package downloaded: %d bytes%s"
                     % (pkg["file"], reason, pkg["size"],
                        " (and %d bytes of the delta's request)" % spent if spent else ""))
        if published:
            problems.append("%s: the delta %s published for the version installed (%s) was not "
                            "used (%s): users who have that version download the whole package"
                            % (pkg["file"], published[0]["file"], old, reason))
    if whole:
        lines.append("the upgrade downloaded %d bytes for the package(s) the user had an earlier "
                     "version of, whose archives are %d bytes (%s %%)"
                     % (cost, whole, percent(cost, whole)))
    return lines, problems


# -- the client's first start (the updater's watch of it) ----------------------
# A few NTSTATUS codes a client dies with at its start, and what they mean.
NTSTATUS_NAMES = {
    0xC0000005: "access violation",
    0xC000001D: "illegal instruction",
    0xC000007B: "not a valid image for this Windows (32/64-bit mix-up?)",
    0xC00000FD: "stack overflow",
    0xC0000135: "a DLL it needs was not found",
    0xC0000139: "an entry point was not found in a DLL",
    0xC0000142: "a DLL failed to initialise",
    0xC0000374: "heap corruption",
    0xC0000409: "stack buffer overrun (fail-fast)",
}


def exit_code_text(code):
    """The client's exit code as the log gives it, with its meaning when known."""
    try:
        name = NTSTATUS_NAMES.get(int(code, 16))
    except (TypeError, ValueError):
        name = None
    return "%s (%s)" % (code, name) if name else str(code)


def watch_report(log_text):
    """What the support log (the runs from the new release's on) says of
    the client's first start: (lines, problems), as sentences. A client
    that failed its first start (it could not be started, or ended with an
    NTSTATUS error code within the watch), a rollback and a held package are
    problems: users of this release get the old version back and are not
    offered it again until another package of that name."""
    lines, problems = [], []
    for line in log_lines(log_text):
        f = line.fields
        result = f.get("result")
        if line.event == "watch":
            if result == "off" and f.get("reason") == "no earlier version":
                lines.append("the client's first start is not watched: a first installation has no "
                             "earlier version to go back to")
            elif result == "off":
                lines.append("the build does not watch the client's first start "
                             "(KESTROVA_CLIENT_WATCH_SECONDS=0)")
            elif result == "passed" and f.get("running") == "yes":
                lines.append("the client passed its first start: still running when the watch "
                             "ended (%s ms)" % f.get("lived", "?"))
            elif result == "passed" and f.get("reason"):
                lines.append("the client's first start counted as passed (%s)" % f["reason"])
            elif result == "passed":
                lines.append("the client passed its first start: it ended by itself after %s ms "
                             "with code %s" % (f.get("lived", "?"), f.get("code", "?")))
            elif result == "failed" and "error" in f:
                problems.append("the client failed its first start: it could not be started "
                                "(%s, Windows error %s)" % (f.get("reason", "start failed"), f["error"]))
            elif result == "failed":
                problems.append("the client failed its first start: it ended after %s ms with exit "
                                "code %s" % (f.get("lived", "?"), exit_code_text(f.get("code"))))
            else:
                problems.append("the watch of the client's first start: %s" % line.raw)
        elif line.event == "rollback":
            packages = f.get("packages", "").split()
            if result == "done" and "held" not in f:
                problems.append("a later start finished putting back package(s) %s (%s): the updater "
                                "had been ended while it rolled the release back"
                                % (", ".join(packages) or "?", f.get("reason", "?")))
            elif result == "done":
                problems.append("the updater rolled back version %s to %s: package(s) %s put back "
                                "as they were; held (not offered again on that PC until another "
                                "package of the name): %s"
                                % (f.get("from", "?"), f.get("to", "?"), ", ".join(packages) or "?",
                                   ", ".join(f.get("held", "").split()) or "none"))
            elif result == "impossible":
                problems.append("the release could not be rolled back (%s): it stays installed"
                                % f.get("reason", "?"))
            else:
                problems.append("the rollback of package(s) %s could not be finished (%s stayed "
                                "held): the client was not started, the next start finishes it"
                                % (", ".join(packages) or "?", f.get("item", "?")))
        elif line.event == "held":
            if result == "ended":
                lines.append("the hold on %s ended: another package of that name was installed"
                              % f.get("package", "?"))
            else:
                problems.append("a later start held %s back (MD5 %s): offered again, it was treated "
                                "as not offered" % (f.get("package", "?"), f.get("md5", "?")))
    return lines, problems


class Trial:
    def __init__(self, build_dir, work_dir, out_dir, key, key_source, expected_overrides,
                 from_build=None):
        self.build_dir = os.path.abspath(build_dir)
        # The build that installs the --from release (another build's
        # autoupdate.exe: the one users have, say before a key rotation).
        self.from_build = os.path.abspath(from_build) if from_build else None
        self.work_dir = os.path.abspath(work_dir)
        self.out_dir = out_dir
        self.env_dir = os.path.join(self.work_dir, "env")
        self.app_dir = os.path.join(self.work_dir, "app")
        self.ini = os.path.join(self.app_dir, "autoupdate.ini")
        self.tools_dir = os.path.join(self.build_dir, "tools")
        self.build = self.probe_build()
        self.api = urllib.parse.urlsplit(self.build["api_base_url"])
        self.api_port = self.api.port or 443
        self.key = key
        self.key_source = key_source
        self.expected = {
            "app_dir": win_path(self.app_dir),
            "client_id": expected_overrides.get("client_id") or self.build["client_id"],
            "api_host": host_of(self.build["api_base_url"]),
            "web_host": host_of(expected_overrides.get("web_host") or self.build["web_host"]),
        }
        self.from_info = None
        if self.from_build:
            self.from_info = self.probe_build(os.path.join(self.from_build, "tools"))
            for field in ("api_base_url", "client_id", "product_exe"):
                if self.from_info[field] != self.build[field]:
                    raise ArgumentError(
                        "--from-build %s was made for %s %s, the build that ships for %s: the "
                        "same users' updaters have the same %s" % (
                            self.from_build, field, self.from_info[field], self.build[field], field))
        self.product_exe = self.build["product_exe"]
        if not os.path.isfile(os.path.join(self.tools_dir, self.product_exe)):
            raise TrialError("%s is missing: the stand-in client that records its launch argument "
                             "is built with the updater (ci/build.sh)"
                             % os.path.join(self.tools_dir, self.product_exe))
        os.makedirs(self.env_dir, exist_ok=True)
        with open(os.path.join(self.env_dir, "service.port"), "w") as f:
            f.write("%d\n" % self.api_port)
        self.s = UpdaterSession(self.build_dir, self.env_dir)
        self.s.app_dir = self.app_dir
        # The per-user folder of this build: <product>_<client id>.
        self.s.data_dir = os.path.join(os.path.dirname(self.s.data_dir), "%s_%s" % (
            self.product_exe[:-4], self.build["client_id"]))
        self.stage_proc = None
        self.stage_log = None
        self.proxy = None
        self.shots = 0
        self.runs = 0
        os.makedirs(out_dir, exist_ok=True)
        for name in os.listdir(out_dir):
            if OUT_FILES.fullmatch(name) and os.path.isfile(os.path.join(out_dir, name)):
                os.unlink(os.path.join(out_dir, name))

    @staticmethod
    def say(text):
        print("[try] " + text, flush=True)

    def probe_build(self, tools_dir=None):
        probe = os.path.join(tools_dir or self.tools_dir, "updaterprobe.exe")
        out = subprocess.run([WINE64, probe, "build"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        try:
            info = json.loads(out.stdout.decode("utf-8"))
            for field in ("api_base_url", "client_id", "web_host", "product_exe"):
                info[field]  # noqa: B018 - each must be there
        except (ValueError, KeyError):
            raise TrialError("%s did not tell its build settings (exit code %d); is it of this "
                             "source tree?" % (probe, out.returncode))
        return info

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.out_dir, "%02d-%s.png" % (self.shots, name))
        subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    # -- the way to the staging service -------------------------------------
    def prepare(self):
        """Certificates for the build's service host, the test CA trusted in
        the prefix, and the proxy that takes the host to the staging service."""
        certs = os.path.join(self.env_dir, "certs")
        subprocess.run(["bash", os.path.join(TOOLS, "make_test_certs.sh"), certs, self.api.hostname],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=120)
        code, _ = self.s.wine(os.path.join(self.tools_dir, "trustca.exe"),
                              win_path(os.path.join(certs, "ca.der")))
        if code != 0:
            raise TrialError("trustca.exe could not trust the test CA in the Wine prefix")
        self.proxy = TestProxy()
        self.proxy.start()
        ProxySettings(WINE64, self.s.env).set(proxy="127.0.0.1:%d" % self.proxy.port)
        self.say("autoupdate.exe of %s asks %s; a local proxy takes it to the staging service"
                 % (self.build_dir, self.build["api_base_url"]))

    # -- the staging service -------------------------------------------------
    def stage(self, release):
        self.unstage()
        self.stage_log = os.path.join(self.out_dir, "stage-%s.log" % os.path.basename(release))
        port_file = os.path.join(self.env_dir, "stage.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        certs = os.path.join(self.env_dir, "certs")
        with open(self.stage_log, "wb") as log:
            self.stage_proc = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "update_service.py"), "stage",
                 "--release", release, "--port", "0", "--host", self.api.hostname,
                 "--cert", os.path.join(certs, "stage.pem"), "--key", os.path.join(certs, "stage.key"),
                 "--settings", self.ini, "--port-file", port_file],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if self.stage_proc.poll() is not None or time.time() > deadline:
                raise TrialError("the staging service did not start:\n" + self.read_log())
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read())
        # The service host, and the package URLs the service hands out (its
        # own host name with its port), both lead to the staging service.
        self.proxy.tunnel_map.clear()
        for target in ("%s:%d" % (self.api.hostname, self.api_port),
                       "%s:%d" % (self.api.hostname, port)):
            self.proxy.tunnel_map[target] = ("127.0.0.1", port)
        self.say("staging service serves %s as %s" % (release, self.build["api_base_url"]))

    def unstage(self):
        if self.stage_proc is not None:
            self.stage_proc.terminate()
            self.stage_proc.wait(10)
            self.stage_proc = None

    def read_log(self):
        with open(self.stage_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stage_lines(self):
        return [line for line in self.read_log().splitlines() if line.startswith("[stage] ")]

    # -- one update run ------------------------------------------------------
    def use_updater(self, build_dir):
        """Puts that build's autoupdate.exe in the updater's folder."""
        shutil.copyfile(os.path.join(build_dir, "app", "autoupdate.exe"),
                        os.path.join(self.app_dir, "autoupdate.exe"))

    def run(self, tag):
        """Runs autoupdate.exe, answering every box with OK; returns the boxes seen."""
        self.s.clear_launch()
        before = len(self.stage_lines())
        run = self.s.start()
        boxes = []
        deadline = time.time() + RUN_TIMEOUT
        while run.proc.poll() is None and time.time() < deadline:
            code, objs = self.s.ui("wait-box", CAPTION, 500)
            if code != 0:
                continue
            box = objs[0]
            boxes.append(box)
            self.say("%s: message box %r (%s), buttons %s" % (
                tag, box["text"], box.get("icon_kind") or "?", [b["text"] for b in box["buttons"]]))
            self.screenshot(tag + "-box")
            self.s.ui("press", CAPTION, IDOK, 5000)
        code = run.wait(5)
        if code is None:
            run.kill()
        self.runs += 1
        self.say("%s: autoupdate.exe ended with exit code %s (run %d)" % (tag, code, self.runs))
        for line in self.stage_lines()[before:]:
            self.say("  " + line[len("[stage] "):])
        listing = os.path.join(self.out_dir, "data-after-run-%d.txt" % self.runs)
        with open(listing, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in data_listing(self.s.data_dir))
        self.say("%s: the per-user folder after run %d is listed in %s" % (tag, self.runs, listing))
        return boxes

    def keep_support_log(self):
        """Copies the updater's support log into the --out folder (the
        prefix it is in goes at the end); the copies' paths."""
        kept = []
        for name, copy in SUPPORT_LOGS:
            if os.path.isfile(self.s.work(name)):
                shutil.copyfile(self.s.work(name), os.path.join(self.out_dir, copy))
                kept.append(os.path.join(self.out_dir, copy))
        return kept

    def support_log(self):
        try:
            return self.s.support_log()
        except UnicodeDecodeError:
            return ""

    def describe_signing(self, record, build=None):
        pinned = (build or self.build).get("release_keys") or []
        if pinned:
            self.say("the build pins release key(s) %s: it installs a package only when its "
                     "statement (<URL>.sig) verifies" % ", ".join(pinned))
        if record.get("release") is not None:
            self.say("the release is signed: release %s, key %s" % (record["release"],
                                                                    record.get("release_key", "?")))
        elif pinned:
            self.say("the release is not signed (kestrova-release --sign-key): the build "
                     "installs none of its packages")

    def report(self, tag):
        files = []
        for folder, _, names in os.walk(self.s.data_dir):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), self.s.data_dir)
                if rel not in CLIENT_RECORDS:
                    files.append("%s (%d bytes)" % (rel, os.path.getsize(os.path.join(folder, name))))
        self.say("%s: per-user folder %s holds:" % (tag, self.s.data_dir))
        for line in sorted(files):
            self.say("    " + line)
        self.say("%s: manifest update.ini: %s" % (tag, self.s.manifest()))

    def watch_problems(self, log_before):
        """Prints what the support log of the runs since `log_before` says
        of the client's first start (watch_report); returns the problems."""
        log = self.support_log()
        lines, problems = watch_report(log[len(log_before):] if log.startswith(log_before) else log)
        for line in lines:
            self.say("watch: " + line)
        return problems

    def launch_problems(self):
        """Starts one more run with the stand-in client (which records its
        command line) in place of the installed client, and checks what the
        client received. The installed client is put back afterwards."""
        client = self.s.data(self.product_exe)
        kept = client + ".try-release"
        had_client = os.path.exists(client)
        if had_client:
            os.replace(client, kept)
        shutil.copy(os.path.join(self.tools_dir, self.product_exe), client)
        try:
            self.run("launch")
            deadline = time.time() + 30
            while not os.path.exists(self.s.data("launch-plain.txt")) and time.time() < deadline:
                time.sleep(0.2)
            record = self.s.data("launch.txt")
            if not os.path.exists(record):
                return ["the client was not started (the stand-in client %s wrote nothing)"
                        % self.product_exe]
            with open(record, "rb") as f:
                command_line = f.read().decode("latin-1")
        finally:
            os.replace(kept, client) if had_client else os.unlink(client)
            for name in CLIENT_RECORDS:
                if os.path.exists(self.s.data(name)):
                    os.unlink(self.s.data(name))
        problems = check_launch(command_line, self.key, self.expected)
        if problems:
            self.say("launch: checked with the launch key from %s" % self.key_source)
        else:
            self.say("launch: the client received %s|%s|%s|%s, decrypted with %s"
                     % (self.expected["app_dir"], self.expected["client_id"],
                        self.expected["api_host"], self.expected["web_host"], self.key_source))
        return problems

    # -- the trial -------------------------------------------------------------
    def key_problem(self):
        """Compares the fingerprints of the client's launch key and of the
        build's (updaterprobe.exe build); a problem sentence when they
        differ, None otherwise."""
        given = settings_file.key_fingerprint(self.key)
        built = self.build.get("launch_key_fingerprint")
        self.say("launch key fingerprints: the build's %s, your client's %s (%s)"
                 % (built or "not told", given, self.key_source))
        if built is None:
            self.say("the build's updaterprobe.exe does not tell its launch key's fingerprint: "
                     "the key is checked by the client's launch argument only")
            return None
        if built.lower() != given:
            return ("the build was made with another launch key than your client's (fingerprint "
                    "%s, your client's %s): your client cannot decrypt its launch argument; "
                    "rebuild with -DKESTROVA_LAUNCH_KEY=<your client's key>" % (built, given))
        return None

    def main(self, release, current):
        with open(os.path.join(release, "release.json"), encoding="utf-8") as f:
            record = json.load(f)
        key_problem = self.key_problem()
        if key_problem:
            self.say("PROBLEM: " + key_problem)
            self.say("RESULT: see the problem above; nothing was tried")
            return 1
        self.s.reset_data()
        self.prepare()
        try:
            if current:
                with open(os.path.join(current, "release.json"), encoding="utf-8") as f:
                    current_record = json.load(f)
                self.stage(current)
                self.say("1) the current release, as a first installation%s" % (
                    " by the updater of --from-build %s" % self.from_build if self.from_build else ""))
                if self.from_build:
                    self.describe_signing(current_record, self.from_info)
                    self.use_updater(self.from_build)
                else:
                    self.describe_signing(current_record)
                log_before = self.support_log()
                self.run("current")
                if self.from_build:
                    self.use_updater(self.build_dir)
                self.report("current")
                log = self.support_log()
                log = log[len(log_before):] if log.startswith(log_before) else log
                incomplete = from_problems(current_record["packages"], self.s.manifest(), log,
                                           current)
                if incomplete:
                    for line in incomplete:
                        self.say("PROBLEM: " + line)
                    if not self.from_build:
                        self.say("(a release your users have installed with another updater, "
                                 "say one that pins other release keys: name its build with "
                                 "--from-build)")
                    self.say("RESULT: the upgrade was not tried, see the problems above")
                    return 1
            self.stage(release)
            self.say("%d) release %s%s" % (2 if current else 1, record.get("version", "?"),
                                           " as an upgrade" if current else ", first installation"))
            self.describe_signing(record)
            log_before = self.support_log()
            had = self.s.manifest()
            warnings = [b for b in self.run("new") if b.get("icon_kind") == "warning"]
            self.report("new")
            log = self.support_log()
            # The log of this run only (all of it when it began a new file).
            log = log[len(log_before):] if log.startswith(log_before) else log
            missing = not_installed(record["packages"], self.s.manifest(), log)
            costs, unused = delta_costs(record["packages"], had, log, refused_statements(log))
            for line in costs:
                self.say("new: " + line)
            self.say("%d) the next run must download nothing and start the client with the "
                     "right argument" % (3 if current else 2))
            before = len(self.stage_lines())
            launch = self.launch_problems()
            again = [line for line in self.stage_lines()[before:] if "package sent" in line]
            watch = self.watch_problems(log_before)
        finally:
            self.unstage()
            if self.proxy is not None:
                self.proxy.stop()
            kept = self.keep_support_log()
        ok = True
        if warnings:
            ok = False
            self.say("PROBLEM: warning box(es): %s" % "; ".join(b["text"] for b in warnings))
        for line in missing + unused:
            ok = False
            self.say("PROBLEM: " + line)
        if again:
            ok = False
            self.say("PROBLEM: downloaded again on the next run: %d package(s)" % len(again))
        for line in launch:
            ok = False
            self.say("PROBLEM: launch argument: " + line)
        for line in watch:
            ok = False
            self.say("PROBLEM: " + line)
        self.say("screenshots, the staging service's log and the per-user folder after each run "
                 "(data-after-run-<n>.txt): %s" % self.out_dir)
        self.say("the updater's support log: %s" % (", ".join(kept) or "none (it wrote none)"))
        self.say("RESULT: %s" % ("the release installs as laid out and the client gets its "
                                 "argument" if ok else "see the problems above"))
        return 0 if ok else 1


def main(argv):
    p = argparse.ArgumentParser(prog="try_release.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("work_dir")
    p.add_argument("release")
    p.add_argument("--from", dest="current", help="the release your users have now")
    p.add_argument("--from-build", metavar="DIR", help="the build whose autoupdate.exe installs "
                   "the --from release (the updater your users have)")
    key = p.add_mutually_exclusive_group(required=True)
    key.add_argument("--launch-key", help="the launch key your client uses (32 hex digits)")
    key.add_argument("--launch-key-file", metavar="FILE",
                     help="a file holding the launch key your client uses (32 hex digits)")
    p.add_argument("--web-host", help="the web host your client expects (https://...)")
    p.add_argument("--client-id", help="the client id your client expects")
    p.add_argument("--out", default=os.path.join(ROOT, "out", "try-release"))
    args = p.parse_args(argv)
    try:
        if args.from_build and not args.current:
            raise ArgumentError("--from-build goes with --from: it names the build that installs "
                                "the --from release")
        key, key_source = read_launch_key(args.launch_key, args.launch_key_file)
        trial = Trial(args.build_dir, args.work_dir, args.out, key, key_source,
                      {"web_host": args.web_host, "client_id": args.client_id}, args.from_build)
        return trial.main(os.path.abspath(args.release),
                          os.path.abspath(args.current) if args.current else None)
    except ArgumentError as e:
        sys.stderr.write("try-release: %s\n" % e)
        return 2
    except TrialError as e:
        sys.stderr.write("try-release: %s\n" % e)
        print("[try] RESULT: the trial could not go on: %s" % e, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
