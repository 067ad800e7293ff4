#!/usr/bin/python3
"""Makes an HFS+ or HFSX volume for the tests. Shares nothing with the driver."""

import argparse
import os
import random
import struct
import zlib

ROOT = 2
DATE = 2082844800 + 1_000_000_000
JOURNAL_SIZE = 8 << 20


def unicode_name(text):
    return struct.pack(">H", len(text)) + text.encode("utf-16-be")


def with_length(key):
    return struct.pack(">H", len(key)) + key


def extent_record(extents):
    return b"".join(struct.pack(">II", *extent) for extent in extents[:8]).ljust(64, b"\0")


def fork_data(size, extents, clump=0):
    return struct.pack(">QII", size, clump, sum(n for _, n in extents)) + extent_record(extents)


def overflow_groups(extents):
    """(first file block, extent record) for each group of eight extents after the first."""
    for i in range(8, len(extents), 8):
        yield sum(n for _, n in extents[:i]), extent_record(extents[i:])


def make_node(size, kind, height, records, following=0, preceding=0):
    node = struct.pack(">IIbBHH", following, preceding, kind, height, len(records), 0)
    offsets = [len(node)]
    for record in records:
        node += record
        offsets.append(len(node))
    table = b"".join(struct.pack(">H", offset) for offset in reversed(offsets))
    assert len(node) + len(table) <= size
    return node.ljust(size - len(table), b"\0") + table


