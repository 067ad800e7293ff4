#!/usr/bin/python3
"""Checks the structure of an HFS+ or HFSX volume. Shares nothing with the driver.

Prints each fault and exits with 1, or prints the shape of the trees as name=value lines.
"""

import collections
import mmap
import struct
import sys

PRIVATE_NAME = "\0\0\0\0HFS+ Private Data"
faults = []


def expect(condition, message, *values):
    if not condition:
        faults.append(message % values)


def u16(data, offset=0):
    return struct.unpack_from(">H", data, offset)[0]


def u32(data, offset=0):
    return struct.unpack_from(">I", data, offset)[0]


def name_at(data, offset):
    return data[offset + 2:offset + 2 + 2 * u16(data, offset)].decode("utf-16-be", "surrogatepass")


def folds_alone(character):
    """Whether the format's table of cases maps the character as str.lower does: ASCII, and the
    combining marks and Hangul letters of decomposed names, which it leaves alone."""
    return character.isascii() or "\u0300" <= character <= "\u036f" or "\u1100" <= character <= "\u11ff"


def extents_in(record):
    return [extent for extent in struct.iter_unpack(">II", record[:64]) if extent[1]]


def set_bits(data, count):
    text = bin(int.from_bytes(b"\1" + data, "big"))[3:3 + count]
    return {i for i, bit in enumerate(text) if bit == "1"}


class Tree:
    """Checks a B-tree; `records` then holds its leaves' (key, data) in order."""

    def __init__(self, name, data, sort_key):
        self.name, self.data = name, data
        (self.depth, root, leaf_records, first_leaf, last_leaf, self.node_size, _, total,
         free) = struct.unpack_from(">HIIIIHHII", data, 14)
        self.expect(total * self.node_size == len(data), "node count against file size")
        self.records, self.levels = [], collections.defaultdict(list)
        if root:
            self.descend(root, self.depth)
        for level in self.levels.values():
            for preceding, index, following in zip([0] + level, level, level[1:] + [0]):
                self.expect(self.node(index)[:2] == (following, preceding), "links of node %d" % index)
        leaves = self.levels[1] or [0]
        self.expect((first_leaf, last_leaf) == (leaves[0], leaves[-1]), "first and last leaf")
        self.expect(leaf_records == len(self.records), "leaf record count")
        self.expect(bool(root) == bool(self.depth), "depth of an empty tree")
        keys = [key for key in (sort_key(key) for key, _ in self.records) if key]
        self.expect(all(a < b for a, b in zip(keys, keys[1:])), "key order")

        used = {0}.union(*self.levels.values())
        following, _, _, _, records = self.node(0)
        node_map, self.map_nodes = records[2], 0
        while following:
            used.add(following)
            self.map_nodes += 1
            following, _, kind, _, records = self.node(following)
            self.expect(kind == 2, "kind of a map node")
            node_map += records[0]
        self.expect(set_bits(node_map, 8 * len(node_map)) == used, "node map")
        self.expect(free == total - len(used), "free node count")
        self.unused_are_zero = not any(
            any(data[i * self.node_size:(i + 1) * self.node_size]) for i in set(range(total)) - used)

    def expect(self, condition, what):
        expect(condition, "%s: wrong %s", self.name, what)

    def node(self, index):
        node = self.data[index * self.node_size:(index + 1) * self.node_size]
        following, preceding, kind, height, count = struct.unpack_from(">IIbBH", node)
        offsets = struct.unpack_from(">%dH" % (count + 1), node, len(node) - 2 * count - 2)[::-1]
        self.expect(offsets[0] == 14 and list(offsets) == sorted(set(offsets)) and
                    offsets[-1] <= len(node) - 2 * count - 2, "offsets in node %d" % index)
        return following, preceding, kind, height, [node[a:b] for a, b in zip(offsets, offsets[1:])]

    def descend(self, index, height):
        """Answers the node's first key."""
        _, _, kind, stored_height, records = self.node(index)
        self.expect((kind, stored_height) == (-1 if height == 1 else 0, height), "kind of node %d" % index)
        self.levels[height].append(index)
        pairs = [(record[:u16(record) + 2], record[u16(record) + 2:]) for record in records]
        if height == 1:
            self.records += pairs
        else:
            for key, data in pairs:
                self.expect(self.descend(u32(data), height - 1) == key, "index key in node %d" % index)
        return pairs[0][0]


