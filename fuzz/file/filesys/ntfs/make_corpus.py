#!/usr/bin/env python3
"""Makes encrypted-sparse in fuzz/corpus/ntfs_volume/ from features there: the encrypted file
efs/aes is marked sparse as well, which the driver only backs up raw.
Usage: fuzz/file/filesys/ntfs/make_corpus.py
"""
import os
import struct

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../corpus/ntfs_volume")
RECORD, PIECE, SECTOR = 1024, 64, 512
ENCRYPTED, SPARSE = 0x4000, 0x8000
FILE_NAME, DATA, END = 0x30, 0x80, 0xFFFFFFFF
# Offsets in a record, in an attribute and in a file name.
FIRST_ATTRIBUTE, NAME_LENGTH, VALUE_OFFSET, FLAGS = 0x14, 9, 0x14, 12
FILE_NAME_LENGTH, FILE_NAME_TEXT = 0x40, 0x42

with open(os.path.join(corpus, "features"), "rb") as file:
    packed = bytearray(file.read())
pieces = {struct.unpack_from("<I", packed, at)[0]: at + 4 for at in range(5, len(packed) - PIECE, PIECE + 4)}


def read(offset, size):
    return b"".join(bytes(packed[pieces[i]:pieces[i] + PIECE]) if i in pieces else bytes(PIECE)
                    for i in range(offset // PIECE, (offset + size + PIECE - 1) // PIECE))[offset % PIECE:][:size]


def attributes(record):
    at = struct.unpack_from("<H", record, FIRST_ATTRIBUTE)[0]
    while at + 8 <= len(record) and struct.unpack_from("<I", record, at)[0] != END:
        kind, length = struct.unpack_from("<II", record, at)
        yield kind, at, record[at:at + length]
        at += length


def file_name(attribute):
    value = struct.unpack_from("<H", attribute, VALUE_OFFSET)[0]
    text = value + FILE_NAME_TEXT
    return attribute[text:text + 2 * attribute[value + FILE_NAME_LENGTH]].decode("utf-16le", "replace")


def data_flags_of(name):
    """The volume offset of the flags of the unnamed data attribute of the file called `name`."""
    for start in sorted(pieces):
        offset = start * PIECE
        if offset % RECORD != 0 or read(offset, 4) != b"FILE":
            continue
        record = read(offset, RECORD)
        found = [a for kind, _, a in attributes(record) if kind == FILE_NAME and file_name(a) == name]
        for kind, at, attribute in attributes(record):
            if found and kind == DATA and attribute[NAME_LENGTH] == 0:
                # The update sequence takes the last two bytes of each sector.
                assert (at + FLAGS) % SECTOR < SECTOR - 2
                return offset + at + FLAGS
    raise SystemExit(f"no file {name}")


flags_at = data_flags_of("aes")
flags = struct.unpack("<H", read(flags_at, 2))[0]
assert flags & ENCRYPTED
piece = pieces[flags_at // PIECE]
struct.pack_into("<H", packed, piece + flags_at % PIECE, flags | SPARSE)
with open(os.path.join(corpus, "encrypted-sparse"), "wb") as file:
    file.write(packed)
