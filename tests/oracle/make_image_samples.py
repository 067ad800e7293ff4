#!/usr/bin/env python3
"""make_image_samples.py FOLDER: writes one small image for each stored form.

NAME.kov is the image, NAME.raw what its item 1 holds, NAME.pool the deduplicated data as
(16-byte identifier, u32 size, bytes) records.
"""
import pathlib
import random
import struct
import sys
import zlib

from kov_image import (CONTIGUOUS, FLAG, NO_BLOCK, Writer, bitmap, compress, pack_store,
                       plane_name, split, u32)

POINT = {96: 1_700_000_000, 160: bytes(range(16)), 211: FLAG}


class Volume:
    """Blocks of random kinds: unused (None), noise or repeats. Chunks 2 and 5 to 8 are empty."""

    def __init__(self, sector=512, per_block=2, per_chunk=10, skip=0, chunks=12):
        self.sector, self.per_block, self.per_chunk, self.skip = sector, per_block, per_chunk, skip
        self.random = random.Random(1)
        self.block_size = sector * per_block
        self.blocks = [None if i // per_chunk in (2, 5, 6, 7, 8) else self.make_block()
                       for i in range(chunks * per_chunk - 3)]

    def make_block(self):
        kind = self.random.randrange(8)
        if kind < 2:
            return None
        period = 256 if kind == 2 else 8
        return self.random.randbytes(period) * (self.block_size // period)

    def raw(self):
        data = b"".join(block or bytes(self.block_size) for block in self.blocks)
        return data[self.skip * self.sector:]

    def chunks(self, starts=None):
        """(first block, bitmap, data) of every chunk."""
        starts = starts or range(0, len(self.blocks), self.per_chunk)
        for start, end in zip(starts, [*starts[1:], len(self.blocks)]):
            blocks = self.blocks[start:end]
            used = bitmap(blocks + [None] * (self.per_chunk - len(blocks)))
            yield start, used, b"".join(filter(None, blocks))

    def geometry(self):
        return {2: self.sector, 3: self.per_block, 5: self.skip}

    def item(self):
        sectors = len(self.raw()) // self.sector
        return {9: FLAG, 2: self.sector, 18: sectors + 5, 19: sectors, 20: sectors}


def partition_image(writer, volume, regions, trailer=None):
    writer.add(POINT)
    writer.add(volume.item(), regions)
    return writer.finish(trailer), volume.raw(), writer.pool


def deduplicate_blocks(writer, data, choose):
    blocks = split(data, 4096)
    chosen = [choose() < 0.5 for _ in blocks]
    return bitmap(chosen) + b"".join(writer.deduplicate(block) if flag else block
                                     for block, flag in zip(blocks, chosen))


def put_sequential(writer, volume, records, starts=None):
    """Stores the chunks in random order, so that offsets step both ways."""
    chunks = [chunk for chunk in volume.chunks(starts) if chunk[2] or 4 in records]
    places, digests = {}, {}
    for start, used, data in volume.random.sample(chunks, len(chunks)):
        if 247 in records:
            digests[start] = writer.deduplicate(used + data)
        if not data:
            places[start] = (0, 0)
        elif 247 in records and start % 20:
            places[start] = (None, len(used + data))
        else:
            if 212 in records:
                data = deduplicate_blocks(writer, data, volume.random.random)
            places[start] = writer.put(used + compress(data, 99 in records))
    firsts = sorted(places)
    entries = [(*places[first], first - previous - 1)
               for previous, first in zip([-1] + firsts, firsts)]
    return {0: writer.put_map({**volume.geometry(), **records}, entries, 12 if 4 in records else 20),
            93: writer.put(b"".join(digest for _, digest in sorted(digests.items())))}


def sequential(volume, records, starts=None):
    writer = Writer()
    return partition_image(writer, volume, put_sequential(writer, volume, records, starts))


def tree(volume, roots=lambda root: {156: root}, **changes):
    """Every third chunk is contiguous, the others are block lists."""
    writer, words = Writer(), []
    block_size = volume.sector
    per_chunk = volume.per_chunk * volume.per_block + 2
    writer.put(b"\xAA" * block_size)
    for index, (_, used, data) in enumerate(volume.chunks()):
        stored, own = used + compress(data, "stored" in changes), []
        if data and index % 3 == 0:
            offset, size = writer.put(stored)
            own = [CONTIGUOUS, offset >> 32, offset & 0xFFFFFFFF, size]
        elif data:
            spare = -(len(stored) + 4) % block_size
            blocks = split(u32(spare) + stored + bytes(spare), block_size)
            own = [writer.put(block, block_size)[0] // block_size for block in blocks[::-1]][::-1]
        words += own + [NO_BLOCK] * (per_chunk - len(own))
    header = {**volume.geometry(), 155: FLAG, 4: volume.per_chunk, 20: per_chunk, 140: 1,
              6: len(words) // per_chunk, **roots(writer.put_tree(words, block_size))}
    if "stored" in changes:
        header[99] = FLAG
    regions = {0: writer.put_header({**header, **changes.get("header", {})})}
    if "metadata" in changes:
        regions[32771] = writer.put(changes["metadata"])
    item_volume = changes.get("item_volume", volume)
    return partition_image(writer, item_volume, regions, {3: changes.get("block_size", block_size)})


def longer(volume, blocks):
    """The same volume with a tail that its map knows nothing of."""
    volume.blocks += [None] * blocks
    return volume


def all_zero():
    volume = Volume()
    volume.blocks = [None] * len(volume.blocks)
    return volume


def forged(records, entries=((0, 9, 0),)):
    writer, volume = Writer(), Volume()
    writer.put(bytes(64))
    region = writer.put_map({**volume.geometry(), 250: 10, **records}, entries, 20)
    return partition_image(writer, volume, {0: region})


# 64 sectors copied sector by sector, holding file systems whose records state their sectors from
# their clusters: the type's flag, sectors per cluster, clusters, file-system sectors and the
# records that place the first cluster.
FILE_SYSTEMS = {
    "ntfs": ({13: FLAG, 102: FLAG}, 8, 7, 57),
    "fat16": ({14: FLAG, 22: 1, 27: 1, 28: 2, 29: 4}, 1, 56, 63),
    "fat32": ({15: FLAG, 22: 8, 27: 4, 28: 2}, 8, 5, 56),
    "refs": ({251: FLAG}, 8, 7, 56),
    # A FAT whose check failed, a FAT12 and an ext4 of 1 KiB blocks, which no processor reads,
    # each filling the 64 sectors.
    "fat32_failed": ({15: FLAG, 22: 8, 27: 4, 28: 2, 119: 6}, 8, 5, 56),
    "fat12": ({14: FLAG, 23: FLAG, 22: 1, 27: 1, 28: 2, 29: 4}, 1, 57, 64),
    "ext4": ({224: FLAG, 119: 0x10}, 2, 32, 64),
}


def sector_by_sector(file_system, left_out, beyond=0, blocks=8):
    """Without the records in `left_out`, as older writers stored it, in `blocks` blocks of 8
    sectors, 4 a chunk, block 5 holding nothing. It reads whole. A partition `beyond` sectors
    longer has a last block that is not stored, and reads zeros there; one that many sectors
    shorter, in a point that counts no sectors as older writers left it, reads what it states of
    the last block."""
    records, per_cluster, clusters, sectors = FILE_SYSTEMS[file_system]
    writer, volume = Writer(), Volume(per_block=8, per_chunk=4, chunks=2)
    volume.blocks = [volume.make_block() for _ in range(blocks)]
    stored = blocks * 8
    item = {**records, 2: 512, 18: stored + beyond, 19: sectors, 3: per_cluster, 20: clusters,
            90: FLAG}
    for record in left_out:
        del item[record]
    writer.add({**POINT, 32768: stored * 512} if beyond >= 0 else POINT)
    writer.add(item, put_sequential(writer, volume, {250: 4}))
    raw = volume.raw() + bytes(max(beyond, 0) * 512)
    return writer.finish(), raw[:(stored + beyond) * 512], {}


def tree_beyond(blocks, **changes):
    """Nine chunks of ten blocks, the last four empty; the record states `blocks` blocks."""
    stated = Volume(chunks=9)
    stated.blocks = stated.blocks[:blocks]
    return tree(Volume(chunks=9), item_volume=stated, **changes)


def put_disk_map(writer, groups, records):
    """Every sector is filled with the low byte of its number."""
    entries = []
    for sectors in groups:
        data = b"".join(u32(n & 0xFFFFFFFF) + bytes([n & 0xFF]) * 512 for n in sectors)
        entries.append((*writer.put(compress(data, 99 in records)), sectors[0]))
    return writer.put_map({2: 512, 4: 4, **records}, entries, 20 if 199 in records else 16)


def boot_entries():
    data = "Système".encode() + b"\0\\boot\0" + struct.pack("<H", 3) + b"\1\2\3" + b"\0\0\0\0"
    return data + u32(zlib.adler32(data))


def catalogue():
    """Two points with every kind of item. Item 1 is an extra file."""
    writer, volume = Writer(), Volume()
    content = volume.raw()[:2500]
    chunks = [(*writer.put(compress(piece)), 0) for piece in split(content, 1000)]
    extra = writer.put_map({4: 1000}, chunks, 12)
    groups = [[1, 2, 5, 6], [7, 9], [20]]
    disk = {72: FLAG, 18: 1 << 33, 74: 63, 75: 254, 2: 512, 7: 7}
    writer.add({**POINT, 136: 121, 97: bytes.fromhex("b6b9c2c3c4"), 32777: b"\7" * 16, 32769: 11,
                32775: 12, 32768: 13}, {214: writer.put(compress(b"<meta/>" * 500))})
    writer.add({233: FLAG, 234: plane_name("été.txt"), 18: len(content)}, {0: extra})
    writer.add({233: FLAG, 234: plane_name("empty")})
    writer.add({**disk, 32790: FLAG}, {0: put_disk_map(writer, groups, {})})
    writer.add({**disk, 32791: b"\5" * 16},
               {0: put_disk_map(writer, groups + [[2**32 - 1], [2**32]], {199: FLAG, 99: FLAG})})
    writer.add({105: FLAG, 161: b"\x09\x02", 166: FLAG, 169: plane_name("Dg0"), 74: 63})
    writer.add({96: 1_700_000_100, 160: b"\xAB" * 16, 211: len(writer.data), 158: FLAG, 99: FLAG},
               {214: writer.put(compress(b"plain", stored=True))})
    writer.add({**volume.item(), 90: FLAG, 61: FLAG, 198: b"\xFF" * 3},
               {**put_sequential(writer, volume, {250: 10}), 204: writer.put(b"\x05\x80"),
                32771: writer.put(b"\x03"), 32783: writer.put(boot_entries()),
                32781: writer.put(pack_store({32776: 1, 32787: b"tracked"}))})
    name = bytes.fromhex("92d0714fe3bbc5c020fb4cd43f8b") + b"\0" + pack_store({32769: 21, 32768: 23})
    return writer.finish({97: name, 32775: 22}), content, {}


def old_map_of_ntfs():
    """An NTFS in an old map, one entry for every chunk, whose chunks begin 7 sectors in, where
    newer maps begin those of a file system stored by its analysis at its first cluster."""
    writer, volume = Writer(), Volume(skip=7)
    regions = put_sequential(writer, volume, {4: 10})
    item = {**volume.item(), 13: FLAG, 102: FLAG}
    del item[9]
    writer.add(POINT)
    writer.add(item, regions)
    return writer.finish(), volume.raw(), writer.pool


def disk_beyond():
    """A hard disk of 8 sectors with two of its stored sectors beyond them."""
    writer = Writer()
    writer.add(POINT)
    writer.add({72: FLAG, 18: 8, 74: 63, 75: 254, 2: 512, 7: 4},
               {0: put_disk_map(writer, [[1, 2], [20, 21]], {199: FLAG})})
    return writer.finish(), b"", {}


def oldest():
    """A partition before any point, and points without identifier, kind or size."""
    writer, volume = Writer(), Volume()
    writer.add({105: FLAG})
    writer.add(volume.item(), put_sequential(writer, volume, {4: 10}))
    writer.add({96: 1000, 136: 1, 211: 100})
    writer.add({96: 2000, 136: 8, 211: 350})
    return writer.finish({203: "Old".encode("utf-16-le"), 89: b"\1" * 20, 18: 5, 157: 9}), b"", {}


SAMPLES = {
    "sequential": lambda: sequential(Volume(), {250: 10, 246: FLAG}),
    "stored": lambda: sequential(Volume(chunks=4), {250: 10, 99: FLAG}),
    "shifted": lambda: sequential(Volume(per_block=4, skip=7), {244: 10, 7: 1, 32790: FLAG}),
    "narrow": lambda: sequential(Volume(), {4: 10}),
    "variable": lambda: sequential(Volume(chunks=4), {250: 10, 32799: FLAG},
                                   [0, 3, 4, 14, 21, 30, 36]),
    "large_sectors": lambda: sequential(Volume(sector=4096, per_block=1), {250: 10}),
    "all_zero": lambda: sequential(all_zero(), {250: 10}),
    "dedup_blocks": lambda: sequential(Volume(per_block=16, chunks=5), {250: 10, 212: FLAG}),
    "dedup_chunks": lambda: sequential(Volume(), {250: 10, 247: FLAG}),
    "tree": lambda: tree(Volume(skip=1)),
    "tree_stored": lambda: tree(Volume(chunks=4), stored=True),
    "tree_deep": lambda: tree(Volume(sector=32, per_block=8, chunks=30)),
    "tree_one_full_block": lambda: tree(Volume(sector=256, per_block=1, per_chunk=19, chunks=3)),
    "tree_short_map": lambda: tree(Volume(chunks=4), item_volume=longer(Volume(chunks=4), 200)),
    "tree_second_root": lambda: tree(Volume(), lambda root: {156: root - 1, 210: root}),
    "tree_bad_second_root": lambda: tree(Volume(), lambda root: {156: root, 210: FLAG}),
    # One bit for each chunk number: chunks 1, 3, 4 and 11 hold metadata.
    "tree_metadata": lambda: tree(Volume(), metadata=b"\x1A\x08"),
    **{f"sector_by_sector_{name}{''.join(f'_no_{record}' for record in left_out)}":
       (lambda name=name, left_out=left_out: sector_by_sector(name, left_out))
       for name in FILE_SYSTEMS for left_out in ((), (19,), (3,), (19, 3))},
    # A partition 3 sectors longer than 8 whole blocks, which a volume may prefer whatever the
    # record's clusters: its writer stored the blocks only. The same 1 or 7 sectors longer.
    **{f"sector_by_sector_{name}_short_block":
       (lambda name=name: sector_by_sector(name, (), 3)) for name in FILE_SYSTEMS},
    "sector_by_sector_fat16_no_3_short_block": lambda: sector_by_sector("fat16", (3,), 3),
    **{f"sector_by_sector_{name}_beyond_{beyond}":
       (lambda name=name, beyond=beyond: sector_by_sector(name, (), beyond))
       for name in ("fat12", "fat16", "ext4") for beyond in (1, 7)},
    "sector_by_sector_refs_short_size": lambda: sector_by_sector("refs", (), -3),
    # 7 whole blocks and 3 sectors: the last chunk holds the blocks 4 to 6, and its span the
    # partial block too, which it does not store.
    **{f"sector_by_sector_{name}_short_block_in_chunk":
       (lambda name=name: sector_by_sector(name, (), 3, 7)) for name in ("refs", "fat32_failed")},
    "tree_empty_tail": lambda: tree_beyond(50),
    "disk_beyond": disk_beyond,
    "catalogue": catalogue,
    "oldest": oldest,
    "old_map_of_ntfs": old_map_of_ntfs,
    "bad_sector_size": lambda: forged({2: 0}),
    "bad_block_size": lambda: forged({3: 0}),
    "bad_chunk_size": lambda: forged({250: FLAG}),
    "bad_huge_chunk": lambda: forged({2: 1 << 31, 3: 1 << 31, 250: 4}),
    "bad_entry_count": lambda: forged({6: (1 << 62) + 1}),
    "bad_position": lambda: forged({}, [(0, 9, 1 << 63)]),
    "bad_chunk_end": lambda: forged({}, [(0, 1 << 20, 0)]),
    "bad_empty_chunk": lambda: forged({}, [(0, 0, 0)]),
    "bad_dedup_block": lambda: forged({212: FLAG}),
    "bad_tree_block_size": lambda: tree(Volume(), block_size=8, header={2: 8}),
    "bad_tree_other_block_size": lambda: tree(Volume(), header={140: 2}),
    "bad_tree_words": lambda: tree(Volume(), header={20: 0}),
    "bad_tree_root": lambda: tree(Volume(), lambda root: {156: FLAG}),
    # Its one chunk is shorter than the bitmap that should begin it.
    "short_chunk": lambda: forged({}, [(0, 1, 0)]),
    "bad_tree_no_root": lambda: tree(Volume(), lambda root: {7: 1}, header={20: 0, 140: 0}),
    # Chunk 4, which holds data, begins beyond the 35 blocks that the record states.
    "bad_tree_data_beyond": lambda: tree_beyond(35),
    # Eleven blocks a chunk, one more than its words hold once they do not compress: the chunks
    # with data still lie within the 50 blocks that the record states.
    "bad_tree_chunk_blocks": lambda: tree_beyond(50, header={4: 11}),
}


def main(folder):
    for name, make in SAMPLES.items():
        image, raw, pool = make()
        path = pathlib.Path(folder, name)
        path.with_suffix(".kov").write_bytes(image)
        path.with_suffix(".raw").write_bytes(raw)
        path.with_suffix(".pool").write_bytes(
            b"".join(digest + u32(len(data)) + data for digest, data in pool.items()))


if __name__ == "__main__":
    main(*sys.argv[1:])
