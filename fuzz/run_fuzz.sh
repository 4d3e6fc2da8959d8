#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs them, each for SECONDS:
#   volume  the FAT, exFAT and NTFS readers, seeded from the committed corpora, fresh image maker
#           output, small mkfs.exfat images and small mkntfs images filled through ntfs-3g
#   pe      the PE resource reader, seeded from fuzz/pe_corpus
#   fuzz/run_fuzz.sh [SECONDS] [volume|pe|all]     default 600 all; VANTRELO_FUZZ_JOBS=N runs N at once
# The logs end with the functions the runs reached. New inputs that found new coverage stay in the
# build's corpus folders; the volume run also leaves its NTFS inputs, merged to a small set and
# compressed, in build/fuzz/fuzz/ntfs_found/ for fuzz/ntfs_corpus/. Copy a crash input into the
# corpus once it is mended, so the replay tests keep it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTRELO_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-600}
targets=${2:-all}
jobs=${VANTRELO_FUZZ_JOBS:-1}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVANTRELO_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$build" --target volume_fuzzer pe_fuzzer make_image make_seed -j6

# Runs a target on its corpus folder and seed folders; its log goes to $build/fuzz/NAME.log.
run() {
  local name=$1 max_len=$2
  shift 2
  local log=$build/fuzz/$name.log
  rm -f "$build"/fuzz/fuzz-*.log
  local parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  (cd "$build/fuzz" && "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
    -rss_limit_mb=2048 "${parallel[@]}" -print_final_stats=1 -print_coverage=1 "$@") 2>&1 |
    tee "$log" | grep -v -E '^\s*(COVERED|UNCOVERED)' || true
  if [ "$jobs" -gt 1 ]; then cat "$build"/fuzz/fuzz-*.log >>"$log" 2>/dev/null || true; fi
}

volume() {
  seeds=$build/fuzz/seeds
  corpus=$build/fuzz/corpus
  rm -rf "$seeds"
  mkdir -p "$seeds" "$corpus"
  cp "$root"/fuzz/corpus/* "$seeds"/
  for found in "$root"/fuzz/ntfs_corpus/*.gz; do gzip -dc "$found" >"$seeds/$(basename "$found" .gz)"; done
  n=0
  for options in "--fat 12 --size 256K --files 16" "--fat 12 --size 1M --files 50 --fragment 0.9 --bad 2" \
    "--fat 16 --size 3M --files 40 --cluster 512" "--fat 32 --size 34M --files 40 --cluster 512" \
    "--fat 16 --size 10M --mbr 3 --files 15 --cluster 512"; do
    for seed in 101 102; do
      n=$((n + 1))
      "$build/tools/make_image" --quiet --no-content --seed $seed $options "$seeds/made-$n.img"
      "$build/fuzz/make_seed" "$seeds/made-$n.img" "$seeds/made-$n"
      rm -f "$seeds/made-$n.img"
    done
  done

  # exFAT seeds: mkfs.exfat, then a few tiny files and folders written through exfat-fuse on a loop
  # device where this machine allows it (root); an empty volume otherwise.
  for cluster in 512 4K; do
    n=$((n + 1))
    image=$seeds/exfat-$n.img
    truncate -s 2M "$image"
    mkfs.exfat -b 4K -c $cluster "$image" >/dev/null
    if loop=$(losetup -f --show "$image" 2>/dev/null); then
      mnt=$(mktemp -d)
      if mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1; then
        mkdir -p "$mnt/Photos/Ünïcode 日本" "$mnt/empty"
        for i in 1 2 3; do
          for f in a "b long name $i" "Photos/c$i.jpg" "Photos/Ünïcode 日本/d$i"; do printf 'x%.0s' $(seq 600) >>"$mnt/$f"; done
        done
        : >"$mnt/zero.txt"
        umount "$mnt"
      fi
      rmdir "$mnt"
      losetup -d "$loop"
    fi
    "$build/fuzz/make_seed" "$image" "$seeds/exfat-$n"
    rm -f "$image"
  done

  # NTFS seeds: mkntfs, then items written through ntfs-3g where FUSE mounts are allowed (root).
  # Each pair: the volume's size in KiB and its cluster size in bytes.
  for shape in "3072 512" "3072 4096" "4096 1024" "2048 2048" "8192 65536"; do
    set -- $shape
    "$build/fuzz/make_seed" --ntfs "$1" "$2" "$seeds/ntfs-$1-$2"
  done

  run volume_fuzzer 262144 "$corpus" "$seeds"
  echo "Directory walks reached:"
  grep -E '^COVERED_FUNC.*(VolumeReader::(ReadDirectory|FollowChain|Walk|Claim|ReadUpcase)|NtfsLibrary::(ReadTree|ReadRuns)|RunsAgree)' \
    "$build/fuzz/volume_fuzzer.log" | sed -E 's/^COVERED_FUNC: hits: [0-9]+ edges: [0-9/]+ //; s/\(.*//' | sort -u ||
    echo "  (not reached)"

  # The NTFS inputs, merged to the ones that add coverage, compressed for fuzz/ntfs_corpus.
  local merged=$build/fuzz/merged found=$build/fuzz/ntfs_found
  rm -rf "$merged" "$found"
  mkdir -p "$merged" "$found"
  "$build/fuzz/volume_fuzzer" -merge=1 -max_len=262144 -rss_limit_mb=2048 "$merged" "$corpus" >/dev/null 2>&1 || true
  for input in "$merged"/*; do
    if grep -q -a 'NTFS    ' "$input"; then gzip -9 -c "$input" >"$found/found-ntfs-$(basename "$input" | cut -c1-16).gz"; fi
  done
  echo "NTFS inputs for fuzz/ntfs_corpus: $(ls "$found" | wc -l) in $found"
}

pe() {
  local corpus=$build/fuzz/pe_found
  mkdir -p "$corpus"
  run pe_fuzzer 65536 "$corpus" "$root/fuzz/pe_corpus"
}

case $targets in
  volume) volume ;;
  pe) pe ;;
  all) volume && pe ;;
  *) echo "run_fuzz.sh: the targets are volume, pe or all" >&2 && exit 2 ;;
esac
