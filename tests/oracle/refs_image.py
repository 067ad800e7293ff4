#!/usr/bin/python3
"""Makes a sparse ReFS image with a seeded tree, and a manifest of what a reader should see.

Written from the stored layouts alone; shares nothing with the driver, not even its checksums.

    refs_image.py IMAGE MANIFEST [--version 3] [--cluster 4096] [--sector 512] [--mib 512]
                  [--seed 1] [--upcase FILE] [--windows11]

With --windows11, version 3 takes the form of version 3.14 as Windows 11 formats it: bare
references of 48 bytes in superblocks and checkpoints, where older volumes pad them to 104, and the
container table in the second band, each row's key inside its value.

The manifest has one line per entry, fields separated by tabs:
    path  other-case-path  kind  size  allocated  creation  modification  change  access
    attributes  inode-id  sha256  link-target
Times are milliseconds since 1970; "-" stands for no value. The first two lines are
"label<TAB>text" and "bytes<TAB>the volume's size".
"""

import argparse
import hashlib
import random
import struct

MIB = 1 << 20
BAND = 64 * MIB
FILETIME_1970 = 116444736000000000

CRC32C = 0x08010000
CRC64 = 0x08020000
NO_DATA_CHECKSUM, DATA_CRC32C, DATA_CRC64 = 0x50, 0xD0, 0x150

OBJECT_TABLE, MEDIUM_ALLOCATOR, UPCASE, CONTAINER_TABLE = 0x2, 0x21, 0x7, 0xB
VOLUME_INFORMATION, ROOT_DIRECTORY = 0x500, 0x600
LABEL_ROW = 0x510

SYMLINK_TAG, MOUNT_POINT_TAG = 0xA000000C, 0xA0000003
REPARSE_POINT, DIRECTORY_FLAG = 0x400, 0x10000000


# ---- Checksums, bit by bit from their definitions ----

CRC32C_POLYNOMIAL = 0x82F63B78  # Reflected.
CRC64_POLYNOMIAL = 0x9A6C9329AC4BC9B5  # 0xAD93D23594C93659, reflected.


def shift_bits(crc, polynomial):
    """Eight steps of a reflected CRC register."""
    for _ in range(8):
        crc = (crc >> 1) ^ (polynomial if crc & 1 else 0)
    return crc


def bitwise_crc(data, polynomial, ones):
    crc = ones
    for byte in data:
        crc = shift_bits(crc ^ byte, polynomial)
    return crc ^ ones


# The same registers a byte at a time: entry b is eight steps from b.
CRC32C_STEPS = [shift_bits(b, CRC32C_POLYNOMIAL) for b in range(256)]
CRC64_STEPS = [shift_bits(b, CRC64_POLYNOMIAL) for b in range(256)]


