#!/usr/bin/env python3
"""Reads and writes Kov archive files from the format's tables alone, as a check on the library.

  archive.py read-set OUT VOLUME...        joins a volume set, given in order, into OUT
  archive.py write-set MAGIC IN VOLUME...  cuts IN into a volume set; MAGIC is hexadecimal
  archive.py read-container OUT VOLUME...  extracts a container and audits its block accounting
"""

import struct
import sys
import zlib
from pathlib import Path

TAPE_MAGIC = 0xA2B924CE
BACKUP_FOOTER_MAGIC = 0x179631B4
TAPE_HEADER = struct.Struct("<IHHQIIII")
ENTRY = struct.Struct("<IQ")


def require(condition, message):
    if not condition:
        sys.exit(message)


def parse_header(data):
    """Returns flags, archive id, volume id, volume number and data offset."""
    magic, size, flags, archive, volume, number, checksum, offset = TAPE_HEADER.unpack_from(data)
    require(magic == TAPE_MAGIC, "bad magic")
    require(zlib.adler32(data[:24] + bytes(4) + data[28:size]) == checksum, "bad header checksum")
    return flags, archive, volume, number, offset


def read_set(volumes):
    last = volumes[-1]
    require(last[-32:][::-1] == last[:32], "the footer does not mirror the header")
    table = last[-32 - ENTRY.size * len(volumes) : -32]
    stream = b""
    for index, (data, (volume, size)) in enumerate(zip(volumes, ENTRY.iter_unpack(table))):
        require(parse_header(data) == (0, parse_header(last)[1], volume, index + 1, 32), "bad ids")
        require(32 + size <= len(data), "a volume is shorter than its entry")
        stream += data[32 : 32 + size]
    require(not any(last[32 + size : -32 - len(table)]), "the padding is not zero")
    return stream


def write_set(magic, stream, count):
    step = -(-len(stream) // count)
    pieces = [stream[i * step : (i + 1) * step] for i in range(count)]
    if magic != TAPE_MAGIC:
        volumes = [struct.pack("<III", magic, 0x55667788, i + 1) + p for i, p in enumerate(pieces)]
        volumes[-1] += struct.pack(f"<{count}QI", *map(len, pieces), BACKUP_FOOTER_MAGIC)
        return volumes
    volumes = []
    for i, piece in enumerate(pieces):
        fields = [magic, 32, 0, 0x1122334455667788, 100 + i, i + 1, 0, 40]
        fields[6] = zlib.adler32(TAPE_HEADER.pack(*fields))
        header = TAPE_HEADER.pack(*fields)
        volumes.append(header + b"-filler-" + piece)
    table = b"".join(ENTRY.pack(100 + i, len(piece)) for i, piece in enumerate(pieces))
    volumes[-1] += table + header[::-1]
    return volumes


def decode_runs(node):
    bits, left = int.from_bytes(node, "little"), 8 * len(node)

    def take(width):
        nonlocal bits, left
        field = bits & ((1 << width) - 1)
        bits >>= width
        left -= width
        return field

    first_width, gap_width, signed, delta_width, length_width = map(take, (6, 6, 1, 6, 6))
    if first_width == 0:
        return []
    runs = [(take(first_width), take(first_width), take(length_width) + 1)]
    while delta_width and left >= gap_width + delta_width + length_width:
        gap, delta, length = take(gap_width), take(delta_width), take(length_width) + 1
        if delta == 0:
            break
        key, value, previous_length = runs[-1]
        if signed and delta >> (delta_width - 1):
            value += delta - (1 << delta_width) - (length - 1)
        else:
            value += previous_length - 1 + delta
        runs.append((key + previous_length + gap, value, length))
    return runs


def read_container(volumes):
    _, archive, _, _, block_size = parse_header(volumes[0])
    (per_volume,) = struct.unpack_from("<I", volumes[0], 32)
    for index, data in enumerate(volumes):
        flags, its_archive, _, number, _ = parse_header(data)
        require((flags, its_archive, number) == (1, archive, index + 1), "bad ids")

    def block(number):
        index = (number - 1) // (per_volume - 1) if per_volume else 0
        start = (number - index * (per_volume - 1)) * block_size
        data = volumes[index][start : start + block_size]
        require(len(data) == block_size, f"block {number} is missing")
        return data

    def generation(copy):
        checksum, number = struct.unpack_from("<II", copy)
        return number if checksum == zlib.adler32(copy[4:]) else 0

    metadata = max(block(1), block(2), key=generation)
    require(generation(metadata), "no valid metadata")
    header_size, root_size, _, size = struct.unpack_from("<IIQQ", metadata, 16)
    referenced = []

    def leaves(level, node):
        runs = decode_runs(node)
        if level == 0:
            return runs
        referenced.extend(child for _, child, _ in runs)
        return [run for _, child, _ in runs for run in leaves(level - 1, block(child))]

    def tree(number):
        area = metadata[header_size + number * root_size :][:root_size]
        return leaves(area[0], area[1:])

    stream = bytearray(size + block_size)
    for key, value, length in tree(0):
        require((key + length - 1) * block_size < size, "a block is mapped beyond the end")
        for i in range(length):
            stream[(key + i) * block_size : (key + i + 1) * block_size] = block(value + i)
            referenced.append(value + i)
    used = [key + i for key, value, length in tree(1) if key == value for i in range(length)]
    require(len(set(referenced)) == len(referenced), "a block is used twice")
    require(sorted(referenced) == used, "the used-space map differs from the blocks in use")
    return stream[:size]


def main(command, *arguments):
    if command == "write-set":
        magic, source, *names = arguments
        volumes = write_set(int(magic, 16), Path(source).read_bytes(), len(names))
        for name, data in zip(names, volumes):
            Path(name).write_bytes(data)
    else:
        target, *names = arguments
        read = {"read-set": read_set, "read-container": read_container}[command]
        Path(target).write_bytes(read([Path(name).read_bytes() for name in names]))


if __name__ == "__main__":
    main(*sys.argv[1:])
