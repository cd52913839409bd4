#!/usr/bin/python3
"""Writes the test archives for the ZIP container tests into the folder given
as the only argument. Method archives come from real tools (zipfile, 7zz,
Info-ZIP zip); hostile shapes are built by hand with the few helpers below.
Every archive's .cry entry holds payload.bin unless its test says otherwise."""

import bz2
import lzma
import os
import random
import stat
import struct
import subprocess
import sys
import zipfile
import zlib

import zstandard

OUT = sys.argv[1]
STAGE = os.path.join(OUT, "stage")
os.makedirs(STAGE, exist_ok=True)

rnd = random.Random(1234)
block = bytes(rnd.getrandbits(8) for _ in range(40000))
# Random data repeated at a distance above 32 KiB, a long run of zeros (long
# matches) and text: exercises the whole Deflate64 alphabet.
PAYLOAD = block + block + bytes(100000) + b"".join(b"line %d of the document\n" % i for i in range(3000))
with open(os.path.join(OUT, "payload.bin"), "wb") as f:
    f.write(PAYLOAD)
with open(os.path.join(STAGE, "doc.cry"), "wb") as f:
    f.write(PAYLOAD)
with open(os.path.join(STAGE, "notes.txt"), "wb") as f:
    f.write(b"private notes\n" * 100)


def out(name):
    return os.path.join(OUT, name)


def run(*args, env=None):
    subprocess.run(args, cwd=STAGE, check=True, env=env, stdout=subprocess.DEVNULL)


def with_zipfile(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(out(name), "w", method) as z:
        for entry_name, data in entries:
            z.writestr(zipfile.ZipInfo(entry_name), data, compress_type=method)


# --- hand-built archives -----------------------------------------------------

def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    def __init__(self, name, data=PAYLOAD, method=0, packed=None, **kw):
        self.name = name.encode() if isinstance(name, str) else name
        self.method = method
        self.packed = data if packed is None else packed
        self.crc = zlib.crc32(data)
        self.usize = len(data)
        self.flags = kw.get("flags", 0)
        self.local_name = kw.get("local_name", self.name)
        self.central_extra = kw.get("central_extra", b"")
        self.made_by = kw.get("made_by", 20)
        self.external = kw.get("external", 0)
        self.central_usize = kw.get("central_usize", self.usize)
        self.central_csize = kw.get("central_csize", len(self.packed))
        self.offset = kw.get("offset")


def local_header(e, zip64=False):
    if zip64:
        extra = struct.pack("<HHQQ", 1, 16, e.central_usize, e.central_csize)
        sizes = (0xFFFFFFFF, 0xFFFFFFFF)
    else:
        extra = b""
        sizes = (e.central_csize, e.central_usize)
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, e.method, 0, 0x21, e.crc,
                       sizes[0], sizes[1], len(e.local_name), len(extra)) + e.local_name + extra


def build(name, entries, zip64=False, count=None, tail=b""):
    body = b""
    for e in entries:
        if e.offset is None:
            e.offset = len(body)
            body += local_header(e, zip64) + e.packed
    directory = b""
    for e in entries:
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, e.central_usize, e.central_csize, e.offset) + e.central_extra
            fields = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        else:
            extra = e.central_extra
            fields = (e.central_csize, e.central_usize, e.offset)
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.made_by, 20, e.flags, e.method,
                                 0, 0x21, e.crc, fields[0], fields[1], len(e.name), len(extra), 0,
                                 0, 0, e.external, fields[2]) + e.name + extra
    n = len(entries) if count is None else count
    end = b""
    if zip64:
        record_offset = len(body) + len(directory)
        end += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(directory), len(body))
        end += struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)
        end += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        end += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(directory), len(body), 0)
    with open(out(name), "wb") as f:
        f.write(body + directory + end + tail)


def unicode_path(header_name, name, crc=None):
    u = name.encode()
    c = zlib.crc32(header_name.encode()) if crc is None else crc
    return struct.pack("<HHBI", 0x7075, 5 + len(u), 1, c) + u


def symlink_entry(name, target):
    return Entry(name, target.encode(), made_by=(3 << 8) | 20, external=(stat.S_IFLNK | 0o777) << 16)


def compressed_entries(path):
    """(ZipInfo, raw compressed bytes) for each entry of an archive made by a tool."""
    with open(path, "rb") as f:
        data = f.read()
    result = []
    for info in zipfile.ZipFile(path).infolist():
        o = info.header_offset
        n, m = struct.unpack_from("<HH", data, o + 26)
        start = o + 30 + n + m
        result.append((info, data[start:start + info.compress_size]))
    return result


# --- methods, written by real tools -----------------------------------------------

