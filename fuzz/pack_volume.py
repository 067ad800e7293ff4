#!/usr/bin/env python3
"""Packs a volume image into the input of the file-system fuzz targets.

The packed form, which tests/support/filesys/fuzz_volume.cpp unpacks, is the sector count (le32)
and the sector size as a shift from 512 bytes (one byte), then each 64-byte piece of the image that
is not all zeros, after its index (le32).
Usage: fuzz/pack_volume.py IMAGE PACKED [SECTOR_SHIFT]
"""
import struct
import sys


def main():
    image, packed = sys.argv[1], sys.argv[2]
    shift = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    piece, zeros = 64, bytes(64)
    with open(image, 'rb') as source:
        data = source.read()
    out = bytearray(struct.pack('<IB', len(data) // (512 << shift), shift))
    for offset in range(0, len(data), piece):
        bytes_ = data[offset:offset + piece].ljust(piece, b'\0')
        if bytes_ != zeros:
            out += struct.pack('<I', offset // piece) + bytes_
    with open(packed, 'wb') as target:
        target.write(out)


if __name__ == '__main__':
    main()
