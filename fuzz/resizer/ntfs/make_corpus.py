#!/usr/bin/env python3
"""Makes the inputs of fuzz/corpus/ntfs_processor/ that carry a volume of their own.

split-over-records: a small NTFS volume with clusters of 4 KiB and sparse files whose clusters of
data lie 17 apart on the volume, between holes of 16 clusters, so that their run lists nearly fill
their records. With clusters of 512 bytes most of their numbers take a byte more, and a resize cuts
the run lists into pieces over new records with an attribute list.

split-mft-record: a volume with clusters of 1 KiB whose MFT grew into holes of one cluster, 65
apart, so that its own run list nearly fills record 0. With clusters of 512 bytes each step takes a
byte more, and a resize cuts the MFT's run list over record 0 and a spare record.

The data of $LogFile and the free clusters, which neither the processor nor the driver reads, are
zeroed so that the packed volumes stay smaller. The times and the serial numbers differ from run to
run. It needs root and FUSE.
Usage: fuzz/resizer/ntfs/make_corpus.py
"""
import errno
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
# Of split-mft-record: the holes that the MFT grows into are a cluster each, MFT_GAP + 1 apart
# (130 clusters of 512 bytes, where a step takes 2 bytes), up to 63 of them in each filler of 4096
# clusters that is taken, in the order of MFT_FILLERS. In MFT_PIECES pieces its run list takes 3
# bytes a piece and fits record 0 at 1 KiB, but not at 4 bytes a piece. MFT_NAMES is room in the
# directory's index for more names than it takes.
MFT_CLUSTER = 1024
MFT_VOLUME_CLUSTERS = 32768
MFT_GAP = 64
MFT_FILLERS = (1, 3, 5, 7, 2, 4, 6)
MFT_PIECES = 170
MFT_NAMES = 300
# The target's first byte: a volume of the input's own, and the operation (modulo 5) a resize.
OWN_VOLUME_RESIZE = 254
# Its second: clusters of 512 bytes (0 modulo 7), in place (no 8), over all of the volume (no 16)
# and without a filter (no 32).
TO_512_BYTE_CLUSTERS = 0


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def data_runs(volume, record):
    """The clusters of the unnamed $DATA of a record, or of a path, from ntfsinfo's listing."""
    which = ["-F", record] if isinstance(record, str) else ["-i", str(record)]
    listing = subprocess.run(["ntfsinfo", "-v", *which, volume], check=True, capture_output=True,
                             text=True).stdout
    runs = []
    for section in listing.split("Dumping attribute ")[1:]:
        if not section.startswith("$DATA") or "Name length:\t\t 0 " not in section:
            continue
        for lcn, length in re.findall(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)$", section,
                                      re.M):
            runs.append((int(lcn, 16), int(length, 16)))
    return runs


def pack(volume, cluster, name, temp):
    """Zeroes $LogFile and, where they are free, the clusters, and packs the volume."""
    bitmap = subprocess.run(["ntfscat", volume, "$Bitmap"], check=True,
                            capture_output=True).stdout
    with open(volume, "r+b") as file:
        for lcn, length in data_runs(volume, 2):  # $LogFile
            file.seek(lcn * cluster)
            file.write(bytes(length * cluster))
        clusters = os.path.getsize(volume) // cluster
        for lcn in range(clusters):
            if not bitmap[lcn // 8] >> lcn % 8 & 1:
                file.seek(lcn * cluster)
                file.write(bytes(cluster))
    packed = os.path.join(temp, "packed")
    run(os.path.join(here, "../../pack_volume.py"), volume, packed)
    with open(packed, "rb") as file:
        data = file.read()
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, name), "wb") as file:
        file.write(bytes([OWN_VOLUME_RESIZE, TO_512_BYTE_CLUSTERS]) + data)


def fill(path, clusters=None):
    """Appends clusters of data one at a time, up to a count or until the volume is full."""
    written = 0
    with open(path, "ab", buffering=0) as file:
        try:
            while clusters is None or written < clusters:
                file.write(b"\1" * MFT_CLUSTER)
                written += 1
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    return written


def mapping_pairs_size(runs, scale):
    """The bytes of a run list of data runs, with clusters `scale` times smaller."""
    def signed_bytes(value):
        size = 1
        while not -(1 << 8 * size - 1) <= value < 1 << 8 * size - 1:
            size += 1
        return size

    size, previous = 1, 0
    for lcn, length in runs:
        size += 1 + signed_bytes(length * scale) + signed_bytes((lcn - previous) * scale)
        previous = lcn
    return size


