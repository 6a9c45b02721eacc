#!/usr/bin/env python3
"""The current user's Windows proxy settings in a Wine prefix, set and put
back by tests and demos of the updater behind a proxy.

Wine's WinHTTP reads them from one binary registry value (as Windows keeps
them for the Internet Options dialog):
HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections
value DefaultConnectionSettings: DWORD 0x46, DWORD change counter, DWORD
flags (1 direct, 2 fixed proxy, 4 configuration script, 8 automatic
detection), then the proxy, the bypass list and the script address, each a
DWORD length and its bytes.

    saved = ProxySettings(wine64, env).save()
    saved.set(proxy="127.0.0.1:3128", bypass="<local>")
    ...
    saved.restore()       # always, other tests share the prefix
"""

import os
import re
import struct
import subprocess
import tempfile

KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
VALUE = "DefaultConnectionSettings"
FLAG_DIRECT, FLAG_PROXY, FLAG_SCRIPT, FLAG_AUTO_DETECT = 1, 2, 4, 8


def encode(proxy="", bypass="", script="", auto_detect=False, counter=1):
    """The value's bytes for these settings."""
    flags = FLAG_DIRECT
    if proxy:
        flags |= FLAG_PROXY
    if script:
        flags |= FLAG_SCRIPT
    if auto_detect:
        flags |= FLAG_AUTO_DETECT
    out = struct.pack("<III", 0x46, counter, flags)
    for text in (proxy, bypass, script):
        data = text.encode("ascii")
        out += struct.pack("<I", len(data)) + data
    return out + b"\0" * 32


class ProxySettings:
    def __init__(self, wine64, env):
        self.wine64 = wine64
        self.env = env
        self.saved = None
        self.was_saved = False

    def _run(self, *args):
        return subprocess.run([self.wine64] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)

    def read(self):
        """The value's bytes now, or None when there is none."""
        out = self._run("reg", "query", KEY, "/v", VALUE).stdout.decode("latin-1")
        m = re.search(VALUE + r"\s+REG_BINARY\s+([0-9A-Fa-f]*)", out)
        return bytes.fromhex(m.group(1)) if m else None

    def save(self):
        self.saved = self.read()
        self.was_saved = True
        return self

    def _import(self, line):
        fd, path = tempfile.mkstemp(suffix=".reg")
        try:
            with os.fdopen(fd, "w", encoding="utf-16") as f:
                f.write("Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n%s\r\n" % (KEY, line))
            self._run("regedit", "/S", "Z:" + path.replace("/", "\\"))
        finally:
            os.unlink(path)

    def write(self, data):
        if data is None:
            self._import('"%s"=-' % VALUE)
        else:
            self._import('"%s"=hex:%s' % (VALUE, ",".join("%02x" % b for b in data)))

    def set(self, **settings):
        self.write(encode(**settings))

    def restore(self):
        if self.was_saved:
            self.write(self.saved)