def make_tree(records, node_size, clump, max_key, compare_type, attributes):
    """The bytes of a B-tree file. `records` maps a sort key to (key, data)."""
    level = [(key, key + data + b"\0" * (len(data) % 2)) for _, (key, data) in sorted(records.items())]
    nodes, depth, leaves = [], 0, 0
    while len(level) > (1 if depth else 0):
        groups = [[]]
        for item in level:
            if 16 + sum(len(record) + 2 for _, record in groups[-1] + [item]) > node_size:
                groups.append([])
            groups[-1].append(item)
        depth += 1
        leaves = leaves or len(groups)
        level = []
        for i, group in enumerate(groups):
            index = len(nodes) + 1
            nodes.append(make_node(node_size, -1 if depth == 1 else 0, depth, [r for _, r in group],
                                   index + 1 if i + 1 < len(groups) else 0, index - 1 if i else 0))
            level.append((group[0][0], group[0][0] + struct.pack(">I", index)))
    used = len(nodes) + 1
    total = -(-used * node_size // clump) * clump // node_size
    header = struct.pack(">HIIIIHHIIHIBBI", depth, len(nodes), len(records), min(leaves, 1), leaves,
                         node_size, max_key, total, total - used, 0, clump, 0, compare_type, attributes)
    bits = (node_size - 256) * 8
    node_map = (((1 << used) - 1) << (bits - used)).to_bytes(bits // 8, "big")
    first = make_node(node_size, 1, 0, [header.ljust(106, b"\0"), bytes(128), node_map])
    return (first + b"".join(nodes)).ljust(total * node_size, b"\0")


class Volume:
    def __init__(self, options):
        self.options = options
        self.block_size = options.block_size
        self.total_blocks = options.size // self.block_size
        self.file = open(options.image, "wb")
        self.file.truncate(options.size)
        self.next_block = -(-1536 // self.block_size)
        self.used = set(range(self.next_block))
        self.used.update(range((options.size - 1024) // self.block_size, self.total_blocks))
        self.extents, self.attributes = {}, {}
        self.objects = []  # (parent, name, id, record); a folder's valence is filled in last.
        self.add_object(1, "Test", ROOT, 0o40755)
        self.next_id = 16
        self.journal_info_block = 0

    def write(self, offset, data):
        self.file.seek(offset)
        self.file.write(data)

    def store(self, data, pieces=1, spare=0):
        """Puts the data into that many extents, with a free block after each, and answers them."""
        blocks = -(-len(data) // self.block_size) + spare
        extents = []
        for piece in range(pieces if blocks else 0):
            first, end = blocks * piece // pieces, blocks * (piece + 1) // pieces
            self.write(self.next_block * self.block_size, data[first * self.block_size:end * self.block_size])
            extents.append((self.next_block, end - first))
            self.used.update(range(self.next_block, self.next_block + end - first))
            self.next_block += end - first + (pieces > 1)
        return extents

    def store_fork(self, file_id, fork_type, data, pieces, spare=0):
        extents = self.store(data, pieces, spare)
        for start, record in overflow_groups(extents):
            key = with_length(struct.pack(">BBII", fork_type, 0, file_id, start))
            self.extents[file_id, fork_type, start] = key, record
        return fork_data(len(data), extents)

    def add_object(self, parent, name, object_id, mode, forks=b"", flags=0, owner_flags=0, special=0,
                   finder=b"TEXTtest"):
        record = struct.pack(">HHII5I", 2 if forks else 1, flags | (2 if forks else 0), 0, object_id,
                             DATE, DATE + 1, DATE + 2, DATE + 3, 0)
        record += struct.pack(">IIBBHI", 501, 20, 0, owner_flags, mode, special)
        record += finder.ljust(32, b"\0") + bytes(8) + forks
        self.objects.append((parent, name, object_id, record))

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def add_file(self, name, data=b"", resource=b"", mode=0o100644, pieces=1, spare=0, attributes=(), **fields):
        file_id = self.new_id()
        forks = self.store_fork(file_id, 0, data, pieces, spare) + self.store_fork(file_id, 0xFF, resource, pieces)
        self.add_object(ROOT, name, file_id, mode, forks, **fields)
        for attribute, value in dict(attributes).items():
            self.add_attribute(file_id, attribute, value, pieces)

    def add_attribute(self, file_id, name, value, pieces):
        if len(value) <= 3802:
            records = [(0, struct.pack(">IQI", 0x10, 0, len(value)) + value)]
        else:
            extents = self.store(value, pieces)
            records = [(0, struct.pack(">II", 0x20, 0) + fork_data(len(value), extents))]
            records += [(start, struct.pack(">II", 0x30, 0) + r) for start, r in overflow_groups(extents)]
        for start, record in records:
            key = with_length(struct.pack(">HII", 0, file_id, start) + unicode_name(name))
            self.attributes[file_id, name, start] = key, record

    def add_compressed(self, name, kind, size, inline=b"", chunks=()):
        resource = b""
        if chunks:
            table, offset = struct.pack("<I", len(chunks)), 4 + 8 * len(chunks)
            for chunk in chunks:
                table += struct.pack("<II", offset, len(chunk))
                offset += len(chunk)
            body = struct.pack(">I", offset) + table + b"".join(chunks)
            resource_map = bytes(24) + struct.pack(">HHH4sHHHHII", 28, 50, 0, b"cmpf", 0, 10, 1, 0xFFFF, 0, 0)
            resource = struct.pack(">4I", 256, 256 + len(body), len(body), 50).ljust(256, b"\0") + body + resource_map
        value = b"fpmc" + struct.pack("<IQ", kind, size) + inline
        self.add_file(name, resource=resource, owner_flags=0x20, attributes={"com.apple.decmpfs": value})

    def add_journal(self):
        """A journal that asks to be initialised, over old content."""
        offset = self.next_block * self.block_size
        self.add_file(".journal", b"\xAA" * JOURNAL_SIZE)
        self.journal_info_block = self.next_block
        self.add_file(".journal_info_block", struct.pack(">I32xQQ128x", 1 | 4, offset, JOURNAL_SIZE))

    def catalog_records(self):
        records = {}
        for parent, name, object_id, record in self.objects:
            if len(record) == 88:
                valence = sum(other[0] == object_id for other in self.objects)
                record = record[:4] + struct.pack(">I", valence) + record[8:]
            order = name if self.options.hfsx else name.lower().replace("\0", "\uffff")
            records[parent, order] = with_length(struct.pack(">I", parent) + unicode_name(name)), record
            thread = struct.pack(">HHI", record[1] + 2, 0, parent) + unicode_name(name)
            records[object_id, ""] = with_length(struct.pack(">IH", object_id, 0)), thread
        return records

    def finish(self):
        options = self.options

        def tree_fork(records, node_size, *format_fields):
            unit = max(node_size, self.block_size)
            tree = make_tree(records, node_size, -(-options.clump // unit) * unit, *format_fields)
            return fork_data(len(tree), self.store(tree), options.clump)

        forks = tree_fork(self.extents, options.node_size, 10, 0, 2)
        forks += tree_fork(self.catalog_records(), options.node_size, 516, 0xBC if options.hfsx else 0xCF, 6)
        forks += bytes(80) if options.no_attributes else tree_fork(self.attributes, 8192, 266, 0xBC, 6)
        bitmap = bytearray(-(-self.total_blocks // (8 * self.block_size)) * self.block_size)
        bitmap_extents = self.store(bitmap)
        for block in self.used:
            bitmap[block // 8] |= 0x80 >> block % 8
        self.write(bitmap_extents[0][0] * self.block_size, bitmap)

        files = sum(len(record) == 248 for *_, record in self.objects)
        header = struct.pack(">2sHI4sI4I", *((b"HX", 5) if options.hfsx else (b"H+", 4)),
                             0x2100 if self.journal_info_block else 0x100, b"test", self.journal_info_block,
                             DATE, DATE, 0, DATE)
        header += struct.pack(">10IQ32x", files, len(self.objects) - files - 1, self.block_size,
                              self.total_blocks, self.total_blocks - len(self.used), self.next_block,
                              options.clump, options.clump, self.next_id, 0, 1)
        header += fork_data(len(bitmap), bitmap_extents, len(bitmap)) + forks + bytes(80)
        self.write(1024, header)
        self.write(options.size - 1024, header)
        self.file.close()


def add_samples(volume, folder):
    """What no tool here writes. The contents also go into `folder`, for the tests to expect."""
    generator = random.Random(1)

    def content(name, data):
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
        return data

    def noise(name, blocks):
        return content(name, generator.randbytes(blocks * volume.block_size - 7))

    text = b"".join(b"line %d\n" % (i // 400) for i in range(20000))
    volume.add_compressed("inline", 3, 65536, zlib.compress(content("inline", text[:65536])))
    volume.add_compressed("inline-stored", 3, 5, b"\xFF" + content("inline-stored", b"hello"))
    data = content("chunked", text[:65536] + generator.randbytes(65536) + b"!")
    volume.add_compressed("chunked", 4, len(data), chunks=[
        zlib.compress(data[:65536]), b"\xFF" + data[65536:131072], zlib.compress(data[131072:])])
    volume.add_compressed("other-method", 7, 10, b"0123456789")
    volume.add_compressed("inline-too-long", 3, 65537, zlib.compress(text[:65537]))
    volume.add_compressed("bad-chunk", 4, 10, chunks=[zlib.compress(b"too short")])
    volume.add_file("flag-only", owner_flags=0x20)

    volume.add_file("forks", noise("forks", 20), noise("forks.resource", 30), pieces=20, attributes={
        "Small": b"upper", "small": b"lower", "a/b:c": b"", "large": noise("forks.large", 25)})
    volume.add_file("spare", noise("spare", 1), spare=3)
    volume.add_file("spare-only", spare=2)
    volume.add_file("locked", b"x", flags=1)
    volume.add_file("no-mode", b"x", mode=0)
    volume.add_object(ROOT, "no-mode-folder", volume.new_id(), 0)
    volume.add_file("symlink", b"abc", mode=0o120755)
    volume.add_file("device", mode=0o20600, special=8 << 16 | 1)


def add_macos_folders(volume):
    """The private folders that macOS keeps in the root, with a hard link to a folder."""
    volume.add_object(ROOT, "\0\0\0\0HFS+ Private Data", volume.new_id(), 0o40000)
    links = volume.new_id()
    volume.add_object(ROOT, ".HFS+ Private Directory Data\r", links, 0o41000)
    target = volume.new_id()
    volume.add_object(links, "dir_%d" % target, target, 0o40755, flags=0x40)
    volume.add_file("linked folder", mode=0o100755, flags=0x20, special=target,
                    finder=b"fdrpMACS\x80\x00")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("image")
    parser.add_argument("--size", type=int, default=16 << 20)
    parser.add_argument("--block-size", type=int, default=4096)
    parser.add_argument("--node-size", type=int, default=4096)
    parser.add_argument("--clump", type=int, default=65536)
    parser.add_argument("--hfsx", action="store_true", help="with a case-sensitive catalog")
    parser.add_argument("--no-attributes", action="store_true")
    parser.add_argument("--journal", action="store_true")
    parser.add_argument("--samples", metavar="FOLDER")
    parser.add_argument("--macos-folders", action="store_true")
    parser.add_argument("--add", action="append", default=[], metavar="FILE",
                        help="a host file to put in the root folder, in up to three pieces")
    options = parser.parse_args()
    volume = Volume(options)
    if options.journal:
        volume.add_journal()
    if options.samples:
        add_samples(volume, options.samples)
    if options.macos_folders:
        add_macos_folders(volume)
    for path in options.add:
        with open(path, "rb") as file:
            data = file.read()
        blocks = -(-len(data) // volume.block_size)
        volume.add_file(os.path.basename(path), data, pieces=max(1, min(3, blocks)))
    volume.finish()


if __name__ == "__main__":
    main()