def make_split_mft_record(temp):
    volume = os.path.join(temp, "mft-volume")
    with open(volume, "wb") as file:
        file.truncate(MFT_VOLUME_CLUSTERS * MFT_CLUSTER)
    run("mkntfs", "-q", "-F", "-f", "-c", str(MFT_CLUSTER), "-s", "512", "-p", "0", "-H", "0",
        "-S", "0", "-T", "-L", "mft", volume)
    mount = os.path.join(temp, "mft-mount")
    os.mkdir(mount)
    run("ntfs-3g", volume, mount)
    files = os.path.join(mount, "d")
    names = [os.path.join(files, "%03d" % i) for i in range(MFT_NAMES)]
    made = 0
    try:
        # Room in the directory's index for the names to come, since later no free run of clusters
        # is left: they are made as links to one file, which takes few records, and removed.
        os.mkdir(files)
        linked = os.path.join(mount, "linked")
        open(linked, "wb").close()
        for name in names:
            os.link(linked, name)
        for name in names:
            os.unlink(name)
        # The volume full, in files of 4096 clusters.
        fillers = []
        while True:
            fillers.append(os.path.join(mount, "w%02d" % len(fillers)))
            if fill(fillers[-1], 4096) < 4096:
                break
        for number, filler in enumerate(MFT_FILLERS):
            # Into the clusters of one filler go, in turn, one cluster of `hole` and MFT_GAP of
            # `gap`; once the volume is full, `hole` gives back those of its clusters that lie
            # after its last longer run, between those of `gap`.
            os.unlink(fillers[filler])
            hole = os.path.join(mount, "hole%d" % number)
            gap = os.path.join(mount, "gap%d" % number)
            with open(hole, "wb", buffering=0) as holes, open(gap, "wb", buffering=0) as gaps:
                try:
                    while True:
                        holes.write(b"\1" * MFT_CLUSTER)
                        gaps.write(b"\2" * (MFT_GAP * MFT_CLUSTER))
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
            fill(gap)
            run("umount", mount)
            runs = data_runs(volume, "/" + os.path.basename(hole))
            run("ntfs-3g", volume, mount)
            longer = max((i for i, (_, length) in enumerate(runs) if length != 1), default=-1)
            os.truncate(hole, sum(length for _, length in runs[:longer + 1]) * MFT_CLUSTER)
            # Empty files, until the MFT, which grows into the holes a record each, is in as
            # many pieces as asked or the holes are taken (the directory's index takes some).
            pieces = 0
            try:
                while pieces < MFT_PIECES:
                    for _ in range(8):
                        open(names[made], "wb").close()
                        made += 1
                    run("umount", mount)
                    pieces = len(data_runs(volume, 0))
                    run("ntfs-3g", volume, mount)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
            if pieces >= MFT_PIECES:
                break
        for name in os.listdir(mount):
            if name != "d":
                os.unlink(os.path.join(mount, name))
    finally:
        if os.path.ismount(mount):
            run("umount", mount)

    runs = data_runs(volume, 0)
    listing = subprocess.run(["ntfsinfo", "-v", "-i", "0", volume], check=True,
                             capture_output=True, text=True).stdout
    used = int(re.search(r"^Bytes Used:\s+(\d+)", listing, re.M).group(1))
    grown = used - mapping_pairs_size(runs, 1) + mapping_pairs_size(runs, MFT_CLUSTER // 512)
    assert "$ATTRIBUTE_LIST" not in listing and grown > 1024, (len(runs), used, grown)
    pack(volume, MFT_CLUSTER, "split-mft-record", temp)


def make_split_over_records(temp):
    volume = os.path.join(temp, "volume")
    with open(volume, "wb") as file:
        file.truncate(VOLUME_CLUSTERS * CLUSTER)
    run("mkntfs", "-q", "-F", "-f", "-c", str(CLUSTER), "-s", "512", "-p", "0", "-H", "0", "-S",
        "0", "-T", "-L", "split", volume)
    mount = os.path.join(temp, "mount")
    os.mkdir(mount)
    run("ntfs-3g", volume, mount)
    try:
        # Within one record; in pieces over records with a list; with 30 names, whose new list no
        # record holds.
        for name, pieces in (("sparse", 110), ("listed", 300), ("named", 110)):
            with open(os.path.join(mount, name), "wb") as file:
                for piece in range(pieces):
                    file.seek(piece * SPACING * CLUSTER)
                    file.write(b"%d" % piece)
        for link in range(30):
            os.link(os.path.join(mount, "named"), os.path.join(mount, "%02d" % link + "n" * 98))
    finally:
        run("umount", mount)
    pack(volume, CLUSTER, "split-over-records", temp)


def main():
    with tempfile.TemporaryDirectory() as temp:
        make_split_over_records(temp)
        make_split_mft_record(temp)


if __name__ == "__main__":
    main()
