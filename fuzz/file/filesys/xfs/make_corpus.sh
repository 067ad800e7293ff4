#!/usr/bin/env bash
# Makes the XFS inputs of fuzz/corpus/xfs/ that need more than a small volume: mkfs.xfs fills
# 1 KiB blocks from a prototype, then xfs_db sets extended attributes.
#   attributes-v5, attributes-v4: files whose attributes are short (with an access list and inode
#   flags), in a leaf, in a node and (in version 5) in remote blocks; a directory in leaf form;
#   and one whose many long names, each beside a data block of its own file, fragment its blocks
#   so that their map is a B-tree.
# Usage: fuzz/file/filesys/xfs/make_corpus.sh
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../../corpus/xfs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make NAME MKFS-OPTIONS WIDE-ENTRIES
make() {
  local name=$1 options=$2 wide=$3 proto=$work/proto image=$work/image
  : >"$work/empty"
  printf '\0' >"$work/zero"
  printf 'file' >"$work/four"
  {
    printf 'boot\n0 0\nd--755 0 0\n'
    for file in short leaf node remote; do
      printf 'x%s ---644 0 0 %s\n' "$file" "$work/four"
    done
    printf 'leaf d--755 0 0\n'
    for i in $(seq -w 1 60); do printf 'entry-%s ---644 0 0 %s\n' "$i" "$work/empty"; done
    printf '$\nwide d--755 0 0\n'
    for i in $(seq -w 1 "$wide"); do
      printf '%s%s ---644 0 0 %s\n' "$(printf 'n%.0s' {1..200})" "$i" "$work/zero"
    done
    printf '$\n$\n'
  } >"$proto"
  rm -f "$image"
  truncate -s 300M "$image"
  mkfs.xfs -q -f -K -b size=1024 -L fuzz $options -p "$proto" "$image"
  local commands=(-c 'path /xshort' -c 'write core.immutable 1' -c 'write core.nodump 1' -c inode)
  commands+=(-c 'attr_set -v 20 user.one' -c 'attr_set -r -v 3 trusted' -c 'attr_set -r -v 40 SGI_ACL_FILE')
  commands+=(-c 'path /xleaf' -c inode)
  for i in $(seq 1 12); do commands+=(-c "attr_set -v 60 user.leaf-$i"); done
  commands+=(-c 'path /xnode' -c inode)
  for i in $(seq 1 80); do commands+=(-c "attr_set -v 40 user.node-attribute-$i"); done
  commands+=(-c 'path /xremote' -c inode -c 'attr_set -s -v 5 selinux')
  # xfs_db stops on a remote value in version 4.
  [[ $options == *crc=0* ]] || commands+=(-c 'attr_set -v 3000 user.big')
  xfs_db -x "${commands[@]}" "$image" >/dev/null
  local short
  short=$(xfs_db -r -c 'ls /' "$image" | awk '$(NF - 1) == "xshort" { print $2 }')
  # xfs_db fills every value with one letter; the access list gets entries for its owner, its group
  # and everyone else, and in version 5 its inode a checksum again.
  python3 - "$image" <<'PYTHON'
import struct, sys
with open(sys.argv[1], "r+b") as image:
    data = bytearray(image.read())
    name = b"SGI_ACL_FILE"
    at = data.index(name + b"v" * 40) + len(name)
    entries = [(0x01, 6), (0x04, 4), (0x20, 4)]
    data[at:at + 40] = struct.pack(">I", 3) + b"".join(struct.pack(">IIHH", tag, 0, permissions, 0)
                                                       for tag, permissions in entries)
    image.seek(0)
    image.write(data)
PYTHON
  [[ $options == *crc=0* ]] || xfs_db -x -c "inode $short" -c 'crc -r' "$image" >/dev/null
  python3 "$here/../../../pack_volume.py" "$image" "$corpus/$name"
}

make attributes-v5 '-m bigtime=0' 420
make attributes-v4 '-m crc=0' 150
ls -l "$corpus"
