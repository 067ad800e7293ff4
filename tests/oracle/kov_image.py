#!/usr/bin/env python3
"""A second, independent reading of the unencrypted disk-image format (docs/image-format.md).

As a module it writes images in every stored form. As a program it reads them:
  kov_image.py list ARCHIVE               the records of every item and of the trailer, in hex
  kov_image.py extract ARCHIVE INDEX OUT  the bytes of the partition item INDEX
"""
import hashlib
import struct
import sys
import zlib

MAGIC = 0x94E18A2B
NO_BLOCK, CONTIGUOUS = 0x7FFFFFFF, 0x7FFFFFFE
FLAG = b""


def u32(value):
    return struct.pack("<I", value)


def number(data):
    return int.from_bytes(data, "little")


def pack_store(records):
    """`records` maps ids to bytes or numbers. Zero is left out, an empty value is a flag."""
    out = b""
    for record, value in sorted(records.items()):
        if value == 0:
            continue
        value = (value.to_bytes(8, "little") if isinstance(value, int) else value).rstrip(b"\0")
        size = bytes([len(value)]) if len(value) < 128 else struct.pack(">H", len(value) | 0x8000)
        out += struct.pack("<H", record) + size + value
    return out


def unpack_store(data):
    records = {}
    while data:
        record, size, start = number(data[:2]), data[2], 3
        if size & 0x80:
            size, start = (size & 0x7F) << 8 | data[3], 4
        records[record], data = data[start:start + size], data[start + size:]
    return records


def planes(rows):
    return b"".join(bytes(column) for column in zip(*rows))


def plane_name(text):
    units = text.encode("utf-16-le")
    return bytes([len(units) // 2]) + units[0::2] + units[1::2]


def bitmap(flags):
    return sum(bool(flag) << i for i, flag in enumerate(flags)).to_bytes((len(flags) + 7) // 8,
                                                                        "little")


def compress(data, stored=False):
    return data + u32(zlib.adler32(data)) if stored else zlib.compress(data)


def decompress(data, stored):
    if not stored:
        return zlib.decompress(data)
    assert u32(zlib.adler32(data[:-4])) == data[-4:]
    return data[:-4]


def split(data, size):
    return [data[at:at + size] for at in range(0, len(data), size)]


class Writer:
    """Appends data, then items, then the trailer. `pool` collects what deduplication left out."""

    def __init__(self):
        self.data = bytearray()
        self.items = []
        self.pool = {}

    def put(self, data, alignment=1):
        self.data += bytes(-len(self.data) % alignment) + data
        return len(self.data) - len(data), len(data)

    def deduplicate(self, data):
        digest = hashlib.md5(data).digest()
        self.pool[digest] = data
        return digest

    def put_header(self, records, payload=b""):
        store = pack_store(records)
        return self.put(bytes([len(store)]) + store + payload)

    def put_map(self, records, entries, width):
        """`entries` are (offset, size, position code); an offset of None is a reference."""
        rows, end = [], 0
        for offset, size, position in entries:
            code = 1 if offset is None else 0
            if offset is not None and size:
                code = (offset - end) * 2 if offset >= end else (end - offset) * 2 + 1
                end = offset + size
            rows.append(struct.pack("<QIQ", code, size, position)[:width])
        return self.put_header({6: len(rows), **records}, compress(planes(rows), 99 in records))

    def put_tree(self, words, block_size):
        """Returns the root's block number. Blocks that would hold nothing are left out."""
        per_block = block_size // 4 - 1
        depth, above = 1, len(words) // per_block
        while above:
            depth, above = depth + 1, above // per_block
        for _ in range(depth):
            groups, words = split(words, per_block), []
            for group in groups:
                if set(group) == {NO_BLOCK}:
                    words.append(NO_BLOCK)
                    continue
                body = b"".join(map(u32, group + [NO_BLOCK] * (per_block - len(group))))
                at, _ = self.put(body + u32(zlib.adler32(body)), block_size)
                words.append(at // block_size | 0x80000000)
        return words[0] & 0x7FFFFFFF

    def add(self, records, regions=None):
        """`regions` maps the id of a position record to (position, size)."""
        for record, (position, size) in (regions or {}).items():
            records = {**records, record: position, record + 1: size}
        self.items.append(records)

    def finish(self, trailer=None):
        stores = [pack_store(item) for item in self.items]
        position, size = self.put(b"".join(struct.pack("<H", len(s) + 2) + s for s in stores))
        store = pack_store({0: position, 1: size, **(trailer or {})})
        return bytes(self.data) + store + u32(len(store)) + u32(MAGIC)


def read_list(archive):
    size, magic = struct.unpack("<II", archive[-8:])
    assert magic == MAGIC
    trailer = unpack_store(archive[-8 - size:-8])
    data, items = region(archive, trailer, 0), []
    while data:
        size = number(data[:2])
        items.append(unpack_store(data[2:size]))
        data = data[size:]
    return items, trailer


def region(archive, records, record):
    position = number(records.get(record, b""))
    return archive[position:position + number(records.get(record + 1, b""))]


def read_partition(archive, item):
    """Handles sequential maps with 20-byte entries and without deduplication."""
    blob = region(archive, item, 0)
    header = unpack_store(blob[1:1 + blob[0]])
    sector, per_block, per_chunk, skip, count = (number(header.get(record, b""))
                                                 for record in (2, 3, 250, 5, 6))
    table = decompress(blob[1 + blob[0]:], 99 in header)
    assert len(table) == 20 * count
    # A partition copied sector by sector reads whole, whatever its file system's size.
    size = number(item[18] if 90 in item else item.get(19, item[18])) * sector
    out, block_size = bytearray(skip * sector + size), sector * per_block
    end = first = 0
    for row in range(count):
        code, stored, step = struct.unpack("<QIQ", table[row::count])
        offset = end - code // 2 if code & 1 else end + code // 2
        end, first = offset + stored, first + step
        data_start = offset + (per_chunk + 7) // 8
        used = [i for i in range(per_chunk) if number(archive[offset:data_start]) >> i & 1]
        blocks = split(decompress(archive[data_start:end], 99 in header), block_size)
        for i, block in zip(used, blocks, strict=True):
            out[(first + i) * block_size:(first + i + 1) * block_size] = block
        first += 1
    return out[skip * sector:skip * sector + size]


def main(command, path, *arguments):
    with open(path, "rb") as file:
        archive = file.read()
    items, trailer = read_list(archive)
    if command == "list":
        for records in items + [trailer]:
            print(" ".join(f"{record}={value.hex()}" for record, value in records.items()))
    else:
        with open(arguments[1], "wb") as file:
            file.write(read_partition(archive, items[int(arguments[0])]))


if __name__ == "__main__":
    main(*sys.argv[1:])
