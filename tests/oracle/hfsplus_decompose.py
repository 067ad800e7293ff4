#!/usr/bin/python3
"""Prints each line of the UTF-8 input as HFS+ stores the name. Shares nothing with the driver.

The model: Python's own Unicode 3.2 database decomposes each character canonically, except those
of the ranges that the format keeps as they are; then combining marks go into canonical order.
"""

import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0
KEPT = ((0x2000, 0x2FFF), (0xF900, 0xFAFF), (0x2F800, 0x2FAFF))


def decompose(name):
    characters = []
    for character in name:
        kept = any(first <= ord(character) <= last for first, last in KEPT)
        characters += character if kept else UCD.normalize("NFD", character)
    i = 0
    while i < len(characters):
        j = i
        while j < len(characters) and UCD.combining(characters[j]):
            j += 1
        characters[i:j] = sorted(characters[i:j], key=UCD.combining)
        i = j + 1
    return "".join(characters)


for line in sys.stdin.buffer.read().decode("utf-8", "surrogatepass").split("\n")[:-1]:
    sys.stdout.buffer.write((decompose(line) + "\n").encode("utf-8", "surrogatepass"))
