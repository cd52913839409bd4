#!/usr/bin/python3
"""Writes archives that lie about the .cry document they hold, each as
NAME.zip into the folder given as the second argument; the document is the
file given as the first. Every archive but "descriptor-zeros.zip" (a real
tool's shape, the control row) must be refused before a password is asked.

  short-stored     stored, the data cut to 55 %, its CRC-32 that of the cut
                   data, the uncompressed size still the whole document's
  long-stored      stored, the compressed size claiming 100 bytes more than
                   the uncompressed one (the bytes are there)
  short-deflated   deflated, the data cut as above before it is compressed
  local-method     the local header says stored, the directory deflated
  local-sizes      the local header's sizes differ from the directory's
  local-crc        the local header's CRC-32 differs from the directory's
  local-zeros      the local header's CRC-32 and sizes are zero without a
                   data descriptor flagged
  descriptor-differs  a data descriptor is flagged, and the local sizes are
                   neither zero nor the directory's
  descriptor-zeros a data descriptor is flagged and follows the data, the
                   local fields zero: as streaming writers make them
"""

import os
import struct
import sys
import zlib

DOC = open(sys.argv[1], "rb").read()
OUT = sys.argv[2]
CUT = DOC[:len(DOC) * 55 // 100]
DESCRIPTOR = 0x0008


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write(name, method, packed, crc, usize, csize=None, local=None, flags=0, tail=b""):
    """One entry "doc.cry"; `local` overrides (method, crc, csize, usize) in the local header."""
    csize = len(packed) if csize is None else csize
    fields = local if local is not None else (method, crc, csize, usize)
    entry_name = b"doc.cry"
    body = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, fields[0], 0, 0x21, fields[1],
                       fields[2], fields[3], len(entry_name), 0) + entry_name + packed + tail
    directory = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc,
                            csize, usize, len(entry_name), 0, 0, 0, 0, 0, 0) + entry_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(body), 0)
    with open(os.path.join(OUT, name + ".zip"), "wb") as f:
        f.write(body + directory + end)


crc = zlib.crc32(DOC)
cut_crc = zlib.crc32(CUT)
packed = deflate(DOC)
write("short-stored", 0, CUT, cut_crc, len(DOC))
write("long-stored", 0, DOC + bytes(100), crc, len(DOC))
write("short-deflated", 8, deflate(CUT), cut_crc, len(DOC))
write("local-method", 8, packed, crc, len(DOC), local=(0, crc, len(packed), len(DOC)))
write("local-sizes", 8, packed, crc, len(DOC), local=(8, crc, len(packed) - 1, len(DOC) - 1))
write("local-crc", 8, packed, crc, len(DOC), local=(8, crc ^ 1, len(packed), len(DOC)))
write("local-zeros", 8, packed, crc, len(DOC), local=(8, 0, 0, 0))
write("descriptor-differs", 8, packed, crc, len(DOC), flags=DESCRIPTOR,
      local=(8, crc, len(packed), len(DOC) - 1),
      tail=struct.pack("<IIII", 0x08074B50, crc, len(packed), len(DOC)))
write("descriptor-zeros", 8, packed, crc, len(DOC), flags=DESCRIPTOR, local=(8, 0, 0, 0),
      tail=struct.pack("<IIII", 0x08074B50, crc, len(packed), len(DOC)))