with_zipfile("stored.zip", [("readme.txt", b"read me\n"), ("doc.cry", PAYLOAD)], zipfile.ZIP_STORED)
with_zipfile("deflate.zip", [("doc.cry", PAYLOAD)], zipfile.ZIP_DEFLATED)
with_zipfile("bzip2.zip", [("doc.cry", PAYLOAD)], zipfile.ZIP_BZIP2)
with_zipfile("lzma.zip", [("doc.cry", PAYLOAD)], zipfile.ZIP_LZMA)
run("7zz", "a", "-tzip", "-mm=Deflate64", "-bso0", "-bsp0", out("deflate64.zip"), "doc.cry")
run("7zz", "a", "-tzip", "-mm=XZ", "-bso0", "-bsp0", out("xz.zip"), "doc.cry")
run("7zz", "a", "-tzip", "-mm=LZMA", "-bso0", "-bsp0", out("lzma-7zz.zip"), "doc.cry")
run("7zz", "a", "-tzip", "-mm=PPMd", "-bso0", "-bsp0", out("ppmd.zip"), "doc.cry")
# 7zz writes an end marker; the same data declared without one is read by its size.
info, packed = compressed_entries(out("lzma-7zz.zip"))[0]
build("lzma-sized.zip", [Entry("doc.cry", method=14, packed=packed)])
frame = zstandard.ZstdCompressor(level=10).compress(PAYLOAD)
build("zstd.zip", [Entry("doc.cry", method=93, packed=frame)])
# ZIP64 end records and extra fields, written by Info-ZIP on request and by hand.
run("zip", "-q", "-fz", out("zip64-infozip.zip"), "doc.cry")
build("zip64.zip", [Entry("notes.txt", b"n"), Entry("doc.cry", method=8, packed=raw_deflate(PAYLOAD))],
      zip64=True)

