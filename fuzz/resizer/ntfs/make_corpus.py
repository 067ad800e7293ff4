#!/usr/bin/env python3
"""Makes the inputs of fuzz/corpus/ntfs_processor/ that carry a volume of their own: a small NTFS
volume with clusters of 4 KiB and sparse files whose clusters of data lie 17 apart on the volume,
between holes of 16 clusters, so that their run lists nearly fill their records. With clusters of
512 bytes most of their numbers take a byte more, and a resize cuts the run lists into pieces over
new records with an attribute list.

The data of $LogFile, which neither the processor nor the driver reads, is zeroed so that the
packed volume stays smaller. The times and the serial number differ from run to run. It needs root
and FUSE.
Usage: fuzz/resizer/ntfs/make_corpus.py
"""
import os
import re
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "../../corpus/ntfs_processor")
CLUSTER = 4096
# Of the clusters of data of the sparse files, on the volume as in the files.
SPACING = 17
VOLUME_CLUSTERS = 2048
# The target's first byte: a volume of the input's own, and the operation (modulo 5) a resize.
OWN_VOLUME_RESIZE = 254
# Its second: clusters of 512 bytes (0 modulo 7), in place (no 8), over all of the volume (no 16)
# and without a filter (no 32).
TO_512_BYTE_CLUSTERS = 0


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def data_runs(volume, record):
    """The clusters of the unnamed $DATA of a record, from ntfsinfo's listing."""
    listing = subprocess.run(["ntfsinfo", "-v", "-i", str(record), volume], check=True,
                             capture_output=True, text=True).stdout
    runs = []
    for section in listing.split("Dumping attribute ")[1:]:
        if not section.startswith("$DATA") or "Name length:\t\t 0 " not in section:
            continue
        for lcn, length in re.findall(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)$", section,
                                      re.M):
            runs.append((int(lcn, 16), int(length, 16)))
    return runs


def main():
    with tempfile.TemporaryDirectory() as temp:
        volume = os.path.join(temp, "volume")
        with open(volume, "wb") as file:
            file.truncate(VOLUME_CLUSTERS * CLUSTER)
        run("mkntfs", "-q", "-F", "-f", "-c", str(CLUSTER), "-s", "512", "-p", "0", "-H", "0",
            "-S", "0", "-T", "-L", "split", volume)
        mount = os.path.join(temp, "mount")
        os.mkdir(mount)
        run("ntfs-3g", volume, mount)
        try:
            # Within one record; in pieces over records with a list; with 30 names, whose new
            # list no record holds.
            for name, pieces in (("sparse", 110), ("listed", 300), ("named", 110)):
                with open(os.path.join(mount, name), "wb") as file:
                    for piece in range(pieces):
                        file.seek(piece * SPACING * CLUSTER)
                        file.write(b"%d" % piece)
            for link in range(30):
                os.link(os.path.join(mount, "named"), os.path.join(mount, "%02d" % link + "n" * 98))
        finally:
            run("umount", mount)

        with open(volume, "r+b") as file:
            for lcn, length in data_runs(volume, 2):  # $LogFile
                file.seek(lcn * CLUSTER)
                file.write(bytes(length * CLUSTER))
        packed = os.path.join(temp, "packed")
        run(os.path.join(here, "../../pack_volume.py"), volume, packed)
        with open(packed, "rb") as file:
            data = file.read()
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, "split-over-records"), "wb") as file:
        file.write(bytes([OWN_VOLUME_RESIZE, TO_512_BYTE_CLUSTERS]) + data)


if __name__ == "__main__":
    main()
