#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Full optimization against copying out and back, on FAT images made with the machine's own tools:
#   bench/fat_compare.sh [WORKDIR]
# For each image: VantreloCmd -a 4, VantreloCmd -a 4 --pack, and copying everything out with
# mcopy -s, mkfs.fat with the same geometry, copying back and sync. Each is run on its own copy of
# the image, once timed and once under strace for the bytes written and the flushes; the result is
# checked with fsck.fat -n and by comparing every file with the original's. Prints one table row
# per run (Markdown). Needs a built linux-release tree, mtools, dosfstools and strace.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${VANTRELO_CMD:-$here/build/linux-release/console/VantreloCmd}
work=${1:-$(mktemp -d /dev/shm/vantrelo-bench.XXXXXX)}
mkdir -p "$work"
export MTOOLS_SKIP_CHECK=1
# The program's runs here meet only each other in its instance check, not other copies running on
# the machine.
export VANTRELO_TEST_INSTANCE_SCOPE=${VANTRELO_TEST_INSTANCE_SCOPE:-bench-$$}
fsck=$(command -v fsck.fat || echo /usr/sbin/fsck.fat)
mkfs=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)

# ---- images ---------------------------------------------------------------------------------

# mtools_image OUT FAT KIB SECTORS_PER_CLUSTER PERCENT_FULL SEED: files of random size written in,
# every third deleted, then more written into the holes until the volume is that full.
mtools_image() {
  local out=$1 fat=$2 kib=$3 spc=$4 full=$5 seed=$6
  rm -f "$out"
  "$mkfs" -F "$fat" -s "$spc" -n BENCH -C "$out" "$kib" >/dev/null
  local cluster=$((spc * 512)) total_bytes=$((kib * 1024))
  local src="$work/src.$$"
  python3 - "$src" "$seed" "$total_bytes" "$cluster" "$full" <<'EOF'
import os, random, sys
src, seed, total, cluster, full = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rnd = random.Random(seed)
def tree(root, budget):
    os.makedirs(root, exist_ok=True)
    folders = [root]
    for i in range(max(4, int(budget / cluster / 40))):
        parent = rnd.choice(folders)
        folders.append(os.path.join(parent, "folder %d" % i))
        os.makedirs(folders[-1], exist_ok=True)
    used = 0
    n = 0
    while used < budget:
        size = int(rnd.paretovariate(1.2) * cluster * 0.7)
        size = min(size, budget // 20 + 1)
        with open(os.path.join(rnd.choice(folders), "file %d.bin" % n), "wb") as f:
            f.write(rnd.randbytes(size))
        used += (size + cluster - 1) // cluster * cluster
        n += 1
tree(os.path.join(src, "first"), total * full // 100 * 2 // 3)
tree(os.path.join(src, "second"), total * full // 100 // 2)
EOF
  mcopy -i "$out" -s "$src/first" ::/ >/dev/null 2>&1 || true
  mdir -i "$out" -/ -b ::/ | grep -v '/$' | awk 'NR % 3 == 0' | xargs -r -d '\n' -n 200 mdel -i "$out" >/dev/null 2>&1 || true
  mcopy -i "$out" -s "$src/second" ::/ >/dev/null 2>&1 || true  # stops where the volume is full
  rm -rf "$src"
}

# ---- measuring ------------------------------------------------------------------------------

# The program refuses to run beside another copy of itself; such a run is tried again.
vantrelo() {
  local out status
  for _ in $(seq 1 600); do
    status=0
    out=$("$cmd" "$@" 2>&1) || status=$?
    grep -q 'I am already running' <<<"$out" || break
    sleep 0.5
  done
  printf '%s\n' "$out"
  return $status
}

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc; }

# strace_io LOG: bytes written and flushes of a traced run.
strace_io() {
  awk '
    /(^|[ ])(write|pwrite64|pwritev|pwritev2)\(/ { if (match($0, /= [0-9]+$/)) bytes += substr($0, RSTART + 2) }
    /(^|[ ])(fsync|fdatasync|sync|syncfs)\(/ { flushes++ }
    END { printf "%d %d\n", bytes, flushes }' "$1"
}

# layout IMG [TOP]: "gaps free_outside_last free fragmented_files fragmented_folders top
# gaps_from_top" by the image's FAT and an analysis run; TOP is the run's FreeSpaceTop (the
# analysis's own when not given).
layout() {
  local out
  out=$(vantrelo -a 1 -d 3 --list-fragmented -l "" "$1")
  local top=${2:-$(sed -n 's/^FreeSpaceTop=\([0-9]*\).*/\1/p' <<<"$out" | head -1)}
  local files folders whole above
  folders=$(grep -c 'Fragmented: .*, 0 bytes\.$' <<<"$out" || true)
  files=$(($(grep -c '^  Fragmented: ' <<<"$out" || true) - folders))
  whole=$(python3 "$here/bench/fat_gaps.py" "$1" 0)
  above=$(python3 "$here/bench/fat_gaps.py" "$1" "${top:-0}")
  echo "$whole $files $folders ${top:-0} ${above%% *}"
}

# share PART WHOLE: PART as a percentage of WHOLE.
share() { if [ "$2" -gt 0 ]; then echo "scale=2; 100 * $1 / $2" | bc; else echo 0; fi; }

# packing LOG: "beyond → moved", the packing step's two figures at level 2.
packing() {
  local beyond moved
  beyond=$(cut -f2- "$1" | sed -n 's/^Packing up to [0-9]*: \([0-9]*\) used clusters lie beyond it$/\1/p')
  moved=$(cut -f2- "$1" | sed -n 's/^Packing moved \([0-9]*\) clusters$/\1/p')
  echo "${beyond:--} → ${moved:--}"
}

# most_moves LOG: the most move requests that one item got.
most_moves() {
  cut -f2- "$1" | awk '/^  Moving / { n[path]++ } !/^  / { path = $0 } END { m = 0; for (p in n) if (n[p] > m) m = n[p]; print m }'
}

same_files() {  # same_files A B: every file of A's tree is in B's, byte for byte
  local a="$work/tree.a" b="$work/tree.b"
  rm -rf "$a" "$b"
  mkdir -p "$a" "$b"
  mcopy -i "$1" -s -n ::/ "$a" >/dev/null 2>&1
  mcopy -i "$2" -s -n ::/ "$b" >/dev/null 2>&1
  local same=yes
  diff -r -q "$a" "$b" >/dev/null 2>&1 || same=no
  rm -rf "$a" "$b"
  echo $same
}

copy_out_and_back() {  # IMG MKFS_ARGS...
  local img=$1
  shift
  local out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  local size
  size=$(($(stat -c %s "$img") / 1024))
  mcopy -i "$img" -s -n ::/ "$out" >/dev/null 2>&1
  rm -f "$img"
  "$mkfs" "$@" -C "$img" "$size" >/dev/null
  (cd "$out" && mcopy -i "$img" -s ./* ::/ >/dev/null 2>&1)
  sync
  rm -rf "$out"
}

run_row() {  # NAME IMAGE KIND MKFS_ARGS...
  local name=$1 orig=$2 kind=$3
  shift 3
  local img="$work/run.img" traced="$work/traced.img" trace="$work/trace.log" log="$work/run.log"
  cp "$orig" "$img"
  cp "$orig" "$traced"
  local start end most="-" pack="-"
  case $kind in
    copy)
      start=$(now); copy_out_and_back "$img" "$@"; end=$(now)
      strace -f -qq -e trace=write,pwrite64,pwritev,fsync,fdatasync,sync,syncfs -o "$trace" \
        bash -c "$(declare -f copy_out_and_back); work=$work mkfs=$mkfs; copy_out_and_back \"\$@\"" _ "$traced" "$@"
      ;;
    a4 | pack)
      local extra=()
      [ "$kind" = pack ] && extra=(--pack)
      # Timed per attempt: a start refused beside another copy is not counted.
      for _ in $(seq 1 600); do
        cp "$orig" "$img"
        start=$(now)
        "$cmd" -a 4 "${extra[@]}" -l "" "$img" >"$work/timed.out" 2>&1 || true
        end=$(now)
        grep -q 'I am already running' "$work/timed.out" || break
        sleep 0.5
      done
      # The traced run also logs every move, for the most moves of one item.
      for _ in $(seq 1 600); do
        cp "$orig" "$traced"
        strace -f -qq -e trace=write,pwrite64,pwritev,fsync,fdatasync,sync,syncfs -o "$trace" \
          "$cmd" -a 4 "${extra[@]}" -d 3 -l "$log" "$traced" >"$work/traced.out" 2>&1 || true
        grep -q 'I am already running' "$work/traced.out" || break
        sleep 0.5
      done
      most=$(most_moves "$log")
      [ "$kind" = pack ] && pack=$(packing "$log")
      ;;
  esac
  local io clean same
  io=$(strace_io "$trace")
  # The program's own console output is written too: the image's share is nearly all of it.
  "$fsck" -n "$img" >/dev/null 2>&1 && clean=clean || clean=DAMAGED
  same=$(same_files "$orig" "$img")
  local top=""
  [ -f "$log" ] && top=$(cut -f2- "$log" | sed -n 's/^FreeSpaceTop=\([0-9]*\).*/\1/p' | head -1)
  read -r gaps outside free files folders top above <<<"$(layout "$img" "$top")"
  read -r bytes flushes <<<"$io"
  printf '| %s | %s | %.2f s | %.1f MiB | %d | %d | %d (%s %%) | %d | %d / %d | %s | %s | %s, files %s |\n' "$name" "$kind" \
    "$(seconds "$start" "$end")" "$(echo "$bytes / 1048576" | bc -l)" "$flushes" "$gaps" "$outside" \
    "$(share "$outside" "$free")" "$above" "$files" "$folders" "$most" "$pack" "$clean" "$same"
  rm -f "$img" "$traced" "$trace" "$log"
}

# ---- the images and their runs ----------------------------------------------------------------

echo "| image | run | time | written | flushes | gaps | free outside the last gap | gaps from FreeSpaceTop | fragmented files / folders | most moves of one item | packing: beyond → moved | checks |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
images=()
made=$(bash "$here/bench/real_tree_image.sh" "$work/real-tree.img" | tail -1)
images+=("real-tree FAT32 1 GiB, 4 KiB ($made)|$work/real-tree.img|-F 32 -s 8 -n REALTREE")
mtools_image "$work/fat12.img" 12 3072 2 60 1
images+=("mtools FAT12 3 MiB, 1 KiB, 60 %|$work/fat12.img|-F 12 -s 2 -n BENCH")
mtools_image "$work/fat16-32k.img" 16 262144 64 75 2
images+=("mtools FAT16 256 MiB, 32 KiB, 75 %|$work/fat16-32k.img|-F 16 -s 64 -n BENCH")
mtools_image "$work/fat16-2k.img" 16 131072 4 90 3
images+=("mtools FAT16 128 MiB, 2 KiB, 90 %|$work/fat16-2k.img|-F 16 -s 4 -n BENCH")
mtools_image "$work/fat32.img" 32 524288 8 50 4
images+=("mtools FAT32 512 MiB, 4 KiB, 50 %|$work/fat32.img|-F 32 -s 8 -n BENCH")

for entry in "${images[@]}"; do
  IFS='|' read -r name img mkfsargs <<<"$entry"
  read -r gaps outside free files folders top above <<<"$(layout "$img")"
  printf '| %s | before (FreeSpaceTop %d) | | | | %d | %d (%s %%) | %d | %d / %d | | | |\n' "$name" "$top" "$gaps" \
    "$outside" "$(share "$outside" "$free")" "$above" "$files" "$folders"
  # shellcheck disable=SC2086
  for kind in copy a4 pack; do run_row "$name" "$img" "$kind" $mkfsargs; done
done