# Each method's compressed data cut in half, and with bytes in the middle damaged.
for method_archive in ["deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "lzma-7zz.zip",
                       "xz.zip", "zstd.zip"]:
    info, packed = compressed_entries(out(method_archive))[0]
    stem = method_archive[:-4]
    build("truncated-" + stem + ".zip",
          [Entry("doc.cry", method=info.compress_type, packed=packed[:len(packed) // 2],
                 flags=info.flag_bits & 0x2)])
    damaged = bytearray(packed)
    for i in range(len(damaged) // 3, len(damaged) // 3 + 64):
        damaged[i] ^= 0x55
    build("damaged-" + stem + ".zip",
          [Entry("doc.cry", method=info.compress_type, packed=bytes(damaged), flags=info.flag_bits & 0x2)])

# --- names ----------------------------------------------------------------------------

# Info-ZIP in the C locale stores the bytes as they are: code page 437.
cp437_name = b"r\x82sum\x82.cry"
with open(os.path.join(STAGE.encode(), cp437_name), "wb") as f:
    f.write(PAYLOAD)
run("zip", "-q", out("cp437.zip"), cp437_name, env=dict(os.environ, LC_ALL="C"))
with_zipfile("utf8.zip", [("été/doc.cry", PAYLOAD)])  # zipfile sets the UTF-8 flag
build("unicode-path.zip", [Entry("x.cry", central_extra=unicode_path("x.cry", "real.cry"))])
build("unicode-path-bad-crc.zip",
      [Entry("doc.cry", central_extra=unicode_path("doc.cry", "../evil.cry", crc=12345))])
build("unicode-path-traversal.zip",
      [Entry("safe.cry", central_extra=unicode_path("safe.cry", "../evil.cry"))])
with_zipfile("upper.zip", [("DOC.CRY", PAYLOAD)])
with_zipfile("nested.zip", [("docs/", b""), ("docs/report.pdf.cry", PAYLOAD)])
with_zipfile("dot-dot-inside.zip", [("a/b/../doc.cry", PAYLOAD)])

# --- counts and kinds -------------------------------------------------------------------

with zipfile.ZipFile(out("empty.zip"), "w"):
    pass
with_zipfile("two-cry.zip", [("a.cry", PAYLOAD), ("b.cry", PAYLOAD)])
with_zipfile("no-cry.zip", [("doc.cry.zip", b"x"), ("cry", b"x"), ("readme.txt", b"x")])
with_zipfile("directory-only.zip", [("x.cry/", b"")])
info, packed = compressed_entries(out("ppmd.zip"))[0]
build("cry-then-ppmd.zip", [Entry("doc.cry"), Entry("other.txt", method=info.compress_type, packed=packed)])
# An encrypted neighbour: ZipCrypto and AES, both by 7zz.
for name, extra in [("encrypted-zipcrypto.zip", []), ("encrypted-aes.zip", ["-mem=AES256"])]:
    run("7zz", "a", "-tzip", "-psecret", *extra, "-bso0", "-bsp0", out(name), "notes.txt")
    run("7zz", "a", "-tzip", "-bso0", "-bsp0", out(name), "doc.cry")

# Symbolic links: Info-ZIP keeps them with -y; a link is never a .cry entry.
os.symlink("/etc/passwd", os.path.join(STAGE, "link.cry"))
run("zip", "-q", "-y", out("symlink-beside.zip"), "link.cry", "doc.cry")
run("zip", "-q", "-y", out("symlink-only.zip"), "link.cry")
build("symlink-then-through.zip", [symlink_entry("lnk", "../../outside"), Entry("lnk/doc.cry")])
build("symlink-then-same-name.zip", [symlink_entry("doc.cry", "../../outside.cry"), Entry("doc.cry")])

# --- sizes ------------------------------------------------------------------------------

small = PAYLOAD[:1000]
# Declared sizes other than the data's, on deflated entries (a stored entry's
# two sizes must agree).
packed_small = raw_deflate(small)
build("declares-1000.zip", [Entry("doc.cry", small, method=8, packed=packed_small)])
build("declares-1001.zip", [Entry("doc.cry", small, method=8, packed=packed_small, central_usize=1001)])
build("declares-over-1gib.zip", [Entry("doc.cry", small, method=8, packed=packed_small,
                                       central_usize=1073741825)])
build("declares-1gib-total.zip", [Entry("a.txt", small),
                                  Entry("doc.cry", small, method=8, packed=packed_small,
                                        central_usize=1073741824)])
zeros = bytes(1000000)
build("understated-deflate.zip", [Entry("doc.cry", zeros, method=8, packed=raw_deflate(zeros),
                                        central_usize=1000)])
build("understated-stored.zip", [Entry("doc.cry", small, central_usize=500)])
damaged = bytearray(small)
damaged[500] ^= 1
build("bad-crc.zip", [Entry("doc.cry", small, packed=bytes(damaged))])

# --- traversal ---------------------------------------------------------------------------

for i, name in enumerate(["../../evil.cry", "a/../../evil.cry", "/tmp/velmoran-zip-test-abs.cry",
                          "../evil.cry", "a/../../../evil.cry"]):
    build("traversal-%d.zip" % i, [Entry(name, small)])
build("nul-name.zip", [Entry(b"evil\x00.cry", small)])
# Names that only look like traversal on another system stay inside here.
build("backslash-name.zip", [Entry("..\\..\\win.cry", small)])

# --- overlapping and damaged structure ---------------------------------------------------

bomb_data = bytes(1000000)
bomb = Entry("bomb00.cry", bomb_data, method=8, packed=raw_deflate(bomb_data))
copies = [bomb] + [Entry("bomb%02d.cry" % i, bomb_data, method=8, packed=bomb.packed, offset=0)
                   for i in range(1, 50)]
build("overlap-full.zip", copies)

# Quoted overlap: each entry's stored block quotes the next local header and
# runs on through the next entry's data to the shared kernel.
kernel = raw_deflate(bytes(1000000))
n = 10
names = [b"q%d.cry" % i for i in range(n)]
quoted = [None] * n
contents = [None] * n
quoted[n - 1] = Entry(names[n - 1], bytes(1000000), method=8, packed=kernel)
contents[n - 1] = bytes(1000000)
for i in range(n - 2, -1, -1):
    next_header = local_header(quoted[i + 1])
    quote = b"\x00" + struct.pack("<HH", len(next_header), len(next_header) ^ 0xFFFF)
    contents[i] = next_header + contents[i + 1]
    e = Entry(names[i], contents[i], method=8, packed=quote)
    e.central_csize = len(quote) + len(next_header) + quoted[i + 1].central_csize
    quoted[i] = e
build("overlap-quoted.zip", quoted)

build("name-mismatch.zip", [Entry("doc.cry", local_name=b"dox.cry")])
build("count-too-high.zip", [Entry("doc.cry")], count=2)
e = Entry("doc.cry", small)
e.central_csize = 0xFFFFFFFF
build("placeholder-without-zip64.zip", [e])
build("trailing-garbage.zip", [Entry("doc.cry", small)], tail=b"\x00" * 10)
with open(out("not-a-zip.zip"), "wb") as f:
    f.write(b"PK\x03\x04" + bytes(100))
build("many-empty.zip", [Entry("e%05d.txt" % i, b"") for i in range(5000)] + [Entry("doc.cry", small)])

# Large enough to be written on the second thread: text of 8 MiB, and the
# same with a wrong CRC-32.
large = b"".join(b"%d lines of a larger document\n" % i for i in range(300000))[:8 * 1024 * 1024]
with open(out("large.bin"), "wb") as f:
    f.write(large)
build("large.zip", [Entry("doc.cry", large, method=8, packed=raw_deflate(large))])
e = Entry("doc.cry", large, method=8, packed=raw_deflate(large))
e.crc ^= 1
build("large-bad-crc.zip", [e])

# Inflating beyond 100 times the compressed size plus 1 MiB: zeros, deflated
# with deflate and with bzip2.
zeros = bytes(4 * 1024 * 1024)
build("inflates-deflate.zip", [Entry("doc.cry", zeros, method=8, packed=raw_deflate(zeros))])
build("inflates-bzip2.zip", [Entry("doc.cry", zeros, method=12, packed=bz2.compress(zeros))])

# --- depth ---------------------------------------------------------------------------------

# Entry names of 64 components pass; deeper ones are refused before a folder is made.
build("deep-64.zip", [Entry("a/" * 63 + "d.cry", small)])
build("deep-200.zip", [Entry("a/" * 199 + "d.cry", small)])

# --- decoder memory ----------------------------------------------------------------------


def xz_with_dictionary(data, dict_byte):
    """An XZ stream of `data` whose first block header announces the LZMA2
    dictionary encoded as `dict_byte` (the header's CRC-32 fixed up)."""
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_XZ))
    size = (stream[12] + 1) * 4
    header = stream[12:12 + size]
    flags, pos = header[1], 2
    assert flags & 0xC0 == 0 and header[pos] == 0x21 and header[pos + 1] == 1
    header[pos + 2] = dict_byte
    header[-4:] = struct.pack("<I", zlib.crc32(bytes(header[:-4])))
    stream[12:12 + size] = header
    return bytes(stream)


