#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes a fragmented FAT32 image from the machine's own trees with mtools: copy trees in, then
# three rounds of deleting every other file, growing some files and copying another tree in.
#   bench/real_tree_image.sh OUT.img [SIZE_KIB]
set -euo pipefail
out=$1
kib=${2:-1048576}
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0
rm -f "$out"
mkfs.fat -F 32 -s 8 -n REALTREE -C "$out" "$kib" >/dev/null

put() {  # put HOSTDIR NAME: the tree under ::/NAME; names mtools refuses are left out
  [ -d "$1" ] || return 0
  mmd -i "$out" "::/$2" 2>/dev/null || true
  mcopy -i "$out" -s -D o "$1"/* "::/$2/" >/dev/null 2>&1 || true
}
files() { mdir -i "$out" -/ -b ::/ 2>/dev/null | grep -v '/$' || true; }
drop_every_other() { files | awk 'NR % 2 == 0' | xargs -r -d '\n' -n 200 mdel -i "$out" >/dev/null 2>&1 || true; }
grow_some() {  # every 13th file rewritten at twice its size, so it is allocated afresh
  local scratch
  scratch=$(mktemp -d)
  files | awk 'NR % 13 == 0 && n++ < 150' | while IFS= read -r f; do
    mcopy -i "$out" -n "$f" "$scratch/x" 2>/dev/null || continue
    cat "$scratch/x" "$scratch/x" >"$scratch/y"
    mcopy -i "$out" -o "$scratch/y" "$f" 2>/dev/null || true
  done
  rm -rf "$scratch"
}

put /usr/share/doc doc
py=$(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | head -1 || true)
put "${py:-/nonexistent}" python
drop_every_other
put /usr/share/locale locale
grow_some
drop_every_other
put /usr/include/linux include/linux
put /usr/include/c++ include/c++
put /usr/include/x86_64-linux-gnu include/x86_64-linux-gnu
grow_some
drop_every_other
put /usr/share/man/man3 man/man3
put /usr/share/man/man5 man/man5
put /usr/share/man/man8 man/man8
grow_some
