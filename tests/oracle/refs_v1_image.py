#!/usr/bin/env python3
"""Writes a ReFS volume of version 1 from the stored layouts, with checksums of its own.

Usage: refs_v1_image.py FOLDER. Writes FOLDER/v1.img (512 MiB, sparse), FOLDER/v1.pages (each
page that holds something: its u64 number, then its bytes) and, for each file on it,
FOLDER/files/<path with '/' as '_'> with its expected content; prints one line per file:
path, size, and "dir" for directories.
"""
import os
import struct
import sys

# The checksums and the stored forms of rows and version 1 nodes are those of the main builder,
# which has them from the layouts and checks them against published values.
from refs_image import (boot_checksum, crc64, filetime, page_node as node, page_reference, row,
                        self_test)

PAGE = 16384
SECTOR = 512
VOLUME = 512 << 20
PAGES = VOLUME // PAGE


def reference(page, content):
    return page_reference(page, crc64(content))


def name_key(kind, name):
    return struct.pack("<HH", 0x30, kind) + name.encode("utf-16-le")


class Volume:
    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.truncate(VOLUME)
        self.next_page = 16
        self.written = set()

    def write(self, page, content):
        self.file.seek(page * PAGE)
        self.file.write(content)
        self.written.update(range(page, page + -(-len(content) // PAGE)))

    def allocate(self, count):
        first = self.next_page
        self.next_page += count + 1  # A free page after each run.
        return first

    def tree_page(self, tree, body):
        page = self.allocate(1)
        content = struct.pack("<QQQQ16x", page, 0, tree[0], tree[1]) + body
        content += bytes(PAGE - len(content))
        self.write(page, content)
        return reference(page, content)

    def self_checked(self, page, content, self_offset):
        content = bytearray(content + bytes(PAGE - len(content)))
        struct.pack_into("<Q", content, 0, page)
        content[self_offset:self_offset + 24] = bytes(24)
        content[self_offset:self_offset + 24] = reference(page, bytes(content))
        self.write(page, bytes(content))


def upcase_table():
    units = list(range(65536))
    for unit in range(ord("a"), ord("z") + 1):
        units[unit] = unit - 32
    units[0xE9] = 0xC9
    return struct.pack("<65536H", *units)


def main(folder):
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    volume = Volume(os.path.join(folder, "v1.img"))
    listing = []

    def stream(content, checked, pages_per_region, valid=None):
        valid = len(content) if valid is None else valid
        stored = -(-valid // PAGE)
        rows = []
        for first in range(0, stored, pages_per_region):
            count = min(pages_per_region, stored - first)
            data = content[first * PAGE:min(valid, (first + count) * PAGE)]
            data += bytes(count * PAGE - len(data))
            volume_page = volume.allocate(count)
            volume.write(volume_page, data)
            sums = b"".join(struct.pack("<Q", crc64(data[i * PAGE:(i + 1) * PAGE]))
                            for i in range(count)) if checked else b""
            record = struct.pack("<QQQII", first, count, volume_page,
                                 0x08020001 if checked else 0x08000000, len(sums)) + sums
            rows.append(row(struct.pack("<QQ", first, count), record))
        # Allocated size, file size and valid length at 0x0C, 0x14 and 0x1C of a 44-byte block.
        information = struct.pack("<H2x", 8) + bytes(12) + struct.pack(
            "<QQQ", stored * PAGE, len(content), valid) + bytes(8)
        return node(rows, information)

    def file_value(content, file_id, checked=False, pages_per_region=100, valid=None):
        block = bytearray(116)
        for i in range(4):
            struct.pack_into("<Q", block, 8 * i, filetime(1_650_000_000_000 + 1000 * i))
        struct.pack_into("<I", block, 0x20, 0x20)
        struct.pack_into("<QQ", block, 0x28, 0x600, file_id)
        struct.pack_into("<QQ", block, 0x40, len(content), -(-len(content) // PAGE) * PAGE)
        data_row = row(struct.pack("<QIH", 0x160, 0x80, 0),
                       stream(content, checked, pages_per_region, valid))
        return node([data_row], struct.pack("<H2x", 8) + bytes(block))

    def directory(table, files, dirs):
        entries = []
        for name, content, options in files:
            entries.append((name.upper(), row(name_key(1, name), file_value(content, **options))))
        for name, ident in dirs:
            record = bytearray(72)
            struct.pack_into("<Q", record, 0, ident)
            for i in range(4):
                struct.pack_into("<Q", record, 0x10 + 8 * i, filetime(1_640_000_000_000))
            struct.pack_into("<I", record, 0x40, 0x10000000)
            entries.append((name.upper(), row(name_key(2, name), bytes(record))))
        entries.sort()
        rows = [row(struct.pack("<HH", 0x10, 0), node([]))] + [stored for _, stored in entries]
        return volume.tree_page(table, node(rows))

    def pattern(size, seed):
        return bytes((i * 7 + seed * 13 + (i >> 9)) % 251 for i in range(size))

    root_files = [
        ("hello.txt", pattern(100, 1), {"file_id": 5}),
        ("Big.bin", pattern(5 * PAGE + 300, 2), {"file_id": 6, "checked": True,
                                                  "pages_per_region": 2}),
        ("tail.dat", pattern(3 * PAGE, 3), {"file_id": 7, "valid": PAGE + 100}),
    ]
    sub_files = [("note.txt", pattern(4000, 4), {"file_id": 8, "checked": True})]
    objects = {
        (0, 0x701): directory((0, 0x701), sub_files, []),
        (0, 0x600): directory((0, 0x600), root_files, [("Docs", 0x701)]),
    }
    for name, content, options in root_files:
        valid = options.get("valid", len(content))
        expected = content[:valid] + bytes(len(content) - valid)
        listing.append((name, expected))
    listing.append(("Docs", None))
    for name, content, _ in sub_files:
        listing.append(("Docs/" + name, content))

    table = upcase_table()
    upcase_page = volume.allocate(8)
    volume.write(upcase_page, table)
    sums = b"".join(struct.pack("<Q", crc64(table[i * PAGE:(i + 1) * PAGE])) for i in range(8))
    record = struct.pack("<QQQII", 0, 8, upcase_page, 0x08020001, 64) + sums
    label = "Oracle v1".encode("utf-16-le")
    information_rows = [
        row(struct.pack("<Q", 0x510), label),
        row(struct.pack("<Q", 0x530), node([row(struct.pack("<QQ", 0, 8), record)])),
    ]
    objects[(0, 0x500)] = volume.tree_page((0, 0x500), node(information_rows))
    object_rows = [row(struct.pack("<QQ", *key), objects[key]) for key in sorted(objects)]
    object_table = volume.tree_page((0, 2), node(object_rows))

    checkpoint = bytearray(0x98 + 6 * 24)
    struct.pack_into("<II", checkpoint, 0x38, 0x80, 24)
    struct.pack_into("<I", checkpoint, 0x58, 6)
    for i in range(6):
        struct.pack_into("<I", checkpoint, 0x5C + 4 * i, 0x98 + 24 * i)
        checkpoint[0x98 + 24 * i:0xB0 + 24 * i] = object_table
    for page, sequence in ((5, 1), (6, 2)):
        struct.pack_into("<Q", checkpoint, 0x40, sequence)
        volume.self_checked(page, bytes(checkpoint), 0x80)
    superblock = bytearray(0xC8)
    struct.pack_into("<IIII", superblock, 0x50, 0xA0, 2, 0xB0, 24)
    struct.pack_into("<QQ", superblock, 0xA0, 5, 6)
    for distance in (3, 2):
        volume.self_checked(PAGES - distance, bytes(superblock), 0xB0)

    boot = bytearray(SECTOR)
    boot[3:11] = b"ReFS\0\0\0\0"
    boot[0x10:0x14] = b"FSRS"
    struct.pack_into("<HHQII", boot, 0x14, 0x200, 0, VOLUME // SECTOR, SECTOR, 65536 // SECTOR)
    boot[0x28:0x2A] = bytes([1, 2])
    struct.pack_into("<H", boot, 0x16, boot_checksum(bytes(boot), 0x200))
    volume.write(0, bytes(boot))
    volume.file.close()
    with open(os.path.join(folder, "v1.img"), "rb") as image, \
            open(os.path.join(folder, "v1.pages"), "wb") as pages:
        for page in sorted(volume.written):
            image.seek(page * PAGE)
            pages.write(struct.pack("<Q", page) + image.read(PAGE))

    for path, content in listing:
        if content is None:
            print(f"{path}\t0\tdir")
            continue
        with open(os.path.join(folder, "files", path.replace("/", "_")), "wb") as out:
            out.write(content)
        print(f"{path}\t{len(content)}\tfile")


if __name__ == "__main__":
    self_test()
    main(sys.argv[1])