def zstd_with_window(data, window_log):
    """A Zstandard frame of `data` with a window descriptor of 2^window_log bytes."""
    frame = bytearray(zstandard.ZstdCompressor(level=3, write_content_size=False).compress(data))
    assert frame[4] & 0x20 == 0  # not single-segment: byte 5 is the window descriptor
    frame[5] = (window_log - 10) << 3
    return bytes(frame)


# LZMA2 dictionary bytes: 28 is 64 MiB, 33 is 384 MiB.
build("xz-dict-64m.zip", [Entry("doc.cry", small, method=95, packed=xz_with_dictionary(small, 28))])
build("xz-dict-384m.zip", [Entry("doc.cry", small, method=95, packed=xz_with_dictionary(small, 33))])
build("zstd-window-64m.zip", [Entry("doc.cry", small, method=93, packed=zstd_with_window(small, 26))])
build("zstd-window-512m.zip", [Entry("doc.cry", small, method=93, packed=zstd_with_window(small, 29))])
# Method 14 keeps the dictionary size in its property bytes (after 4 bytes of version and size).
info, packed = compressed_entries(out("lzma-7zz.zip"))[0]
build("lzma-dict-384m.zip", [Entry("doc.cry", method=14, flags=info.flag_bits & 0x2,
                                   packed=packed[:5] + struct.pack("<I", 384 << 20) + packed[9:])])
# The dictionary is checked for every entry opened, not only the .cry one.
build("xz-dict-384m-beside.zip", [Entry("doc.cry", small),
                                  Entry("notes.txt", small, method=95, packed=xz_with_dictionary(small, 33))])

# --- central directory size ----------------------------------------------------------------


def end_records(entry_count, directory_size, directory_offset, at):
    """ZIP64 end records for a directory as claimed, written at offset `at`."""
    return (struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, entry_count, entry_count,
                        directory_size, directory_offset) +
            struct.pack("<IIQI", 0x07064B50, 0, at, 1) +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))


def claimed_directory(name, entry_count, directory_size, file_size=0):
    """A ZIP64 archive with one small entry whose end records claim a directory
    of `directory_size` bytes, ending right before them. When the claim is
    smaller than `file_size`, the file is that long and sparse."""
    e = Entry("doc.cry", small)
    body = local_header(e) + e.packed
    at = max(file_size - 98, len(body))
    with open(out(name), "wb") as f:
        f.write(body)
        f.seek(at)
        f.write(end_records(entry_count, directory_size, max(at - directory_size, 0), at))


claimed_directory("directory-beyond-file.zip", 1, 1 << 40)
claimed_directory("directory-2gib-sparse.zip", 1, 2 << 30, file_size=3 << 30)
claimed_directory("directory-beyond-entries.zip", 1, 8 << 20, file_size=12 << 20)
claimed_directory("directory-beyond-cap.zip", 1000000, 64 << 20, file_size=100 << 20)
