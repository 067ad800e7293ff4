#!/usr/bin/env python3
"""Makes processor-sample.img.xz, a small volume with what only a mounted one can be given.

It needs root and FUSE. The tests and the fuzz target use the committed result.
"""
import lzma
import os
import struct
import subprocess
import tempfile
import time

CLUSTER = 1024


def write(path, content):
    with open(path, "wb") as file:
        file.write(content)


def text(size, word):
    return b"".join(b"%s %d\n" % (word, i % 50) for i in range(size // 4))[:size]


def set_attributes(path, attributes):
    os.setxattr(path, "system.ntfs_attrib", struct.pack("<I", attributes))


def set_link(path, tag, flags):
    target = "\\??\\C:\\docs".encode("utf-16le")
    data = struct.pack("<4H", 0, len(target), 0, len(target)) + flags + target
    os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", tag, len(data), 0) + data)


def fill():
    for folder in ("docs", "docs/deep", "docs/deep/er", "many", "links", "packed", "junction"):
        os.mkdir(folder)
    write("pagefile.sys", text(5 * CLUSTER, b"page"))
    write("docs/pagefile.sys", text(2 * CLUSTER, b"not a page"))
    write("docs/deep/er/leaf", b"leaf")
    write("docs/A long name.txt", text(3000, b"long"))
    os.setxattr("docs/A long name.txt", "system.ntfs_dos_name", b"ALONGN~1.TXT")
    set_attributes("docs/A long name.txt", 0x22)
    os.utime("docs/A long name.txt", (1500000000, 1600000000))

    for i in range(90):
        path = "many/file number %02d" % i
        write(path, text(1500 if i % 9 == 0 else 20, b"many"))
        os.setxattr(path, "system.ntfs_object_id", struct.pack("<QQ", i + 1, 7))
        os.setxattr(path, "system.ntfs_dos_name", b"F%02d~1" % i)

    write("links/data", text(2500, b"linked"))
    for i in range(6):
        os.link("links/data", "links/%d" % i + "n" * 150)
    with open("sparse", "wb") as file:
        for i in range(260):
            file.seek((2 * i + 1) * CLUSTER)
            file.write(text(CLUSTER, b"sparse"))

    set_attributes("packed", 0x810)
    write("packed/text", text(70000, b"packed"))
    write("symlink", b"")
    set_link("symlink", 0xA000000C, struct.pack("<I", 0))
    set_link("junction", 0xA0000003, b"")


def main():
    output = os.path.join(os.path.dirname(os.path.abspath(__file__)), "processor-sample.img.xz")
    with tempfile.TemporaryDirectory() as work:
        image, mount = work + "/image", work + "/mount"
        write(image, bytes(2 << 20))
        subprocess.run(f"mkntfs -F -Q -q -T -s 512 -c {CLUSTER} -p 0 -H 255 -S 63 -L SAMPLE".split()
                       + [image], check=True)
        os.mkdir(mount)
        driver = subprocess.Popen(["ntfs-3g", "-o", "no_detach,compression", image, mount])
        while not os.path.ismount(mount) and driver.poll() is None:
            time.sleep(0.1)
        try:
            os.chdir(mount)
            fill()
        finally:
            os.chdir("/")
            subprocess.run(["umount", mount], check=True)
            driver.wait()
        with open(image, "rb") as file:
            write(output, lzma.compress(file.read(), preset=9))


main()
