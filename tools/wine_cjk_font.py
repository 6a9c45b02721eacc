#!/usr/bin/env python3
"""Makes a Chinese font of the host (fonts-wqy-microhei, installed by
ci/setup-host.sh) the one a Wine prefix draws Chinese text with, so message
boxes and the updater's windows show the glyphs a trader sees instead of
boxes:

  wine_cjk_font.py WINE_LOADER

WINEPREFIX (and the rest of Wine's environment) comes from the caller. The
font file is linked into the prefix's windows\\Fonts; the fonts that Wine's
dialogs and message boxes use (Tahoma, MS Shell Dlg, ...) link to it for the
characters they lack (FontLink\\SystemLink), and the Chinese faces Windows
programs ask for by name (Microsoft YaHei, SimSun, ...) are replaced by it.
Exit code 0 done, 1 no such font on the host (a note, nothing changed).
"""

import os
import subprocess
import sys
import tempfile

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
FACE = "WenQuanYi Micro Hei"
# Wine's own UI fonts: they have no Chinese glyphs, and link to the font.
LINKED = ("Tahoma", "Tahoma Bold", "MS Shell Dlg", "MS Shell Dlg 2", "Microsoft Sans Serif",
          "Segoe UI", "Lucida Sans Unicode", "Arial", "Courier New", "Times New Roman")
# Chinese faces programs name (the skin's 微软雅黑 among them).
REPLACED = ("Microsoft YaHei", "\u5fae\u8f6f\u96c5\u9ed1", "SimSun", "\u5b8b\u4f53", "NSimSun",
            "SimHei", "\u9ed1\u4f53", "PMingLiU", "MingLiU", "Microsoft JhengHei")


def reg_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def reg_multi(values):
    data = "".join(v + "\0" for v in values).encode("utf-16-le") + b"\0\0"
    return "hex(7):" + ",".join("%02x" % b for b in data)


def registry_text(font_file):
    link = reg_multi(["%s,%s" % (font_file, FACE)])
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]"]
    lines += ["%s=%s" % (reg_string(face), link) for face in LINKED]
    lines += ["", r"[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]"]
    lines += ["%s=%s" % (reg_string(face), reg_string(FACE)) for face in REPLACED]
    return "\r\n".join(lines) + "\r\n"


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if len(argv) == 2 else 2
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.stderr.write("wine_cjk_font: WINEPREFIX is not set\n")
        return 2
    if not os.path.isfile(FONT):
        sys.stderr.write("wine_cjk_font: %s is missing (fonts-wqy-microhei; bash ci/setup-host.sh): "
                         "Chinese text shows as boxes\n" % FONT)
        return 1
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    target = os.path.join(fonts, os.path.basename(FONT))
    if not os.path.exists(target):
        os.symlink(FONT, target)
    with tempfile.NamedTemporaryFile("wb", suffix=".reg", delete=False) as f:
        f.write(b"\xff\xfe" + registry_text(os.path.basename(FONT)).encode("utf-16-le"))
        reg = f.name
    try:
        code = subprocess.run([argv[1], "regedit", "/S", "Z:" + reg.replace("/", "\\")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=300).returncode
    finally:
        os.unlink(reg)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