def bytewise_crc(data, steps, ones):
    crc = ones
    for byte in data:
        crc = steps[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ ones


def crc32c(data):
    return bytewise_crc(data, CRC32C_STEPS, 0xFFFFFFFF)


def crc64(data):
    """CRC-64/NVME: reflected, all ones in and out."""
    return bytewise_crc(data, CRC64_STEPS, 0xFFFFFFFFFFFFFFFF)


def page_checksum(kind, data):
    return crc32c(data) if kind == CRC32C else crc64(data)


def boot_checksum(sector, length):
    value = 0
    for byte in sector[0x03:0x16] + sector[0x18:length]:
        value = (((value >> 1) | (value << 15)) + byte) & 0xFFFF
    return value


def self_test():
    """The published check values, and the byte-wise forms against the bit-wise ones."""
    assert crc32c(b"123456789") == 0xE3069283
    assert crc32c(bytes(32)) == 0x8A9136AA
    assert crc64(b"123456789") == 0xAE8B14860A799888
    assert crc64(bytes(4096)) == 0x6482D367EB22B64E
    assert crc64(b"\xff" * 4096) == 0xC0DDBA7302ECA3AC
    sample = bytes(range(256)) * 3
    assert crc32c(sample) == bitwise_crc(sample, CRC32C_POLYNOMIAL, 0xFFFFFFFF)
    assert crc64(sample) == bitwise_crc(sample, CRC64_POLYNOMIAL, 0xFFFFFFFFFFFFFFFF)


# ---- Stored forms ----

def pad8(data):
    return data + bytes(-len(data) % 8)


def utf16(text):
    return text.encode("utf-16-le")


def units(text):
    return list(struct.unpack("<%dH" % len(text), utf16(text))) if text else []


def filetime(ms, extra=0):
    return ms * 10000 + FILETIME_1970 + extra


def reference(clusters, kind, checksum):
    """A page reference: four virtual cluster numbers, the checksum kind, length and value."""
    return struct.pack("<4QIIQ", *(clusters + [0] * (4 - len(clusters))), kind,
                       4 if kind == CRC32C else 8, checksum)


def row(key, value, flags=0, key_in_value=False):
    """A row: size, key offset and length, flags, value offset and length, then key and value."""
    if key_in_value:
        body = value
        key_offset = value_offset = 16
    else:
        body = pad8(key) + value
        key_offset, value_offset = 16, 16 + len(pad8(key))
    data = pad8(bytes(16) + body)
    return struct.pack("<IHHHHI", len(data), key_offset, len(key), flags, value_offset,
                       len(value)) + data[16:]


def node(entries, information=b""):
    """A node body: the offset of the index header, `information`, the header, entries, index."""
    head = pad8(bytes(4) + information)
    data_start = 40
    data = bytearray()
    offsets = []
    for entry in entries:
        offsets.append(data_start + len(data))
        data += entry
    data_end = data_start + len(data)
    index = b"".join(struct.pack("<HH", offset, 0) for offset in offsets)
    header = struct.pack("<II8xII8xI", data_start, data_end, data_end, len(entries),
                         data_end + len(index))
    assert data_end + len(index) < 0x10000
    body = bytearray(head + header.ljust(data_start, b"\0") + data + index)
    struct.pack_into("<I", body, 0, len(head))
    return bytes(body)


def extent_entry(first_virtual, kind, file_cluster, count, checksums):
    packed = {DATA_CRC32C: "<I", DATA_CRC64: "<Q"}.get(kind)
    tail = b"".join(struct.pack(packed, value) for value in checksums) if packed else b""
    return struct.pack("<QHHQI", first_virtual, kind, 24 + len(tail), file_cluster, count) + tail


def attribute_key(number, kind):
    return struct.pack("<QIH", number, kind, 0)


def entry_key(kind, name):
    return struct.pack("<HH", 0x30, kind) + utf16(name)


def reparse_value(tag, substitute, relative=False):
    path = utf16(substitute) + utf16("print")
    if tag == SYMLINK_TAG:
        names = struct.pack("<HHHHI", 0, len(utf16(substitute)), len(utf16(substitute)), 10,
                            1 if relative else 0)
    else:
        names = struct.pack("<HHHH", 0, len(utf16(substitute)), len(utf16(substitute)), 10)
    data = struct.pack("<IHH", tag, len(names) + len(path), 0) + names + path
    return struct.pack("<III", 0, len(data), 16) + bytes(4) + data


def windows_target(substitute, relative):
    """What a reader answers for a stored substitute name."""
    if relative:
        return substitute
    target = substitute[4:]

    def is_drive(part):
        return len(part) == 2 and part[1] == ":" and part[0].isascii() and part[0].isalpha()

    if is_drive(target):
        target += "\\"
    return target if is_drive(target.split("\\")[0]) else "\\\\?\\" + target


def inode_id(directory, file):
    if directory == 0:
        return file if file < 1 << 60 else 0
    width = next((w for w in range(4, 61, 4) if directory < 1 << w), None)
    if width is None or file >= 1 << (60 - width):
        return 0
    return file << width | (width // 4) << 60 | directory


def group_rows(rows, make_node, room, max_rows=None):
    """Splits the rows (key, stored row) into runs of nodes that fit in `room` bytes."""
    groups, current = [], []
    for key, stored in rows:
        trial = current + [(key, stored)]
        fits = len(make_node([s for _, s in trial])) <= room
        if current and (not fits or (max_rows and len(current) >= max_rows)):
            groups.append(current)
            current = [(key, stored)]
        else:
            current = trial
    groups.append(current)
    return groups


# ---- The volume ----

class Volume:
    """Clusters are allocated physically; virtual band 2k is container k, which the container
    table maps to a physical band in shuffled order. Bands 0 and 1 are also container 0, which
    is addressed physically; the container table's own pages lie in band `table_band` of it."""

    def __init__(self, path, sector, cluster, mib, rng, checksum_kind=CRC64, windows11=False):
        assert cluster in (4096, 65536) and mib >= 512 and mib % 64 == 0
        self.file = open(path, "wb")
        self.file.truncate(mib * MIB)
        self.sector, self.cluster = sector, cluster
        self.clusters = mib * MIB // cluster
        self.per_band = BAND // cluster
        self.bands = self.clusters // self.per_band
        self.rng = rng
        self.kind = checksum_kind
        self.windows11 = windows11
        self.slot = 0x30 if windows11 else 0x68
        self.table_band = 1 if windows11 else 0
        self.page_clusters = max(1, 16384 // cluster)
        self.unit = min(cluster, 16384)
        physical = list(range(self.bands))
        rng.shuffle(physical)
        self.container_band = {k: physical[k - 2] for k in range(2, self.bands + 2)}
        self.band_container = {band: k for k, band in self.container_band.items()}
        self.used = bytearray(self.clusters)
        self.cursor = [0] * self.bands
        self.cursor[0] = 256
        self.checkpoints = [8, self.clusters - 100]
        for reserved in [0, self.clusters - 3, self.clusters - 2, self.clusters - 1]:
            self.used[reserved] = 1
        for reserved in self.checkpoints:
            self.used[reserved] = 1

    def virtual(self, physical, identity=False):
        band, offset = divmod(physical, self.per_band)
        if identity:
            assert band < 2
            return physical
        return 2 * self.band_container[band] * self.per_band + offset

    def allocate(self, count, band=None, gap=0):
        """`count` free physical clusters in a row, within one band."""
        assert count <= self.per_band
        for _ in range(10000):
            chosen = self.rng.randrange(self.bands) if band is None else band
            first = self.cursor[chosen] + gap
            if first + count <= self.per_band:
                start = chosen * self.per_band + first
                if not any(self.used[start:start + count]):
                    self.used[start:start + count] = b"\1" * count
                    self.cursor[chosen] = first + count
                    return start
                self.cursor[chosen] = first + 1
        raise RuntimeError("the volume is full")

    def write(self, physical, data):
        self.file.seek(physical * self.cluster)
        self.file.write(data)

    def write_page(self, tree, body, scattered=False, kind=None, clusters=None, physical=False,
                   count=None):
        """Writes a tree page and answers its reference."""
        kind = kind or self.kind
        count = count or self.page_clusters
        if clusters is None:
            if scattered:
                clusters = [self.allocate(1, gap=1 + i % 2) for i in range(count)]
            else:
                first = self.allocate(count, band=self.table_band if physical else None)
                clusters = list(range(first, first + count))
        virtual = [self.virtual(p, identity=physical) for p in clusters]
        page = bytearray(count * self.cluster)
        header = b"MSB+" + bytes(28) + struct.pack("<4Q", *(virtual + [0] * (4 - count)))
        page[0:0x50] = header + struct.pack("<QQ", 0, tree)
        assert 0x50 + len(body) <= len(page)
        page[0x50:0x50 + len(body)] = body
        for i, physical in enumerate(clusters):
            self.write(physical, page[i * self.cluster:(i + 1) * self.cluster])
        return reference(virtual, kind, page_checksum(kind, page))

    def page_room(self, count=None):
        return (count or self.page_clusters) * self.cluster - 0x50

    def tree(self, tree, rows, max_rows=None, embed_information=None, scattered=(), kind=None,
             empty_last_key=False, physical=False):
        """Writes the rows (key, stored row) in order as a B+ tree. Answers the root's reference,
        or, with `embed_information`, the root node itself, to be kept in a row."""
        level = rows
        made = 0
        while True:
            groups = group_rows(level, node, min(self.page_room(), 60000), max_rows)
            if len(groups) == 1:
                body = node([s for _, s in groups[0]], embed_information or b"")
                if embed_information is not None:
                    return body
                return self.write_page(tree, body, kind=kind, physical=physical)
            branch = []
            for i, group in enumerate(groups):
                spread = made in scattered
                ref = self.write_page(tree, node([s for _, s in group]), kind=kind,
                                      physical=physical,
                                      scattered=spread,
                                      count=max(2, self.page_clusters) if spread else None)
                made += 1
                key = b"" if empty_last_key and i == len(groups) - 1 else group[-1][0]
                branch.append((key, row(key, ref, flags=2)))
            level = branch


# ---- The seeded tree ----

class Entry:
    def __init__(self, name, kind):
        self.name, self.kind = name, kind
        self.children = []
        self.content = b""
        self.size = 0
        self.valid = None
        self.checksum = NO_DATA_CHECKSUM
        self.extent_clusters = None
        self.extents_per_leaf = None
        self.target = None
        self.relative = False
        self.tag = 0
        self.id = 0
        self.attributes = 0x20
        self.times = []
        self.allocated = 0
        self.directory_part = 0


def seeded_tree(rng, cluster):
    def file(name, length, **settings):
        entry = Entry(name, "F")
        entry.content = rng.randbytes(length)
        entry.size = length
        for key, value in settings.items():
            setattr(entry, key, value)
        return entry

    def directory(name, children, tag=0, target=None):
        entry = Entry(name, "D" if not tag else ("DL" if tag == SYMLINK_TAG else "J"))
        entry.children, entry.tag, entry.target = children, tag, target
        return entry

    def link(name, target, relative):
        entry = Entry(name, "L")
        entry.target, entry.relative, entry.tag = target, relative, SYMLINK_TAG
        return entry

    c = cluster
    root = directory("", [
        file("Readme.txt", 10000),
        file("crc32c.bin", 5 * c + 1234, checksum=DATA_CRC32C, extent_clusters=2),
        file("crc64.bin", 3 * c + 77, checksum=DATA_CRC64),
        file("short-valid.dat", 9 * c + 500, valid=2 * c + 300, checksum=DATA_CRC64),
        file("branching.bin", 24 * c - 5, checksum="mixed", extent_clusters=1,
             extents_per_leaf=3),
        file("empty", 0),
        file("\u00c9t\u00e9 \u00e0 l'\u00e9cole.txt", 3000, checksum=DATA_CRC32C),
        file("\u03a9\u03bc\u03ad\u03b3\u03b1.txt", 2000),
        file("\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430", 100),
        file("hidden.sys", 10, attributes=0x22),
        link("link-relative", "..\\Readme.txt", True),
        link("link-absolute", "\\??\\C:\\Windows\\notepad.exe", False),
        link("link-drive", "\\??\\D:", False),
        directory("level1", [
            file("one.txt", 700),
            directory("level2", [
                directory("Level3", [file("deep.txt", 5000, checksum=DATA_CRC32C)]),
            ]),
        ]),
        directory("mount", [], MOUNT_POINT_TAG,
                  "\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\"),
        directory("dir-link", [], SYMLINK_TAG, "\\??\\E:\\data"),
    ])
    root.children += [file("file-%03d" % i, rng.randrange(1, 3000)) for i in range(60)]
    return root


def extent_tree(v, table, entries, spans, leaf, information, make_node):
    """The root of a file's extents: one node, or a branch over leaves of `leaf` entries each,
    keyed by the first file cluster and the count that each leaf covers."""
    if not leaf or len(entries) <= leaf:
        return make_node(entries, information)
    branch = []
    for start in range(0, len(entries), leaf):
        group = slice(start, start + leaf)
        page = v.write_page(table, make_node(entries[group]))
        first, last = spans[group][0], spans[group][-1]
        key = struct.pack("<QQ", first[0], last[0] + last[1] - first[0])
        branch.append(row(key, page, flags=2))
    return make_node(branch, information)


class Builder:
    def __init__(self, volume, upcase, rng):
        self.volume, self.upcase, self.rng = volume, upcase, rng
        self.objects = {}
        self.next_id = 0x701
        self.lines = []
        lower = {}
        for unit, upper in enumerate(upcase):
            if upper != unit:
                lower.setdefault(upper, unit)
        self.other = [upcase[u] if upcase[u] != u else lower.get(u, u) for u in range(0x10000)]
        # Only a form that the table takes to the same capital will do.
        self.other = [o if upcase[o] == upcase[u] else u for u, o in enumerate(self.other)]

    def other_case(self, name):
        return struct.pack("<%dH" % len(name), *(self.other[u] for u in units(name))).decode(
            "utf-16-le")

    def sort_key(self, name):
        return [self.upcase[u] for u in units(name)]

    def times(self):
        base = self.rng.randrange(946684800000, 1900000000000)
        return [base + 1000 * i for i in range(4)]

    def extents(self, entry, table):
        """Writes the data and answers the embedded root of the extent tree."""
        v = self.volume
        valid = entry.size if entry.valid is None else entry.valid
        stored = -(-valid // v.cluster)
        per_extent = entry.extent_clusters or max(1, stored)
        kinds = [NO_DATA_CHECKSUM, DATA_CRC32C, DATA_CRC64]
        entries, spans = [], []
        for index, first_file in enumerate(range(0, stored, per_extent)):
            count = min(per_extent, stored - first_file)
            data = entry.content[first_file * v.cluster:(first_file + count) * v.cluster]
            data = data[:max(0, valid - first_file * v.cluster)].ljust(count * v.cluster, b"\0")
            physical = v.allocate(count, gap=self.rng.randrange(3))
            v.write(physical, data)
            kind = kinds[index % 3] if entry.checksum == "mixed" else entry.checksum
            read_units = [data[i:i + v.unit] for i in range(0, len(data), v.unit)]
            sums = [] if kind == NO_DATA_CHECKSUM else [
                crc32c(u) if kind == DATA_CRC32C else crc64(u) for u in read_units]
            entries.append(extent_entry(v.virtual(physical), kind, first_file, count, sums))
            spans.append((first_file, count))
        entry.allocated = stored * v.cluster
        information = struct.pack("<HH", 8, 0) + struct.pack(
            "<12xQQQ", entry.allocated, entry.size, valid).ljust(44, b"\0") + bytes(4)
        return extent_tree(v, table, entries, spans, entry.extents_per_leaf, information, node)

    node = staticmethod(node)

    def subdirectory_record(self, child):
        """Id, then creation, modification, change and access time, attributes, tag."""
        return struct.pack("<8xQQQQQ16xII", child.id, *(filetime(t, 999) for t in child.times),
                           child.attributes, child.tag) + bytes(8)

    def file_value(self, entry, table, parent_id):
        attributes = [(attribute_key(0x160, 0x80), self.extents(entry, table))]
        if entry.kind == "L":
            attributes.append((attribute_key(0x44, 0xC0),
                               reparse_value(SYMLINK_TAG, entry.target, entry.relative)))
            entry.attributes |= REPARSE_POINT
        attributes.sort()
        entry.times = self.times()
        entry.id = self.rng.randrange(1, 1 << 20)
        entry.directory_part = parent_id
        block = struct.pack("<QQQQI4xQQ", *(filetime(t, 4321) for t in entry.times),
                            entry.attributes, parent_id, entry.id).ljust(0x64, b"\0")
        block += struct.pack("<I", entry.tag).ljust(116 - 0x64, b"\0")
        information = struct.pack("<H", 8) + bytes(2) + self.sized_block(block, entry)
        return self.node([row(k, v) for k, v in attributes], information)

    def sized_block(self, block, entry):
        """Version 3 keeps no sizes in the information block."""
        return block

    def directory(self, entry, directory_id, path, other_path):
        """Writes a directory table and, first, the tables of everything below it."""
        table = directory_id
        rows = []
        for child in entry.children:
            child_path = path + [child.name]
            child_other = other_path + [self.other_case(child.name)]
            if child.kind in ("D", "DL", "J"):
                child.id = self.next_id
                self.next_id += 1
                self.directory(child, child.id, child_path, child_other)
                child.times = self.times()
                child.attributes = DIRECTORY_FLAG | 0x10 | (REPARSE_POINT if child.tag else 0)
                record = self.subdirectory_record(child)
                rows.append(([0x30] + self.sort_key(child.name),
                             row(entry_key(2, child.name), record)))
                self.record(child, child_path, child_other)
            else:
                value = self.file_value(child, table, directory_id)
                rows.append(([0x30] + self.sort_key(child.name),
                             row(entry_key(1, child.name), value)))
                self.record(child, child_path, child_other)
        self_rows = []
        if entry.tag:
            number = 0x44 if entry.tag == SYMLINK_TAG else 0xE4
            self_rows.append(row(attribute_key(number, 0xC0),
                                 reparse_value(entry.tag, entry.target)))
        rows.append(([0x10], row(struct.pack("<HH", 0x10, 0), self.node(self_rows))))
        # Rows of other kinds, which readers pass over.
        rows.append(([0x20], row(struct.pack("<HHQ", 0x20, 0, 1), bytes(24))))
        rows.append(([0x40], row(struct.pack("<HHQ", 0x40, 0, 1), bytes(24))))
        rows.sort(key=lambda r: r[0])
        keyed = [(stored[16:16 + struct.unpack_from("<H", stored, 6)[0]], stored)
                 for _, stored in rows]
        big = len(rows) > 20
        self.objects[table] = self.volume.tree(
            table, keyed, max_rows=5 if big else None, scattered=(2,) if big else (),
            empty_last_key=big, kind=CRC32C if big else None)

    def record(self, entry, path, other_path):
        if entry.kind in ("D", "DL", "J"):
            size = allocated = 0
            inode = inode_id(entry.id, 0)
            digest = "-"
            attributes = entry.attributes & ~DIRECTORY_FLAG | 0x10
        else:
            size, allocated = entry.size, entry.allocated
            inode = inode_id(entry.directory_part, entry.id)
            valid = entry.size if entry.valid is None else entry.valid
            content = entry.content[:valid].ljust(entry.size, b"\0")
            digest = hashlib.sha256(content).hexdigest() if entry.kind == "F" else "-"
            attributes = entry.attributes
        target = "-"
        if entry.target is not None:
            target = windows_target(entry.target, entry.relative)
        self.lines.append("\t".join(
            ["/".join(path), "/".join(other_path), entry.kind, str(size), str(allocated)] +
            [str(t) for t in entry.times] + ["%#x" % attributes, "%#x" % inode, digest, target]))


def default_upcase():
    table = list(range(0x10000))
    for unit in range(0x10000):
        if not 0xD800 <= unit < 0xE000:
            upper = chr(unit).upper()
            if len(upper) == 1 and ord(upper) < 0x10000:
                table[unit] = ord(upper)
    return table


def build_version3(arguments, rng):
    v = Volume(arguments.image, arguments.sector, arguments.cluster, arguments.mib, rng,
               windows11=arguments.windows11)
    if arguments.upcase:
        data = open(arguments.upcase, "rb").read()
        assert len(data) == 0x20000
        upcase = list(struct.unpack("<65536H", data))
    else:
        upcase = default_upcase()
    builder = Builder(v, upcase, rng)
    root = seeded_tree(rng, v.cluster)
    builder.directory(root, ROOT_DIRECTORY, [], [])

    label = "Seeded \u00e9t\u00e9 %d" % arguments.seed
    information = [(struct.pack("<Q", 0x500), bytes(16)), (struct.pack("<Q", LABEL_ROW),
                                                         utf16(label)),
                   (struct.pack("<Q", 0x520), bytes(8))]
    builder.objects[VOLUME_INFORMATION] = v.tree(
        VOLUME_INFORMATION, [(k, row(k, value)) for k, value in information], kind=CRC32C)

    table = struct.pack("<65536H", *upcase)
    pieces = [(0, b"\xaa" * 8), (1, b"\xbb" * 8)]
    for offset in range(0, len(table), 3000):
        pieces.append((len(pieces), table[offset:offset + 3000]))
    pieces[-1] = (pieces[-1][0], pieces[-1][1] + b"\xcc" * 100)  # Beyond the table: unused.
    builder.objects[UPCASE] = v.tree(
        UPCASE, [(struct.pack("<I", n), row(struct.pack("<I", n), piece)) for n, piece in pieces],
        max_rows=7)

    objects = []
    for identifier in sorted(builder.objects):
        key = struct.pack("<QQ", 0, identifier)
        objects.append((key, row(key, bytes(32) + builder.objects[identifier] + bytes(16))))
    object_table = v.tree(OBJECT_TABLE, objects, max_rows=4)

    containers = []
    for k in range(2, v.bands + 2):
        key = struct.pack("<QQ", k, 1 << 32 if v.windows11 else 0)
        extent = struct.pack("<QQ", v.container_band[k] * v.per_band, v.per_band)
        if v.windows11:
            containers.append((key, row(key, key + b"\xee" * 128 + extent, key_in_value=True)))
        else:
            containers.append((key, row(key, b"\xee" * 24 + extent)))
    container_table = v.tree(CONTAINER_TABLE, containers, max_rows=3, physical=True)

    allocator = write_allocator(v)
    roots = [object_table] * 13
    roots[1], roots[7] = allocator, container_table
    write_checkpoints(v, roots)
    write_superblocks(v)
    write_boot_sector(v, arguments.seed, version=(3, 14) if v.windows11 else (3, 4))
    v.file.close()
    return builder, label


def write_allocator(v):
    """One range a band, physical; a set bit is a used cluster. Room for its own pages is taken
    before the bitmaps are made."""
    bitmap_bytes = v.per_band // 8
    reserved = [v.allocate(v.page_clusters) for _ in range(v.bands + 2)]
    pages = iter(reserved)

    rows = []
    for band in range(v.bands):
        first = band * v.per_band
        bits = v.used[first:first + v.per_band]
        free = v.per_band - sum(bits)
        bitmap = bytearray(bitmap_bytes)
        for i, bit in enumerate(bits):
            if bit:
                bitmap[i // 8] |= 1 << (i % 8)
        value = struct.pack("<QQH6x", first, v.per_band,
                            0xFFFF if free == v.per_band else free) + bytes(bitmap)
        rows.append((value[:16], row(value[:16], value, key_in_value=True)))

    def page_clusters():
        first = next(pages)
        return list(range(first, first + v.page_clusters))

    level = rows
    while True:
        groups, current = [], []
        for key, stored in level:
            if current and len(node([s for _, s in current + [(key, stored)]])) > v.page_room():
                groups.append(current)
                current = []
            current.append((key, stored))
        groups.append(current)
        refs = [v.write_page(MEDIUM_ALLOCATOR, node([s for _, s in g]), clusters=page_clusters())
                for g in groups]
        if len(groups) == 1:
            return refs[0]
        level = [(g[-1][0], row(g[-1][0], r, flags=2)) for g, r in zip(groups, refs)]


def self_checked(v, block, cluster, slot, kind):
    block[0x20:0x28] = struct.pack("<Q", cluster)
    block[slot:slot + v.slot] = bytes(v.slot)
    checksum = page_checksum(kind, bytes(block))
    block[slot:slot + 48] = reference([cluster], kind, checksum)
    v.write(cluster, bytes(block))


def write_checkpoints(v, roots):
    slot = 0xC8
    for sequence, cluster in enumerate(v.checkpoints, start=6):
        block = bytearray(v.cluster)
        block[0:4] = b"CHKP"
        struct.pack_into("<IIQ", block, 0x58, slot, v.slot, sequence)
        struct.pack_into("<I", block, 0x90, 13)
        for i, root in enumerate(roots):
            offset = slot + v.slot * (i + 1)
            struct.pack_into("<I", block, 0x94 + 4 * i, offset)
            block[offset:offset + 48] = root
        self_checked(v, block, cluster, slot, CRC32C)


def write_superblocks(v):
    slot, listed = 0xC0, 0x128
    for cluster in (v.clusters - 3, v.clusters - 2):
        block = bytearray(v.cluster)
        block[0:4] = b"SUPB"
        struct.pack_into("<IIII", block, 0x70, listed, len(v.checkpoints), slot, v.slot)
        struct.pack_into("<%dQ" % len(v.checkpoints), block, listed, *v.checkpoints)
        self_checked(v, block, cluster, slot, CRC64)


def write_boot_sector(v, seed, version=(3, 4)):
    sector = bytearray(v.sector)
    sector[0:3] = b"\xeb\x76\x90"
    sector[3:11] = b"ReFS\0\0\0\0"
    sector[0x10:0x14] = b"FSRS"
    length = min(v.sector, 0x200)
    struct.pack_into("<HHQIIBB", sector, 0x14, length, 0, v.clusters * v.cluster // v.sector,
                     v.sector, v.cluster // v.sector, *version)
    struct.pack_into("<Q", sector, 0x38, 0x1000 + seed)
    struct.pack_into("<H", sector, 0x16, boot_checksum(sector, length))
    v.file.seek(0)
    v.file.write(sector)


# ---- Version 1: pages of 16 KiB by physical number, each checked by its CRC-64 ----

PAGE = 16384
PAGE_KIND = 0x08020000
REGION_UNCHECKED, REGION_CRC64 = 0x08000000, 0x08020001
UPCASE_REGION_ROW = 0x530


def page_reference(number, checksum):
    return struct.pack("<QIIQ", number, PAGE_KIND, 8, checksum)


def page_node(entries, information=b""):
    """A version 1 node body: the offset of the index header, `information`, the header of 28
    bytes, the rows, then an index of whole u32 row offsets."""
    head = pad8(bytes(4) + information)
    data_start = 32
    data = bytearray()
    offsets = []
    for entry in entries:
        offsets.append(data_start + len(data))
        data += entry
    data_end = data_start + len(data)
    index = b"".join(struct.pack("<I", offset) for offset in offsets)
    header = struct.pack("<II8xIII", data_start, data_end, data_end, len(entries),
                         data_end + len(index))
    body = bytearray(head + header.ljust(data_start, b"\0") + data + index)
    struct.pack_into("<I", body, 0, len(head))
    return bytes(body)


class PagedVolume:
    """Pages are taken at random anywhere below the last three, so no two nodes of a tree are
    likely to lie side by side."""

    def __init__(self, path, sector, mib, rng):
        assert mib >= 512 and mib % 64 == 0 and sector <= PAGE
        self.file = open(path, "wb")
        self.file.truncate(mib * MIB)
        self.sector, self.cluster = sector, 65536
        self.clusters = mib * MIB // self.cluster
        self.pages = mib * MIB // PAGE
        self.rng = rng
        self.used = bytearray(self.pages)
        self.used[0] = 1
        self.used[self.pages - 3:] = b"\1" * 3
        self.checkpoints = [self.allocate(1), self.allocate(1)]

    def allocate(self, count):
        for _ in range(10000):
            first = self.rng.randrange(1, self.pages - 3 - count + 1)
            if not any(self.used[first:first + count]):
                self.used[first:first + count] = b"\1" * count
                return first
        raise RuntimeError("the volume is full")

    def write(self, number, data):
        self.file.seek(number * PAGE)
        self.file.write(data)

    def write_page(self, tree, body):
        """Writes a tree page at a free place and answers its reference."""
        number = self.allocate(1)
        page = bytearray(PAGE)
        page[0:0x30] = struct.pack("<QQQQ16x", number, self.rng.getrandbits(64), 0, tree)
        assert 0x30 + len(body) <= PAGE
        page[0x30:0x30 + len(body)] = body
        self.write(number, page)
        return page_reference(number, crc64(bytes(page)))

    def tree(self, tree, rows, max_rows=None, empty_last_key=False, **_):
        """Writes the rows (key, stored row) in order as a B+ tree; answers the root's reference."""
        level = rows
        while True:
            groups = group_rows(level, page_node, PAGE - 0x30, max_rows)
            if len(groups) == 1:
                return self.write_page(tree, page_node([s for _, s in groups[0]]))
            branch = []
            for i, group in enumerate(groups):
                ref = self.write_page(tree, page_node([s for _, s in group]))
                key = b"" if empty_last_key and i == len(groups) - 1 else group[-1][0]
                branch.append((key, row(key, ref, flags=2)))
            level = branch


def region_record(first, count, volume_page, checksums):
    """A run of stream pages at a run of volume pages; bytes after the list are not read."""
    kind = REGION_CRC64 if checksums is not None else REGION_UNCHECKED
    listed = b"".join(struct.pack("<Q", c) for c in checksums or [])
    return struct.pack("<QQQII", first, count, volume_page, kind, len(listed)) + listed + \
        b"\x5a" * 8


class PagedBuilder(Builder):
    node = staticmethod(page_node)

    def subdirectory_record(self, child):
        """The id first; the next u64 names no directory."""
        return struct.pack("<QQQQQQ16xII", child.id, 0xFFFF0000 | child.id,
                           *(filetime(t, 999) for t in child.times), child.attributes,
                           child.tag) + bytes(8)

    def sized_block(self, block, entry):
        block = bytearray(block)
        struct.pack_into("<QQ", block, 0x40, entry.size, entry.allocated)
        return bytes(block)

    def extents(self, entry, table):
        """Writes the data in regions and answers the embedded root of the region table."""
        v = self.volume
        valid = entry.size if entry.valid is None else entry.valid
        stored = -(-valid // PAGE)
        per_region = entry.extent_clusters or max(1, stored)
        rows, spans = [], []
        for index, first in enumerate(range(0, stored, per_region)):
            count = min(per_region, stored - first)
            data = entry.content[first * PAGE:(first + count) * PAGE]
            data = data[:max(0, valid - first * PAGE)].ljust(count * PAGE, b"\0")
            volume_page = v.allocate(count)
            v.write(volume_page, data)
            checked = entry.checksum != NO_DATA_CHECKSUM and (
                entry.checksum != "mixed" or index % 2 == 1)
            sums = [crc64(data[i:i + PAGE]) for i in range(0, len(data), PAGE)] if checked \
                else None
            key = struct.pack("<QQ", first, count)
            rows.append(row(key, region_record(first, count, volume_page, sums)))
            spans.append((first, count))
        # The block's allocated size is what the entry reports; the stream's differs on purpose.
        entry.allocated = stored * PAGE
        information = struct.pack("<HH", 8, 0) + struct.pack(
            "<12xQQQ", entry.allocated + v.cluster, entry.size, valid).ljust(44, b"\0") + bytes(4)
        return extent_tree(v, table, rows, spans, entry.extents_per_leaf, information, page_node)


def build_version1(arguments, rng):
    v = PagedVolume(arguments.image, arguments.sector, arguments.mib, rng)
    if arguments.upcase:
        data = open(arguments.upcase, "rb").read()
        assert len(data) == 0x20000
        upcase = list(struct.unpack("<65536H", data))
    else:
        upcase = default_upcase()
    builder = PagedBuilder(v, upcase, rng)
    root = seeded_tree(rng, PAGE)
    builder.directory(root, ROOT_DIRECTORY, [], [])

    # The upper-case table in eight pages, each with its CRC-64 in the one row of a table that
    # a row of the volume information holds.
    table = struct.pack("<65536H", *upcase)
    first = v.allocate(8)
    v.write(first, table)
    sums = [crc64(table[i:i + PAGE]) for i in range(0, len(table), PAGE)]
    upcase_root = page_node([row(struct.pack("<QQ", 0, 8), region_record(0, 8, first, sums))])

    label = "Seeded version 1 \u00e9t\u00e9 %d" % arguments.seed
    information = [(0x500, bytes(16)), (LABEL_ROW, utf16(label)), (0x520, bytes(8)),
                   (UPCASE_REGION_ROW, upcase_root)]
    builder.objects[VOLUME_INFORMATION] = v.tree(
        VOLUME_INFORMATION,
        [(struct.pack("<Q", k), row(struct.pack("<Q", k), value)) for k, value in information])

    objects = []
    for identifier in sorted(builder.objects):
        key = struct.pack("<QQ", 0, identifier)
        objects.append((key, row(key, builder.objects[identifier] + bytes(16))))
    object_table = v.tree(OBJECT_TABLE, objects, max_rows=4)

    for sequence, number in enumerate(v.checkpoints, start=6):
        page = bytearray(PAGE)
        page[0:0x30] = struct.pack("<Q", number).ljust(0x30, b"\0")
        struct.pack_into("<IIQ", page, 0x38, 0x80, 24, sequence)
        struct.pack_into("<I", page, 0x58, 6)
        for i in range(6):
            struct.pack_into("<I", page, 0x5C + 4 * i, 0x98 + 24 * i)
            page[0x98 + 24 * i:0xB0 + 24 * i] = object_table
        paged_self_check(v, page, number, 0x80)
    for number in (v.pages - 3, v.pages - 2):
        page = bytearray(PAGE)
        page[0:8] = struct.pack("<Q", number)
        struct.pack_into("<IIII", page, 0x50, 0xA0, len(v.checkpoints), 0xB0, 24)
        struct.pack_into("<2Q", page, 0xA0, *v.checkpoints)
        paged_self_check(v, page, number, 0xB0)
    write_boot_sector(v, arguments.seed, version=(1, 2))
    v.file.close()
    return builder, label


def paged_self_check(v, page, number, offset):
    """A superblock or checkpoint names itself: its own CRC-64, taken with those bytes zeroed."""
    page[offset:offset + 24] = bytes(24)
    page[offset:offset + 24] = page_reference(number, crc64(bytes(page)))
    v.write(number, page)


# Builders by major version.
BUILDERS = {1: build_version1, 3: build_version3}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("image")
    parser.add_argument("manifest")
    parser.add_argument("--version", type=int, default=3, choices=sorted(BUILDERS))
    parser.add_argument("--cluster", type=int, default=4096)
    parser.add_argument("--sector", type=int, default=512)
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--upcase", help="a 128 KiB upper-case table, such as NTFS keeps")
    parser.add_argument("--windows11", action="store_true",
                        help="version 3 in the form that Windows 11 formats")
    arguments = parser.parse_args()
    self_test()
    rng = random.Random(arguments.seed)
    builder, label = BUILDERS[arguments.version](arguments, rng)
    with open(arguments.manifest, "w", encoding="utf-8") as manifest:
        manifest.write("label\t%s\n" % label)
        manifest.write("bytes\t%d\n" % (arguments.mib * MIB))
        for line in builder.lines:
            manifest.write(line + "\n")


if __name__ == "__main__":
    main()
