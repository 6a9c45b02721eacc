#!/usr/bin/env python3
"""Delta packages: what a user who has one package needs to rebuild another
version of it, byte for byte (install/PackageDelta.h describes the file and
how the updater rebuilds from it).

An item whose bytes in the archive did not change is copied from the old
archive. Every other item of the new archive travels as its content, compressed by zstd
with the same item's content in the old archive as its reference (so an
unchanged DLL costs a few bytes and a changed one about what changed), plus
how the archive's bytes of the item are made from that content: as they are
(stored items), or deflated by zlib at the level that gives the archive's
very bytes. An item that no zlib level reproduces (an archive made by
another program) travels as its archive bytes, against the old item's
archive bytes. The archive's headers and directory travel as one frame.

  package_delta.py OLD.zip NEW.zip OUT.delta     writes the delta, prints its size

The updater's own code proves a delta before a release publishes it
(updaterprobe delta); this module never vouches for its output by itself.
"""
import ctypes
import ctypes.util
import hashlib
import math
import io
import struct
import sys
import zipfile
import zlib

MAGIC = b"KSDELTA1"
PIECE_BETWEEN, PIECE_ITEM, PIECE_SAME = 1, 2, 3
HOW_AS_IS, HOW_DEFLATE = 0, 1
REF_NONE, REF_CONTENT, REF_STORED = 0, 1, 2
# Levels tried to reproduce an item's deflated bytes, likeliest first: 9 is
# what kestrova-release writes, 6 zlib's default.
LEVELS = (9, 6, 1, 2, 3, 4, 5, 7, 8)
# The updater's decoder takes windows up to 2^30 on its 32-bit build.
MAX_WINDOW_LOG = 30
ZSTD_LEVEL = 19


class DeltaError(Exception):
    pass


class _Zstd:
    """The few calls of libzstd (the system's shared library) the maker needs."""

    C_LEVEL, C_WINDOW_LOG, C_LDM, C_CONTENT_SIZE, C_CHECKSUM = 100, 101, 160, 200, 201
    RESET_ALL = 3

    def __init__(self):
        name = ctypes.util.find_library("zstd") or "libzstd.so.1"
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            raise DeltaError("libzstd is needed to make deltas (Debian: apt-get install libzstd1)")
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_CCtx_reset.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.ZSTD_CCtx_reset.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_refPrefix.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_CCtx_refPrefix.restype = ctypes.c_size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_compress2.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
        lib.ZSTD_getErrorName.restype = ctypes.c_char_p
        self.lib = lib
        self.cctx = lib.ZSTD_createCCtx()
        if not self.cctx:
            raise DeltaError("zstd: no compression context")

    def __del__(self):
        if getattr(self, "cctx", None):
            self.lib.ZSTD_freeCCtx(self.cctx)

    def _check(self, code, what):
        if self.lib.ZSTD_isError(code):
            raise DeltaError("zstd %s: %s" % (what, self.lib.ZSTD_getErrorName(code).decode()))
        return code

    def frame(self, data, ref=b"", level=ZSTD_LEVEL):
        """One frame of data (content size and checksum in it), with ref as
        its raw-content prefix when not empty."""
        lib, c = self.lib, self.cctx
        self._check(lib.ZSTD_CCtx_reset(c, self.RESET_ALL), "reset")
        self._check(lib.ZSTD_CCtx_setParameter(c, self.C_LEVEL, level), "level")
        self._check(lib.ZSTD_CCtx_setParameter(c, self.C_CHECKSUM, 1), "checksum")
        self._check(lib.ZSTD_CCtx_setParameter(c, self.C_CONTENT_SIZE, 1), "content size")
        if ref:
            span = len(ref) + len(data)
            window = max(10, min(MAX_WINDOW_LOG, (span - 1).bit_length()))
            self._check(lib.ZSTD_CCtx_setParameter(c, self.C_WINDOW_LOG, window), "window")
            if span > (1 << 27):
                self._check(lib.ZSTD_CCtx_setParameter(c, self.C_LDM, 1), "long matching")
            self._check(lib.ZSTD_CCtx_refPrefix(c, ref, len(ref)), "reference")
        bound = lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(bound)
        n = self._check(lib.ZSTD_compress2(c, out, bound, data, len(data)), "compress")
        return out.raw[:n]


class _Item:
    """An archive item: its name (bytes, as stored), method, flags, and where
    its bytes lie in the archive."""

    def __init__(self, info, raw_name, start, end):
        self.info = info
        self.raw_name = raw_name
        self.start = start
        self.end = end


def percent(part, whole):
    """part / whole in per cent with two significant digits ("0.026",
    "8.6", "26", "100"): a small share never shows as 0.0."""
    value = 100.0 * part / max(1, whole)
    if value <= 0:
        return "0"
    decimals = max(0, 1 - math.floor(math.log10(value)))
    return "%.*f" % (decimals, value)


def _raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def _items(data):
    """(ZipFile, [_Item] in file order). Raises DeltaError for an archive
    whose items' bytes cannot be told apart."""
    try:
        zf = zipfile.ZipFile(io.BytesIO(data))
        infos = zf.infolist()
    except (zipfile.BadZipFile, ValueError, OSError) as e:
        raise DeltaError("not a readable archive: %s" % e)
    items = []
    for info in infos:
        at = info.header_offset
        head = data[at:at + 30]
        if len(head) != 30 or head[:4] != b"PK\x03\x04":
            raise DeltaError("item %r has no local header" % info.filename)
        n, m = struct.unpack_from("<HH", head, 26)
        start = at + 30 + n + m
        end = start + info.compress_size
        if end > len(data):
            raise DeltaError("item %r runs past the archive" % info.filename)
        items.append(_Item(info, _raw_name(info), start, end))
    items.sort(key=lambda it: it.start)
    for a, b in zip(items, items[1:]):
        if a.end > b.start - 30:  # every item's bytes follow its own local header
            raise DeltaError("items %r and %r overlap" % (a.info.filename, b.info.filename))
    return zf, items


