#!/usr/bin/env python3
"""Makes the inputs of fuzz/corpus/nt_formats/ that show what this script says:
  listing: a directory listing with a file, a symbolic link to a file and one to a directory, a
  junction, and an offline file and an offline directory that are reparse points with a link's tag;
  object-id-stream: a backup stream whose object id is kept for last, whose length asks for all
  its sub-streams.
Usage: fuzz/file/make_corpus.py
"""
import os
import struct

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../corpus/nt_formats")
SYMBOLIC_LINK, MOUNT_POINT = 0xA000000C, 0xA0000003
DIRECTORY, REPARSE_POINT, OFFLINE = 0x10, 0x400, 0x1000


def entry(name, attributes, tag, last=False):
    encoded = name.encode("utf-16le")
    size = 94 + len(encoded)
    size += -size % 8
    header = struct.pack("<II6QIII2B24s", 0 if last else size, 0, 1, 2, 3, 4, 5, 4096, attributes,
                         len(encoded), tag, 0, 0, b"")
    return (header + encoded).ljust(size, b"\0")


def stream(stream_id, data, name=""):
    encoded = name.encode("utf-16le")
    return struct.pack("<IIqI", stream_id, 0, len(data), len(encoded)) + encoded + data


listing = b"".join([
    entry("file", 0x20, 0),
    entry("link", REPARSE_POINT, SYMBOLIC_LINK),
    entry("folder link", DIRECTORY | REPARSE_POINT, SYMBOLIC_LINK),
    entry("junction", DIRECTORY | REPARSE_POINT, MOUNT_POINT),
    entry("offline", REPARSE_POINT | OFFLINE, SYMBOLIC_LINK),
    entry("offline folder", DIRECTORY | REPARSE_POINT | OFFLINE, MOUNT_POINT, last=True),
])
# An even length asks for the layout without file ids.
assert len(listing) % 2 == 0
with open(os.path.join(corpus, "listing"), "wb") as file:
    file.write(listing)

backup = stream(7, bytes(range(16))) + stream(1, b"datadata")
# The length over four is the flags: 0x10 leaves no class out.
assert len(backup) // 4 == 0x10
with open(os.path.join(corpus, "object-id-stream"), "wb") as file:
    file.write(backup)
