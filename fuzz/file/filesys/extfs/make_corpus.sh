#!/usr/bin/env bash
# Makes the ext inputs of fuzz/corpus/extfs/ that need a volume in a given state: mkfs.ext4 fills
# it from a tree, and e2fsck -D gives its directories hashed indexes. Both have 1 KiB blocks in
# groups of 256, group checksums and TEA directory hashing.
#   hashed-tea: a directory of long names that spans blocks; the groups whose block bitmaps were
#   written are full, and so are the first group's inodes, so that the target's writes go to groups
#   whose bitmaps were never written.
#   two-level-index: a directory of 600 links to one file, with long names, whose index has two
#   levels.
# Usage: fuzz/file/filesys/extfs/make_corpus.sh
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../../corpus/extfs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/image
tree=$work/tree

format() {
  rm -f "$image"
  truncate -s 4M "$image"
  mkfs.ext4 -q -F -b 1024 -g 256 -N 64 \
    -O ^resize_inode,^flex_bg,^has_journal,^metadata_csum,uninit_bg -d "$tree" "$image"
  debugfs -w -R 'ssv def_hash_version tea' "$image" 2>/dev/null
  e2fsck -fyD "$image" >/dev/null 2>&1 || [ $? -le 1 ]
}

# hashed FILL-BLOCKS EXTRA-FILES
hashed() {
  rm -rf "$tree"
  mkdir -p "$tree/hashed" "$tree/fill"
  for i in $(seq -w 1 30); do
    : >"$tree/hashed/an-entry-whose-name-is-long-enough-to-fill-blocks-sooner-$i"
  done
  for i in $(seq 1 "$2"); do : >"$tree/fill/$i"; done
  # One byte in each block, since blocks of zeros are left as holes.
  python3 -c "import sys; sys.stdout.buffer.write(b'x'.ljust(1024, b'\\0') * $1)" >"$tree/fill/data"
  format
}

# The free blocks of the groups whose block bitmaps were written, and the first group's free
# inodes.
written_groups() {
  dumpe2fs "$image" 2>/dev/null | awk '
    /^Group/ { written = !/BLOCK_UNINIT/; group = $2 + 0 }
    / free blocks, / { if (written) blocks += $1; if (group == 0) inodes = $4 }
    END { print blocks, inodes }'
}

hashed 1 0
read -r blocks inodes < <(written_groups)
hashed $((blocks - 4)) "$inodes"
python3 "$here/../../../pack_volume.py" "$image" "$corpus/hashed-tea"

rm -rf "$tree"
mkdir -p "$tree/deep"
: >"$tree/deep/0"
long=$(printf 'l%.0s' {1..200})
for i in $(seq 1 600); do ln "$tree/deep/0" "$tree/deep/$long-$i"; done
format
debugfs -R 'htree /deep' "$image" 2>/dev/null | grep -q 'Indirect levels: 1'
python3 "$here/../../../pack_volume.py" "$image" "$corpus/two-level-index"
ls -l "$corpus"