class Volume:
    def __init__(self, image):
        self.image = image
        self.header = image[1024:1536]
        self.block_size, self.total_blocks = struct.unpack_from(">II", self.header, 40)
        self.owned = set(range(-(-1536 // self.block_size)))
        self.owned.update(range((len(image) - 1024) // self.block_size, self.total_blocks))
        self.overflow, self.shape = {}, {}

    def claim(self, owner, fork, more_extents):
        """Answers the fork's extents; `more_extents` takes the record for a file block."""
        size, _, blocks = struct.unpack_from(">QII", fork)
        extents = extents_in(fork[16:])
        while (found := sum(n for _, n in extents)) < blocks and (record := more_extents(found)):
            expect(len(extents) % 8 == 0, "%s: overflow after a record that is not full", owner)
            extents += extents_in(record)
        expect(found == blocks and size <= blocks * self.block_size, "%s: wrong block count", owner)
        for start, count in extents:
            blocks = range(start, start + count)
            expect(self.owned.isdisjoint(blocks), "%s: shares blocks", owner)
            self.owned.update(blocks)
        return extents

    def claim_fork(self, file_id, fork_type, fork):
        return self.claim(file_id, fork, lambda start: self.overflow.pop((file_id, fork_type, start), None))

    def special_file(self, name, file_id, offset):
        extents = self.claim_fork(file_id, 0, self.header[offset:offset + 80])
        self.shape[name + ".extents"] = len(extents)
        data = b"".join(self.image[s * self.block_size:(s + n) * self.block_size] for s, n in extents)
        return data[:struct.unpack_from(">Q", self.header, offset)[0]]

    def tree(self, name, file_id, offset, sort_key):
        data = self.special_file(name, file_id, offset)
        if not data:
            return []
        tree = Tree(name, data, sort_key)
        self.shape.update({name + ".depth": tree.depth, name + ".map_nodes": tree.map_nodes,
                           name + ".records": len(tree.records),
                           name + ".nodes": len(data) // tree.node_size,
                           name + ".unused_are_zero": int(tree.unused_are_zero)})
        return tree.records

    def catalog_order(self, key):
        """None for a name whose place depends on the format's table of cases."""
        name = name_at(key, 6)
        if self.header[:2] == b"HX":
            return u32(key, 2), key[8:]
        return (u32(key, 2), name.lower().replace("\0", "\uffff")) if all(map(folds_alone, name)) else None

    def check_catalog(self):
        objects, threads = {}, {}
        for key, data in self.tree("catalog", 4, 272, self.catalog_order):
            if u16(data) > 2:
                threads[u32(key, 2)] = u16(data) - 2, u32(data, 4), name_at(data, 8)
            else:
                expect(u32(data, 8) not in objects, "id %d is used twice", u32(data, 8))
                objects[u32(data, 8)] = u32(key, 2), name_at(key, 6), data
        expect(threads == {i: (u16(data), parent, name) for i, (parent, name, data) in objects.items()},
               "threads do not match their objects")
        folders = {i for i, (_, _, data) in objects.items() if u16(data) == 1}
        children = collections.Counter(parent for parent, _, _ in objects.values())
        expect(set(children) <= folders | {1}, "an object has no parent")
        expect(struct.unpack_from(">II", self.header, 32) == (len(objects) - len(folders), len(folders) - 1),
               "wrong counts of files and folders")
        expect(u32(self.header, 4) & 0x1000 or u32(self.header, 64) > max(objects), "next id is in use")

        links, nodes = collections.Counter(), {}
        for object_id, (parent, name, data) in objects.items():
            if object_id in folders:
                expect(u32(data, 4) == children[object_id], "wrong valence of %r", name)
                continue
            self.claim_fork(object_id, 0, data[88:168])
            self.claim_fork(object_id, 0xFF, data[168:248])
            if data[48:56] == b"hlnkhfs+":
                links["iNode%d" % u32(data, 44)] += 1
            elif objects[parent][1] == PRIVATE_NAME:
                nodes[name] = u32(data, 44)
        expect(links == nodes, "wrong link counts")
        return objects

    def check_attributes(self, objects):
        def fields(key):
            return u32(key, 4), key[14:], u32(key, 8)

        records = {fields(key): data for key, data in self.tree("attributes", 8, 352, fields)}
        continuations = {key: data[8:] for key, data in records.items() if u32(data) == 0x30}
        for (file_id, name, _), data in records.items():
            expect(file_id in objects, "an attribute belongs to the missing file %d", file_id)
            if u32(data) == 0x20:
                self.claim(name, data[8:], lambda start: continuations.pop((file_id, name, start), None))
        expect(not continuations, "attribute extents belong to no fork")

    def check(self):
        def fields(key):
            return u32(key, 4), key[2], u32(key, 8)

        self.overflow = {fields(key): data for key, data in self.tree("extents", 3, 192, fields)}
        bitmap = self.special_file("allocation", 6, 112)
        self.check_attributes(self.check_catalog())
        expect(not self.overflow, "overflow extents belong to no fork: %s", list(self.overflow)[:3])
        wrong = set_bits(bitmap, self.total_blocks) ^ self.owned
        expect(not wrong, "wrong bitmap at blocks %s", sorted(wrong)[:8])
        expect(u32(self.header, 48) == self.total_blocks - len(self.owned), "wrong free block count")


def main():
    with open(sys.argv[1], "rb") as file:
        volume = Volume(mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ))
    volume.check()
    print("\n".join(faults[:20] or ["%s=%d" % item for item in volume.shape.items()]))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
