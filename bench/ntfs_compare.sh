#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Full optimization of an NTFS image against copying its files out and back in through ntfs-3g:
#   bench/ntfs_compare.sh [WORKDIR [ROW...]]       rows: analysis optimize copy (all by default)
# The image: make_image --ntfs, 1 GiB, 20,000 files, 4 KiB clusters, seed 5. Rows, each on its own
# copy of the image:
#   analysis  VantreloCmd -a 1 (the read path; the image must stay byte-identical)
#   optimize  VantreloCmd -a 4
#   copy      every file copied out through a read-only ntfs-3g mount, a fresh mkntfs of the same
#             size and cluster size, every file copied back through ntfs-3g
# For each: the time, the bytes the writers wrote and their write calls (the kernel's count for the
# program, or for mkntfs and the ntfs-3g driver of the copy), the gaps and fragmented items of an
# analysis of the result, and the checks: ntfsresize -i -f -P and every file's bytes against the
# original's through read-only ntfs-3g mounts. Prints one Markdown table row per run. Needs a built
# linux-release tree, root and FUSE.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${VANTRELO_CMD:-$here/build/linux-release/console/VantreloCmd}
make_image=${VANTRELO_MAKE_IMAGE:-$here/build/linux-release/tools/make_image}
work=${1:-$(mktemp -d /dev/shm/vantrelo-ntfs-bench.XXXXXX)}
shift || true
rows=("${@:-analysis}")
[ $# -gt 0 ] || rows=(analysis optimize copy)
mkdir -p "$work"
# The journal stays with the benchmark's files, and the instance check meets only its own runs.
export XDG_STATE_HOME=$work/state VANTRELO_TEST_INSTANCE_SCOPE=ntfs-bench-$$
original=$work/original.img img=$work/run.img mnt=$work/mnt mnt2=$work/mnt2
mkdir -p "$mnt" "$mnt2"
[ -f "$original" ] || "$make_image" --ntfs --quiet --size 1G --files 20000 --seed 5 --cluster 4096 "$original"

now() { date +%s.%N; }

# io_of COMMAND...: runs it in a subshell and prints "wchar syscw" of the subshell and its children.
io_of() {
  (
    "$@" >/dev/null 2>&1 || true
    awk '/^wchar:/ { w = $2 } /^syscw:/ { c = $2 } END { print w, c }' "/proc/$BASHPID/io"
  )
}

# layout IMG: "gaps fragmented" from an analysis run's end report.
layout() {
  local out
  out=$("$cmd" -a 1 -l "" "$1" 2>&1 || true)
  echo "$(sed -n 's/^- Number of gaps: \([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/^- Number of fragmented items: \([0-9]*\).*/\1/p' <<<"$out")"
}

same_files() {  # every file of the original, byte for byte, in the image (read-only mounts)
  ntfs-3g -o ro "$original" "$mnt"
  ntfs-3g -o ro "$img" "$mnt2"
  local same=identical
  diff -r -q "$mnt" "$mnt2" >/dev/null 2>&1 || same=CHANGED
  umount "$mnt2"
  umount "$mnt"
  echo $same
}

# The ntfs-3g driver in the foreground, as a child of the accounting subshell; the caller unmounts.
driver() { ntfs-3g -o no_detach "$@"; }

copy_out_and_back() {
  local out=$work/out io
  rm -rf "$out"
  mkdir -p "$out"
  ntfs-3g -o ro "$img" "$mnt"
  cp -a "$mnt/." "$out/"
  umount "$mnt"
  io=$(io_of mkntfs -q -F -f -c 4096 "$img")
  io_of driver "$img" "$mnt" >"$work/driver.io" &
  local accounting=$!
  for _ in $(seq 1 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
  cp -a "$out/." "$mnt/"
  umount "$mnt"
  wait "$accounting"
  rm -rf "$out"
  read -r w1 c1 <<<"$io"
  read -r w2 c2 <"$work/driver.io"
  echo "$((w1 + w2)) $((c1 + c2))"
}

echo "| run | time | written | write calls | gaps | fragmented items | checks |"
echo "|---|---|---|---|---|---|---|"
read -r gaps fragmented <<<"$(layout "$original")"
echo "| the image as made | - | - | - | $gaps | $fragmented | - |"
for row in "${rows[@]}"; do
  cp --sparse=always "$original" "$img"
  start=$(now)
  case $row in
    analysis) io=$(io_of "$cmd" -a 1 -l "" "$img") ;;
    optimize) io=$(io_of "$cmd" -a 4 -l "" "$img") ;;
    copy) io=$(copy_out_and_back) ;;
    *) echo "ntfs_compare.sh: no row $row" >&2 && exit 2 ;;
  esac
  end=$(now)
  read -r written calls <<<"$io"
  checks=$(ntfsresize -i -f -P "$img" >/dev/null 2>&1 && echo clean || echo "NOT CLEAN")
  checks="$checks, files $(same_files)"
  [ "$row" = analysis ] && { cmp -s "$original" "$img" && checks="$checks, image byte-identical" || checks="$checks, IMAGE CHANGED"; }
  read -r gaps fragmented <<<"$(layout "$img")"
  printf '| %s | %.2f s | %.1f MiB | %d | %s | %s | %s |\n' "$row" "$(echo "$end - $start" | bc)" \
    "$(echo "$written / 1048576" | bc -l)" "$calls" "$gaps" "$fragmented" "$checks"
done
rm -f "$img"
