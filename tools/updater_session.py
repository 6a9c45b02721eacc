#!/usr/bin/env python3
"""Drives real update runs of autoupdate.exe under Wine, as a person would.

Test and demo equipment: the end-to-end tests and the demo command use it.
It expects a running Wine session (WINEPREFIX, DISPLAY) and a local update
service started by tests/service-env.sh (state and files folders, the
settings file beside autoupdate.exe).

    session = UpdaterSession(build_dir, env_dir)
    session.reset_data()                 # empty per-user data folder
    session.scenario({"update": {...}})  # what the service answers next
    run = session.start()                # autoupdate.exe, not waited for
    box = session.ui("wait-box", "Kestrova", 10000)
    run.wait(30)
    session.launch_plain()               # what the test client decrypted
    hold = session.hold_file(session.data("a.txt"))  # a program keeps it open
    hold.release()
"""

import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import update_service  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
CAPTION = "Kestrova"
CLIENT_EXE = "Kestrova.exe"
# The windows draw their texts with GDI+; Wine's trace of it names every
# text drawn, which is how a test reads the progress window's label.
PAINT_TRACE = "trace+gdiplus"
_DRAWN = re.compile(r'GdipDrawString \([0-9A-Fa-f]+, L"((?:[^"\\]|\\.)*)"')
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}


def painted_texts(trace_path):
    """The texts drawn, in order, from a paint trace (PAINT_TRACE); a text
    drawn in several frames in a row counts once."""
    try:
        with open(trace_path, "rb") as f:
            trace = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    texts = []
    for m in _DRAWN.finditer(trace):
        raw, text, i = m.group(1), [], 0
        while i < len(raw):
            if raw[i] == "\\" and i + 1 < len(raw):
                if raw[i + 1] in _ESCAPES:
                    text.append(_ESCAPES[raw[i + 1]])
                    i += 2
                    continue
                text.append(chr(int(raw[i + 1:i + 5], 16)))
                i += 5
                continue
            text.append(raw[i])
            i += 1
        text = "".join(text)
        if not texts or texts[-1] != text:
            texts.append(text)
    return texts


_LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([a-z]+)((?: .*)?)$")
_LOG_FIELD = re.compile(r'([A-Za-z][\w.-]*)=("(?:[^"\\]|\\.)*"|\S*)')


class LogLine:
    """One line of the support log: local time, event word, key=value
    fields (a value in double quotes may hold blanks)."""

    def __init__(self, raw):
        m = _LOG_LINE.match(raw)
        if m is None:
            raise ValueError("not a support log line: %r" % raw)
        self.raw = raw
        self.time = time.mktime(time.strptime(m.group(1)[:19], "%Y-%m-%d %H:%M:%S")) + \
            int(m.group(1)[20:]) / 1000.0
        self.event = m.group(2)
        self.fields = {k: v[1:-1] if v.startswith('"') and len(v) > 1 else v
                       for k, v in _LOG_FIELD.findall(m.group(3))}

    def __repr__(self):
        return repr(self.raw)


def support_log_lines(text):
    """The lines of a support log as LogLine objects; ValueError on a line
    of another shape."""
    return [LogLine(line) for line in text.splitlines() if line.strip()]