def _inflate(raw, size):
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(raw)
    except zlib.error:
        return None
    return out if d.eof and not d.unused_data and len(out) == size else None


def _deflate_level(content, raw):
    """The zlib level whose raw deflate of content is exactly raw, or None."""
    for level in LEVELS:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
        if c.compress(content) + c.flush() == raw:
            return level
    return None


class Stats:
    def __init__(self):
        self.items = 0
        self.same = 0          # items whose archive bytes are copied from the old archive
        self.recompressed = 0  # items rebuilt by deflating their content
        self.as_stored = 0     # items whose archive bytes travel (no zlib level matched)
        self.referenced = 0    # items with an old item as reference


def make_delta(old, new, stats=None):
    """The delta (bytes) that rebuilds archive `new` (bytes) from archive `old`."""
    stats = stats if stats is not None else Stats()
    z = _Zstd()
    old_zf, old_items = _items(old)
    new_zf, new_items = _items(new)
    counts = {}
    for it in old_items:
        counts[it.raw_name] = counts.get(it.raw_name, 0) + 1
    old_by_name = {it.raw_name: it for it in old_items if counts[it.raw_name] == 1}

    between = bytearray()
    pieces = []
    at = 0
    for it in new_items:
        if it.start > at:
            head = new[at:it.start]
            between += head
            pieces.append(struct.pack("<BQ", PIECE_BETWEEN, len(head)))
        info = it.info
        raw = new[it.start:it.end]
        old_it = old_by_name.get(it.raw_name)
        stats.items += 1
        if old_it is not None and old_it.info.compress_type == info.compress_type \
                and old[old_it.start:old_it.end] == raw and raw:
            # Unchanged bytes: copied from the old archive, not even recompressed.
            stats.same += 1
            pieces.append(struct.pack("<BH", PIECE_SAME, len(it.raw_name)) + it.raw_name
                          + struct.pack("<Q", len(raw)))
            at = it.end
            continue
        how, level, content = HOW_AS_IS, 0, raw
        if info.compress_type == zipfile.ZIP_DEFLATED and not info.flag_bits & 1:
            inflated = _inflate(raw, info.file_size)
            found = _deflate_level(inflated, raw) if inflated is not None else None
            if found is not None:
                how, level, content = HOW_DEFLATE, found, inflated
        ref_kind, ref = REF_NONE, b""
        if old_it is not None:
            oi = old_it.info
            readable = oi.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED) and not oi.flag_bits & 1
            if how == HOW_DEFLATE or info.compress_type == zipfile.ZIP_STORED:
                if readable:
                    ref_kind, ref = REF_CONTENT, old_zf.read(oi)
            else:
                ref_kind, ref = REF_STORED, old[old_it.start:old_it.end]
        if ref_kind != REF_NONE and len(ref) + len(content) > (1 << MAX_WINDOW_LOG):
            ref_kind, ref = REF_NONE, b""
        if ref_kind != REF_NONE and not ref:
            ref_kind = REF_NONE
        stats.recompressed += how == HOW_DEFLATE
        stats.as_stored += how == HOW_AS_IS and info.compress_type != zipfile.ZIP_STORED
        stats.referenced += ref_kind != REF_NONE
        # An unchanged item only needs the long match a fast level finds.
        frame = z.frame(content, ref, 1 if ref and ref == content else ZSTD_LEVEL)
        name = it.raw_name if ref_kind != REF_NONE else b""
        pieces.append(struct.pack("<BBBBH", PIECE_ITEM, how, level, ref_kind, len(name)) + name
                      + struct.pack("<QQQ", len(content), len(raw), len(frame)) + frame)
        at = it.end
    if at < len(new):
        between += new[at:]
        pieces.append(struct.pack("<BQ", PIECE_BETWEEN, len(new) - at))
    between_frame = z.frame(bytes(between))
    head = (MAGIC + struct.pack("<Q", len(new)) + hashlib.md5(new).hexdigest().encode()
            + hashlib.md5(old).hexdigest().encode() + struct.pack("<I", len(pieces))
            + struct.pack("<QQ", len(between), len(between_frame)) + between_frame)
    return head + b"".join(pieces)


def delta_file_name(package_file_name, old_md5):
    """Where the updater looks for a delta: beside the package."""
    return "%s.from-%s.delta" % (package_file_name, old_md5)


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        old = f.read()
    with open(argv[2], "rb") as f:
        new = f.read()
    stats = Stats()
    try:
        delta = make_delta(old, new, stats)
    except DeltaError as e:
        sys.stderr.write("package_delta: %s\n" % e)
        return 1
    with open(argv[3], "wb") as f:
        f.write(delta)
    print("%d bytes (%s %% of %d); %d items: %d unchanged, %d recompressed, %d as stored, "
          "%d with a reference" % (len(delta), percent(len(delta), len(new)), len(new),
                                   stats.items, stats.same, stats.recompressed, stats.as_stored,
                                   stats.referenced))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
