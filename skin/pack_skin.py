#!/usr/bin/env python3
"""Packs the skin files into the ZIP package that the executable carries.

    python3 pack_skin.py <output.zip> <file>...

Every file goes to the archive's root under its own name, deflated, in the
order given. Time stamps and attributes are fixed, so the same inputs always
give the same bytes (and the executable does not change without cause).
"""

import os
import sys
import zipfile

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: pack_skin.py <output.zip> <file>...")
    out_path, files = sys.argv[1], sys.argv[2:]
    names = [os.path.basename(f) for f in files]
    if len(set(n.lower() for n in names)) != len(names):
        sys.exit("pack_skin.py: two inputs share a name")
    tmp_path = out_path + ".tmp"
    with zipfile.ZipFile(tmp_path, "w") as zf:
        for path, name in zip(files, names):
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS attributes
            info.external_attr = 0x20  # archive bit
            with open(path, "rb") as f:
                zf.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp_path, out_path)


if __name__ == "__main__":
    main()