def win_path(unix_path):
    """Z:-drive path of a Unix path, as Wine programs see it."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class UpdaterRun:
    """One started autoupdate.exe."""

    def __init__(self, proc, trace=None):
        self.proc = proc
        self.started = time.time()
        self.trace = trace

    def painted(self):
        """The texts its windows drew (started with painted=...), in order."""
        return painted_texts(self.trace) if self.trace else []

    def wait(self, timeout):
        """Exit code, or None when it is still running after `timeout` s."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class FileHold:
    """uiauto.exe hold-file: a file held open by another program, sharing
    nothing, until release() (or its time is up, or this process ends)."""

    def __init__(self, proc, lines):
        self.proc = proc
        self._lines = lines

    def release(self, timeout=60):
        """Lets the file go; True once the holder has ended, having let go."""
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.write(b"\n")
                self.proc.stdin.close()
            except OSError:
                pass  # it has let go already
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False
        return self.proc.returncode == 0

    def held(self, timeout):
        """True once the holder reports that it holds the file."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self._lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                return False
            if line.startswith('{"held"'):
                return True
        return False


class UpdaterSession:
    def __init__(self, build_dir, env_dir, extra_env=None):
        self.build_dir = os.path.abspath(build_dir)
        self.env_dir = os.path.abspath(env_dir)
        self.app_dir = os.path.join(self.build_dir, "app")
        self.tools_dir = os.path.join(self.build_dir, "tools")
        # uiauto.exe acts as the user. KESTROVA_UI_TOOLS_DIR may name another
        # build's tools folder: the test command hands the 32-bit suite the
        # 64-bit helper, which finds, reads and presses the 32-bit updater's
        # windows just the same, without a start under emulation for every
        # look at the screen (CPU the updater under test would go without).
        self.ui_dir = os.environ.get("KESTROVA_UI_TOOLS_DIR") or self.tools_dir
        self.state_dir = os.path.join(self.env_dir, "state")
        self.files_dir = os.path.join(self.env_dir, "files")
        with open(os.path.join(self.env_dir, "service.port")) as f:
            self.port = int(f.read().strip())
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.update(extra_env or {})
        self.data_dir = self._data_dir()

    # -- Wine --------------------------------------------------------------
    def wine(self, exe, *args, env=None, timeout=60):
        """Runs a Windows program to its end; returns (exit code, stdout)."""
        out = subprocess.run([WINE64, exe] + list(args), env=env or self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=timeout)
        return out.returncode, out.stdout.decode("utf-8", "replace")

    def _data_dir(self):
        """The per-user data folder of the client inside the Wine prefix."""
        _, out = self.wine("cmd", "/c", "echo", "%APPDATA%")
        appdata = out.strip().splitlines()[-1].strip()
        prefix = self.env.get("WINEPREFIX") or os.path.expanduser("~/.wine")
        if len(appdata) < 3 or appdata[1:3] != ":\\":
            raise RuntimeError("cannot read APPDATA from Wine: %r" % out)
        drive = os.path.join(prefix, "drive_" + appdata[0].lower())
        rel = appdata[3:].replace("\\", "/")
        return os.path.join(drive, rel, "Kestrova_Tarnwick")

    def ui(self, *args, timeout=60):
        """uiauto.exe with the arguments; (exit code, list of JSON objects)."""
        code, out = self.wine(os.path.join(self.ui_dir, "uiauto.exe"),
                              *[str(a) for a in args], timeout=timeout)
        objs = [json.loads(line) for line in out.splitlines() if line.strip().startswith("{")]
        return code, objs

    def start(self, env=None, painted=None, exe="autoupdate.exe"):
        """Starts autoupdate.exe (or `exe`, a program of the same folder:
        autoupdate_signed.exe pins the test release keys) from its build
        folder; does not wait. painted: a file for the trace of the texts
        its windows draw (UpdaterRun.painted reads them)."""
        run_env = dict(self.env)
        run_env.update(env or {})
        err = subprocess.DEVNULL
        if painted:
            run_env["WINEDEBUG"] = PAINT_TRACE
            err = open(painted, "wb")
        try:
            proc = subprocess.Popen([WINE64, os.path.join(self.app_dir, exe)],
                                    env=run_env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        finally:
            if painted:
                err.close()
        return UpdaterRun(proc, painted)

    def hold_file(self, path, ms=600000, timeout=60):
        """Holds the file at `path` (a Unix path inside the prefix) open from
        a Windows process of this prefix, sharing nothing (no
        FILE_SHARE_DELETE): it can be neither moved nor deleted until
        release(), at most `ms` milliseconds. Returns once it is held."""
        proc = subprocess.Popen([WINE64, os.path.join(self.ui_dir, "uiauto.exe"), "hold-file",
                                 win_path(path), str(ms)], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = queue.Queue()

        def read():
            for raw in proc.stdout:
                lines.put(raw.decode("utf-8", "replace").strip())
            lines.put(None)
        threading.Thread(target=read, daemon=True).start()
        hold = FileHold(proc, lines)
        if not hold.held(timeout):
            hold.release(5)
            raise RuntimeError("uiauto.exe could not hold %s" % path)
        return hold

    def start_client_staying(self, seconds):
        """The installed client, running without a window for `seconds`."""
        return subprocess.Popen([WINE64, os.path.join(self.data_dir, CLIENT_EXE),
                                 "--stay", str(seconds)], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    # -- the data folder ---------------------------------------------------
    def data(self, *parts):
        return os.path.join(self.data_dir, *parts)

    def work(self, *parts):
        """The updater's own folder in the data folder (partial downloads,
        the support log)."""
        return os.path.join(self.data_dir, "autoupdate.work", *parts)

    def support_log(self):
        """The updater's support log (autoupdate.log after the older
        autoupdate.log.1) as text, "" when there is none; text that is not
        UTF-8 raises UnicodeDecodeError."""
        text = ""
        for name in ("autoupdate.log.1", "autoupdate.log"):
            try:
                with open(self.work(name), "rb") as f:
                    text += f.read().decode("utf-8")
            except FileNotFoundError:
                pass
        return text

    def reset_data(self):
        """No client, no manifest: a machine that never ran the updater."""
        shutil.rmtree(self.data_dir, ignore_errors=True)
        os.makedirs(self.data_dir)

    def install_client(self, exe=None):
        """Puts the test client (version 2.0.3.15; this build's unless `exe`
        names another) into the data folder."""
        os.makedirs(self.data_dir, exist_ok=True)
        shutil.copy(exe or os.path.join(self.tools_dir, CLIENT_EXE), self.data(CLIENT_EXE))

    def manifest(self):
        """update.ini as {section: md5}; {} when missing."""
        path = self.data("update.ini")
        result = {}
        if not os.path.exists(path):
            return result
        section = None
        with open(path, "rb") as f:
            for raw in f.read().decode("latin-1").splitlines():
                line = raw.strip()
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                    result[section] = None
                elif section is not None and "=" in line:
                    key, value = line.split("=", 1)
                    if key.strip().upper() == "MD5":
                        result[section] = value.strip()
        return result

    def clear_launch(self):
        for name in ("launch.txt", "launch-cwd.txt", "launch-plain.txt"):
            try:
                os.unlink(self.data(name))
            except FileNotFoundError:
                pass

    def launch_plain(self, wait=5.0):
        """The test client's decrypted argument, or None when it did not start."""
        deadline = time.time() + wait
        path = self.data("launch-plain.txt")
        while True:
            if os.path.exists(path):
                time.sleep(0.1)  # written last, but give the write a moment
                with open(path, "rb") as f:
                    return f.read().decode("latin-1")
            if time.time() >= deadline:
                return None
            time.sleep(0.1)

    # -- the service -------------------------------------------------------
    def scenario(self, doc):
        update_service.write_scenario(self.state_dir, doc)

    def clear_requests(self):
        """Forgets the requests and package transfers so far."""
        for name in ("requests.log", "transfers.log"):
            try:
                os.unlink(os.path.join(self.state_dir, name))
            except FileNotFoundError:
                pass

    def requests(self):
        return update_service.read_requests(self.state_dir)

    def transfers(self, file_name=None, wait=10.0):
        """The package answers (update_service.read_transfers), of one file
        or all; waits until every package request logged so far has its
        answer logged (that comes when the service is done with it)."""
        deadline = time.time() + wait
        while True:
            asked = [r for r in self.requests() if r["path"].startswith("/update/")]
            done = update_service.read_transfers(self.state_dir)
            if len(done) >= len(asked) or time.time() >= deadline:
                break
            time.sleep(0.05)
        return [t for t in done if file_name is None or t["path"] == "/update/" + file_name]

    def wire_bytes(self, file_name):
        """Body bytes of the file the service sent in all."""
        return sum(t["sent"] for t in self.transfers(file_name))

    def publish(self, name, sources=(), raw=None):
        """Publishes a package; returns its URL."""
        file_name = update_service.publish(self.files_dir, name, sources=sources, raw=raw)
        return self.url(file_name)

    def put_file(self, file_name, data):
        """A file under /update/ with exactly this name; returns its URL."""
        with open(os.path.join(self.files_dir, file_name), "wb") as f:
            f.write(data)
        return self.url(file_name)

    def url(self, file_name, scheme="https"):
        """The package's URL on the service (which answers plain http too)."""
        return "%s://localhost:%d/update/%s" % (scheme, self.port, file_name)
