#!/usr/bin/env python3
"""Makes files-past-a-smaller-target in fuzz/corpus/fix_up/: a FAT16 volume whose files lie beyond
the target that a resize in one pass restores it onto, where its chunks wait in the target's tail
until the shrunk file system reads them back. A large file of zeros fills the start of the volume
while the small ones are written, and then goes. The input's size chooses that restore and no
filter, so the packed volume is padded to fit. The entries' times differ from run to run.
Usage: fuzz/resizer/backup/make_corpus.py
"""
import os
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "../../corpus/fix_up")
# The target's choices: the restore by the size modulo 8, and a filter where it is 1 modulo 3.
ONE_PASS, FILTERED = 3, 1


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


with tempfile.TemporaryDirectory() as temp:
    volume = os.path.join(temp, "volume")
    run("mkfs.fat", "-C", "-F", "16", "-s", "1", "-i", "0badcafe", "-n", "TAIL", volume, "8192")
    filler = os.path.join(temp, "filler")
    with open(filler, "wb") as file:
        file.write(bytes(7_000_000))
    run("mcopy", "-i", volume, filler, "::filler")
    for number in range(3):
        source = os.path.join(temp, "file")
        with open(source, "w") as file:
            file.writelines(f"line {line} of file {number}\n" for line in range(2000))
        run("mcopy", "-i", volume, source, f"::file{number}.txt")
    run("mdel", "-i", volume, "::filler")
    packed = os.path.join(temp, "packed")
    run(os.path.join(here, "../../pack_volume.py"), volume, packed)
    with open(packed, "rb") as file:
        data = file.read()
    # Bytes too few for another piece are left out.
    padding = next(n for n in range(24) if (len(data) + n) % 8 == ONE_PASS and
                   (len(data) + n) % 3 != FILTERED)
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, "files-past-a-smaller-target"), "wb") as file:
        file.write(data + bytes(padding))
