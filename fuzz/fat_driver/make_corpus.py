#!/usr/bin/env python3
"""Makes case-pairs in fuzz/corpus/fat_driver/: a FAT12 volume whose root and one folder each hold
two long names that differ only in case, as other systems may store them side by side. mtools
refuses to make such a pair, so it writes names that differ in one letter more, and the long-name
slots are then changed to the pair; their checksums cover only the short names, which stay apart.
The entries' times differ from run to run.
Usage: fuzz/fat_driver/make_corpus.py
"""
import os
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "../corpus/fat_driver")
# What mtools writes, and what each name becomes.
RENAMES = {"cAsf.txt": "cAse.txt", "readme.mE": "readme.MD"}
# Where a long name's characters lie in its 32-byte slot.
SLOT_CHARACTERS = [*range(1, 11, 2), *range(14, 26, 2), *range(28, 32, 2)]


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def rename(image, written, wanted):
    """Changes the one slot that holds the whole of a name of up to 13 characters."""
    assert len(written) == len(wanted) <= 13
    first = written[:5].encode("utf-16le")
    at = image.find(first)
    assert at > 0 and image.find(first, at + 1) < 0, written
    slot = at - 1
    for index, (old, new) in enumerate(zip(written, wanted)):
        offset = slot + SLOT_CHARACTERS[index]
        assert image[offset:offset + 2] == old.encode("utf-16le"), written
        image[offset:offset + 2] = new.encode("utf-16le")


with tempfile.TemporaryDirectory() as temp:
    volume = os.path.join(temp, "volume")
    run("mkfs.fat", "-C", "-F", "12", "-i", "12345678", "-n", "CASES", volume, "1024")
    contents = {"Case.txt": b"one\n", "cAsf.txt": b"two\n", "Folder/ReadMe.md": b"three\n",
                "Folder/readme.mE": b"four\n"}
    run("mmd", "-i", volume, "::Folder")
    for name, content in contents.items():
        source = os.path.join(temp, "content")
        with open(source, "wb") as file:
            file.write(content)
        run("mcopy", "-i", volume, source, "::" + name)
    with open(volume, "rb") as file:
        image = bytearray(file.read())
    for written, wanted in RENAMES.items():
        rename(image, written, wanted)
    with open(volume, "wb") as file:
        file.write(image)
    run(os.path.join(here, "../pack_volume.py"), volume, os.path.join(corpus, "case-pairs"))
