#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes a fragmented FAT32 image from the machine's own trees with mtools: documentation and a
# Python library are copied in, then three rounds of deleting every other file, copying another
# tree in (locales, headers, then manual pages and more of the Python library) and growing some
# files. The last copy is sized so that the image ends with about the files, folders and bytes
# asked for (by default 7,479 files in 2,531 folders, 413 MiB), as far as the machine's trees hold
# them.
#   bench/real_tree_image.sh OUT.img [SIZE_KIB]
# REAL_TREE_FILES, REAL_TREE_FOLDERS and REAL_TREE_MIB change the aims. Prints the image's files,
# folders and bytes on the last line.
set -euo pipefail
out=$1
kib=${2:-1048576}
want_files=${REAL_TREE_FILES:-7479}
want_folders=${REAL_TREE_FOLDERS:-2531}
want_bytes=$((${REAL_TREE_MIB:-413} * 1048576))
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0
stage=$(mktemp -d "${TMPDIR:-/tmp}/real-tree.XXXXXX")
trap 'rm -rf "$stage"' EXIT
rm -f "$out"
mkfs.fat -F 32 -s 8 -n REALTREE -C "$out" "$kib" >/dev/null

# stage [FILES BYTES FOLDERS] HOSTDIR=NAME...: a tree of links under $stage/NAME to the host's
# files, in name order; with the three limits, until FILES files, BYTES bytes or FOLDERS new
# folders would be passed (a file in a new folder is then left out), and a file that would take
# more than twice the bytes left per file is passed over and each folder takes no more than its
# share of the files, so that the limits are met together.
stage() {
  rm -rf "$stage/tree"
  mkdir -p "$stage/tree"
  python3 - "$stage/tree" "$@" <<'EOF'
import os, sys
root, sources = sys.argv[1], sys.argv[2:]
limited = "=" not in sources[0]
files, size, folders = (int(value) for value in sources[:3]) if limited else (1, 1, 1)
made = {}  # folder: files staged in it
taken = set()
# With limits every folder first takes its share of the files, so that the folders are met too;
# what the share leaves goes to the folders already made.
share = max(1, -(-files // max(1, folders))) if limited else 0
for cap in ([share, None] if limited else [None]):
    for source in sources[3:] if limited else sources:
        host, name = source.split("=", 1)
        if not os.path.isdir(host):
            continue
        for top, dirs, names in os.walk(host):
            dirs.sort()
            folder = os.path.join(root, name, os.path.relpath(top, host))
            for entry in sorted(names):
                if limited and (files <= 0 or size <= 0):
                    break
                path = os.path.join(top, entry)
                if path in taken or not os.path.isfile(path):
                    continue
                length = os.path.getsize(path)
                if limited and length > 2 * size / files:
                    continue
                if folder not in made:
                    new = []
                    at = folder
                    while at != root and at not in made and not os.path.isdir(at):
                        new.append(at)
                        at = os.path.dirname(at)
                    if limited and (cap is None or len(new) > folders):
                        continue
                    folders -= len(new)
                    for at in new:
                        made[at] = 0
                    os.makedirs(folder, exist_ok=True)
                if cap is not None and made[folder] >= cap:
                    continue
                made[folder] += 1
                taken.add(path)
                os.symlink(os.path.realpath(path), os.path.join(folder, entry))
                files -= 1
                size -= length
EOF
}

# put: the staged tree into the image's root; names mtools refuses are left out.
put() {
  local entry
  for entry in "$stage/tree"/*; do
    [ -e "$entry" ] || continue
    mmd -i "$out" "::/$(basename "$entry")" 2>/dev/null || true
    mcopy -i "$out" -s -D o "$entry"/* "::/$(basename "$entry")/" >/dev/null 2>&1 || true
  done
}

listing() { mdir -i "$out" -/ -b ::/ 2>/dev/null || true; }
files() { listing | grep -v '/$' || true; }
count_files() { files | wc -l; }
count_folders() { listing | grep -c '/$' || true; }
count_bytes() {  # the bytes of every file, from the total of the listing
  mdir -i "$out" -/ ::/ 2>/dev/null | awk '/^ +[0-9]+ files +[0-9 ]+ bytes$/ { line = $0 }
    END { sub(/^ *[0-9]+ files */, "", line); sub(/ bytes$/, "", line); gsub(/ /, "", line); print line + 0 }'
}
grow_to() {  # grow_to BYTES: every third file rewritten at four times its size until the files hold BYTES
  local scratch have size pass f
  have=$(count_bytes)
  scratch=$(mktemp -d "$stage/grow.XXXXXX")
  for pass in 1 2 3 4; do
    [ "$have" -lt "$1" ] || break
    while IFS= read -r f; do
      [ "$have" -lt "$1" ] || break
      mcopy -i "$out" -n "$f" "$scratch/x" 2>/dev/null || continue
      cat "$scratch/x" "$scratch/x" "$scratch/x" "$scratch/x" >"$scratch/y"
      mcopy -i "$out" -o "$scratch/y" "$f" 2>/dev/null || continue
      size=$(stat -c %s "$scratch/x")
      have=$((have + 3 * size))
    done < <(files | awk -v pass="$pass" 'NR % 3 == pass % 3')
  done
  rm -rf "$scratch"
}
drop_every_other() { files | awk 'NR % 2 == 0' | xargs -r -d '\n' -n 200 mdel -i "$out" >/dev/null 2>&1 || true; }
grow_some() {  # every 13th file rewritten at twice its size, so it is allocated afresh
  local scratch
  scratch=$(mktemp -d "$stage/grow.XXXXXX")
  files | awk 'NR % 13 == 0 && n++ < 150' | while IFS= read -r f; do
    mcopy -i "$out" -n "$f" "$scratch/x" 2>/dev/null || continue
    cat "$scratch/x" "$scratch/x" >"$scratch/y"
    mcopy -i "$out" -o "$scratch/y" "$f" 2>/dev/null || true
  done
  rm -rf "$scratch"
}

unlimited_bytes=1000000000000
py=$(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | head -1 || true)
stage /usr/share/doc=doc "${py:-/nonexistent}=python"
put
drop_every_other
stage /usr/share/locale=locale
put
grow_some
drop_every_other
stage /usr/include/linux=include/linux /usr/include/c++=include/c++ \
  /usr/include/x86_64-linux-gnu=include/x86_64-linux-gnu /usr/share/man/man3=man/man3 /usr/share/man/man5=man/man5 \
  /usr/share/man/man8=man/man8
put
grow_some
drop_every_other
# The last copy makes up the files and folders that the aims still ask for, and growing files
# (each rewritten at four times its size) the bytes: the machine's trees of these kinds hold fewer
# large files than the aims' average.
have_files=$(count_files)
have_folders=$(count_folders)
stage $((want_files - have_files)) $unlimited_bytes $((want_folders - have_folders)) \
  /usr/lib/python3/dist-packages=python/dist-packages /usr/include=include2 /usr/share/man=man2
put
grow_some
grow_to $want_bytes
echo "$(count_files) files, $(count_folders) folders, $(count_bytes) bytes"
