#!/usr/bin/python3
"""Writes the C++ tables of the decomposition that HFS+ applies to the names it stores.

The format froze that decomposition at Unicode 3.2: canonical decomposition of the characters that
Unicode 3.2 assigned, with U+2000 to U+2FFF, U+F900 to U+FAFF and U+2F800 to U+2FAFF left as they
are. The data comes from the Unicode Character Database of the build machine; characters assigned
after 3.2 are dropped, since decomposition and combining classes of a character never change once
assigned, apart from the corrections checked below.

Usage: make_decomposition_table.py UNICODE-DATA-FOLDER OUTPUT
"""

import os
import sys

FROZEN_AT = (3, 2)
KEPT_RANGES = ((0x2000, 0x2FFF), (0xF900, 0xFAFF), (0x2F800, 0x2FAFF))
HANGUL_SYLLABLES = (0xAC00, 0xD7A3)


def data_lines(path):
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(field):
    first, _, last = field.partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def is_kept(code_point):
    return any(first <= code_point <= last for first, last in KEPT_RANGES)


def utf16(code_point):
    if code_point < 0x10000:
        return [code_point]
    code_point -= 0x10000
    return [0xD800 | code_point >> 10, 0xDC00 | code_point & 0x3FF]


def main():
    folder, output = sys.argv[1:]
    assigned = set()
    for fields in data_lines(os.path.join(folder, "DerivedAge.txt")):
        if tuple(int(part) for part in fields[1].split(".")) <= FROZEN_AT:
            assigned.update(code_points(fields[0]))

    mappings, classes = {}, {}
    for fields in data_lines(os.path.join(folder, "UnicodeData.txt")):
        code_point = int(fields[0], 16)
        if code_point not in assigned:
            continue
        if int(fields[3]):
            classes[code_point] = int(fields[3])
        if fields[5] and not fields[5].startswith("<"):
            mappings[code_point] = [int(part, 16) for part in fields[5].split()]

    # Corrections made after the freeze would change what the format stores.
    for fields in data_lines(os.path.join(folder, "NormalizationCorrections.txt")):
        code_point = int(fields[0], 16)
        version = tuple(int(part) for part in fields[3].split("."))
        if version > FROZEN_AT + (0,) and not is_kept(code_point):
            sys.exit("U+%04X was corrected after Unicode 3.2" % code_point)

    def full(code_point):
        if code_point not in mappings:
            return [code_point]
        return [part for component in mappings[code_point] for part in full(component)]

    decompositions = {c: full(c) for c in sorted(mappings) if not is_kept(c)}
    if any(HANGUL_SYLLABLES[0] <= c <= HANGUL_SYLLABLES[1] for c in decompositions):
        sys.exit("Hangul syllables are decomposed by rule, not by table")

    ranges = []
    for code_point in sorted(classes):
        if ranges and ranges[-1][1] == code_point - 1 and ranges[-1][2] == classes[code_point]:
            ranges[-1][1] = code_point
        else:
            ranges.append([code_point, code_point, classes[code_point]])

    units, entries = [], []
    for code_point, parts in decompositions.items():
        encoded = [unit for part in parts for unit in utf16(part)]
        entries.append("{0x%04X, %d, %d}" % (code_point, len(units), len(encoded)))
        units += encoded

    def rows(items, per_row):
        return "\n".join("    " + ", ".join(items[i:i + per_row]) + ","
                         for i in range(0, len(items), per_row))

    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as file:
        file.write("// Written by make_decomposition_table.py from the Unicode Character Database.\n")
        file.write("#pragma once\n\n#include <cstdint>\n\nnamespace hfsplus::decomposition_table {\n\n")
        file.write("struct Entry {\n  char32_t codePoint;\n  uint16_t start;\n  uint8_t length;\n};\n\n")
        file.write("struct CombiningRange {\n  char32_t first;\n  char32_t last;\n"
                   "  uint8_t combiningClass;\n};\n\n")
        file.write("inline constexpr char16_t kUnits[] = {\n%s\n};\n\n"
                   % rows(["0x%04X" % unit for unit in units], 10))
        file.write("inline constexpr Entry kEntries[] = {\n%s\n};\n\n" % rows(entries, 4))
        file.write("inline constexpr CombiningRange kCombiningClasses[] = {\n%s\n};\n\n"
                   % rows(["{0x%04X, 0x%04X, %d}" % tuple(r) for r in ranges], 4))
        file.write("}  // namespace hfsplus::decomposition_table\n")


if __name__ == "__main__":
    main()
