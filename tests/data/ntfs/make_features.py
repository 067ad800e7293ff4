#!/usr/bin/env python3
"""Makes features.img.xz, a volume with what only a mounted ntfs-3g can create, and the key of its
encrypted files. Run it as root in this folder; the tests use the committed result."""

import hashlib
import os
import random
import re
import struct
import subprocess
import tempfile
import time

IV_BASES = {"aes-256-cbc": (0x5816657BE9161312, 0x1989ADBE44918961), "des-ede3-cbc": (0x169119629891AD13,)}
work = tempfile.mkdtemp()
image, mount = work + "/features.img", work + "/mnt"
rng = random.Random(1)


def run(command, data=None):
    return subprocess.run(command, shell=True, input=data, check=True, stdout=subprocess.PIPE).stdout


def write(path, data):
    with open(mount + path, "wb") as file:
        file.write(data)


def set_attribute(path, name, value):
    os.setxattr(mount + path, "system.ntfs_" + name, value, follow_symlinks=False)


def add_wof_file(path, content, algorithm, chunk_size):
    """A compressed resource of a WIM archive has the layout of the WOF stream."""
    source = tempfile.mkdtemp(dir=work)
    with open(source + "/file", "wb") as file:
        file.write(content)
    run(f"wimcapture {source} {source}.wim --compress=xpress --chunk-size={chunk_size}")
    blobs = run(f"wiminfo {source}.wim --blobs").decode()
    pattern = rf"Uncompressed size += {len(content)} bytes\nCompressed size += (\d+) bytes\nOffset in WIM += (\d+)"
    size, offset = map(int, re.search(pattern, blobs).groups())
    write(path, b"")
    os.truncate(mount + path, len(content))
    write(path + ":WofCompressedData", open(source + ".wim", "rb").read()[offset : offset + size])
    set_attribute(path, "reparse_data", struct.pack("<IHHIIII", 0x80000017, 16, 0, 1, 2, 1, algorithm))


def key_fields(thumbprint, fek):
    encrypted = run(f"openssl pkeyutl -encrypt -certin -inkey {work}/user.pem", fek)[::-1]
    block = struct.pack("<5I", 20, 20, 0, 0, 0) + thumbprint
    credential = struct.pack("<7I", 28 + len(block), 0, 3, len(block), 28, 0, 0) + block
    start = 20 + len(credential)
    return struct.pack("<6I", 1, start + len(encrypted), 20, len(encrypted), start, 0) + credential + encrypted


def add_encrypted_file(path, content, cipher, algorithm, key_size, thumbprint, as_agent=False):
    key = rng.randbytes(key_size)
    padding = -len(content) % 512
    padded, sectors = content + bytes(padding), b""
    for offset in range(0, len(padded), 512):
        iv = b"".join(struct.pack("<Q", base + offset) for base in IV_BASES[cipher])
        sectors += run(f"openssl enc -{cipher} -nopad -K {key.hex()} -iv {iv.hex()}", padded[offset : offset + 512])
    fek = struct.pack("<4I", key_size, key_size * 8, algorithm, 0) + key
    users = key_fields(bytes(20) if as_agent else thumbprint, fek)
    agents = key_fields(thumbprint, fek) if as_agent else b""
    size = 76 + len(users) + len(agents)
    header = struct.pack("<4I48x3I", size, 0, 2, 0, 76, 76 + len(users) if as_agent else 0, 0)
    write(path, sectors + struct.pack("<H", padding))
    set_attribute(path, "efsinfo", header + users + agents)


def fill():
    text = b"".join(b"line %d\n" % (n * n % 1009) for n in range(2200))
    content = text + rng.randbytes(9000) + b"a" * 5000 + b"b" * 100 + b"end"
    write("/plain", content)
    write("/short", content[:1300])

    os.mkdir(mount + "/wof")
    for algorithm, chunk_size in ((0, 4096), (2, 8192), (3, 16384)):
        add_wof_file(f"/wof/{chunk_size}", content, algorithm, chunk_size)
    add_wof_file("/wof/raw", content[len(text) :][:1000], 0, 4096)
    add_wof_file("/wof/lzx", content[:1000], 1, 4096)

    os.mkdir(mount + "/efs")
    thumbprint = hashlib.sha1(open("user.cer", "rb").read()).digest()
    add_encrypted_file("/efs/aes", content[:1300], "aes-256-cbc", 0x6610, 32, thumbprint)
    add_encrypted_file("/efs/3des", content[:1300], "des-ede3-cbc", 0x6603, 24, thumbprint)
    add_encrypted_file("/efs/agent", content[:1300], "aes-256-cbc", 0x6610, 32, thumbprint, as_agent=True)
    add_encrypted_file("/efs/foreign", content[:1300], "aes-256-cbc", 0x6610, 32, bytes(20))
    add_encrypted_file("/efs/unknown", content[:1300], "aes-256-cbc", 0x660E, 32, thumbprint)

    os.mkdir(mount + "/names")
    write("/names/Long File Name.txt", b"long")
    set_attribute("/names/Long File Name.txt", "dos_name", b"LONGFI~1.TXT")
    write("/names/identified", b"id")
    set_attribute("/names/identified", "object_id", bytes(range(1, 17)))
    for number in range(30):
        write(f"/names/twin{number}", b"lower")
        write(f"/names/TWIN{number}", b"UPPER")

    os.mkdir(mount + "/compressed")
    set_attribute("/compressed", "attrib", struct.pack("<I", 0x800))
    write("/compressed/file", content)


run(f"openssl req -x509 -newkey rsa:1024 -nodes -days 36500 -subj /CN=test -keyout {work}/key.pem"
    f" -addext extendedKeyUsage=1.3.6.1.4.1.311.10.3.40 -out {work}/user.pem 2>/dev/null")
run(f"openssl x509 -in {work}/user.pem -outform DER -out user.cer")
run(f"openssl rsa -in {work}/key.pem -outform MSBLOB -out user.key")
run(f"truncate -s 2M {image} && mkntfs -F -Q -q -T -p 0 -H 255 -S 63 -c 512 -L Features {image} && mkdir {mount}")
driver = subprocess.Popen(["ntfs-3g", "-o", "no_detach,efs_raw,compression,streams_interface=windows", image, mount])
while not os.path.ismount(mount):
    time.sleep(0.1)
try:
    fill()
finally:
    run(f"umount {mount}")
    driver.wait()
run(f"xz -9e <{image} >features.img.xz")
print("The PEM key, for checking the files with ntfsdecrypt, is in", work)
