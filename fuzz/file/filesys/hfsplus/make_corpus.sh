#!/usr/bin/env bash
# Makes the HFS+ inputs of fuzz/corpus/hfsplus/ whose journal or names matter, with the volume maker
# of the tests. The journal's old content is cleared first, since it would only take room.
#   journal-new: a journal that asks to be set up at mount, and files whose names hold combining
#   marks and Greek letters with tonos.
#   journal-full: a journal whose transactions turn the volume into one with those files.
#   other-case: a root whose file has the name of the folder that the walk creates, in another case
#   and with an ignorable unit, so that lookups weigh a stored name that matches in another case.
# Usage: fuzz/file/filesys/hfsplus/make_corpus.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
oracle=$here/../../../../tests/oracle
corpus=$here/../../../corpus/hfsplus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/files"
for name in $'Cafe\u0301' $'\u0391\u0301\u03b8\u03b7\u0301\u03bd\u03b1' $'o\u0308\u0323\u0301' plain; do
  printf 'content of %s' "$name" >"$work/files/$name"
done
added=()
for file in "$work/files"/*; do added+=(--add "$file"); done

volume() {
  python3 "$oracle/hfsplus_format.py" --journal --size 10485760 --clump 8192 "$@"
  python3 - "${@: -1}" <<'PYTHON'
import struct, sys
# The volume header's journal info block and block size, and the journal's place in that block.
HEADER, INFO_BLOCK, BLOCK_SIZE, JOURNAL = 1024, 12, 40, 36
with open(sys.argv[1], "r+b") as image:
    data = bytearray(image.read())
    block_size = struct.unpack_from(">I", data, HEADER + BLOCK_SIZE)[0]
    info = struct.unpack_from(">I", data, HEADER + INFO_BLOCK)[0] * block_size
    offset, size = struct.unpack_from(">QQ", data, info + JOURNAL)
    data[offset:offset + size] = bytes(size)
    image.seek(0)
    image.write(data)
PYTHON
}

volume "${added[@]}" "$work/new"
python3 "$here/../../../pack_volume.py" "$work/new" "$corpus/journal-new"

volume "$work/earlier"
python3 "$oracle/hfsplus_journal.py" "$work/earlier" "$work/new"
python3 "$here/../../../pack_volume.py" "$work/earlier" "$corpus/journal-full"

mkdir "$work/other"
printf 'a file' >"$work/other/"$'NEW \u200cDirectory'
python3 "$oracle/hfsplus_format.py" --size 1048576 --add "$work/other/"* "$work/other-case"
python3 "$here/../../../pack_volume.py" "$work/other-case" "$corpus/other-case"
ls -l "$corpus"
