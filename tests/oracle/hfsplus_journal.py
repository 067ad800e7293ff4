#!/usr/bin/python3
"""hfsplus_journal.py EARLIER LATER: puts into EARLIER's journal what turns it into LATER.

Both are states of one journaled volume with 512-byte sectors. The journal wraps inside a block,
overrides its own earlier blocks, holds a block without a target, and ends in a transaction that
fails its checksum and would destroy the volume header.
"""

import struct
import sys

SECTOR = 512
LIST_SIZE = 4096
NO_TARGET = (1 << 64) - 1


def checksum(data):
    total = 0
    for byte in data:
        total = ((total << 8) ^ (total + byte)) & 0xFFFFFFFF
    return total ^ 0xFFFFFFFF


def transaction(blocks, checked, damaged=False):
    used = LIST_SIZE + sum(len(data) for _, data in blocks)

    def header(own_checksum):
        return struct.pack("<HHIII16x", LIST_SIZE // 16 - 1, len(blocks) + 1, used, own_checksum, checked)

    entries = b"".join(struct.pack("<QII", sector, len(data), checksum(data) ^ damaged if checked else 0)
                       for sector, data in blocks)
    return (header(checksum(header(0))) + entries).ljust(LIST_SIZE, b"\0") + b"".join(d for _, d in blocks)


def changed_runs(earlier, later, journal):
    runs = []
    for offset in range(0, len(later), SECTOR):
        data = later[offset:offset + SECTOR]
        if offset in journal or data == earlier[offset:offset + SECTOR]:
            continue
        if runs and runs[-1][0] * SECTOR + len(runs[-1][1]) == offset and len(runs[-1][1]) < 7 * SECTOR:
            runs[-1][1] += data
        else:
            runs.append([offset // SECTOR, data])
    return runs


def main():
    with open(sys.argv[1], "rb") as first, open(sys.argv[2], "rb") as second:
        image, later = bytearray(first.read()), second.read()
    info = struct.unpack_from(">I", image, 1024 + 12)[0] * struct.unpack_from(">I", image, 1024 + 40)[0]
    offset, size = struct.unpack_from(">QQ", image, info + 36)
    image[info:info + 4] = struct.pack(">I", 1)
    runs = changed_runs(image, later, range(offset, offset + size))
    runs = sorted((run for run in runs if run[0] * SECTOR != info), key=lambda run: -len(run[1]))

    # First each run with its middle spoiled, then the middles.
    spoiled, middles = [], []
    for sector, data in runs:
        if len(data) > 2 * SECTOR:
            middles.append((sector + 1, data[SECTOR:-SECTOR]))
            data = data[:SECTOR] + b"\xEE" * (len(data) - 2 * SECTOR) + data[-SECTOR:]
        spoiled.append((sector, data))
    blocks = spoiled + [(NO_TARGET, b"\xEE" * 2 * SECTOR)] + middles
    stream = b"".join(transaction(blocks[i:i + 20], i // 20 % 2 == 0) for i in range(0, len(blocks), 20))
    stream += transaction([(2, bytes(SECTOR))], True, damaged=True) + transaction([(2, bytes(SECTOR))], False)

    before_wrap = LIST_SIZE + SECTOR
    image[offset + size - before_wrap:offset + size] = stream[:before_wrap]
    end = SECTOR + len(stream) - before_wrap
    image[offset + SECTOR:offset + end] = stream[before_wrap:]

    def header(own_checksum):
        return struct.pack("<IIQQQIII", 0x4A4E4C78, 0x12345678, size - before_wrap, end, size, LIST_SIZE,
                           own_checksum, SECTOR)

    image[offset:offset + 44] = header(checksum(header(0)))
    with open(sys.argv[1], "wb") as file:
        file.write(image)


if __name__ == "__main__":
    main()
