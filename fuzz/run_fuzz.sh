#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzz target of the FAT and exFAT readers with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on), seeds it from the committed corpus, fresh image maker output and
# small mkfs.exfat images, and runs it.
#   fuzz/run_fuzz.sh [SECONDS]      default 600; the log ends with the functions the run reached
# New inputs that found new coverage stay in the build's corpus folder; copy a crash input into
# fuzz/corpus/ once it is mended, so the replay test keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTRELO_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-600}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVANTRELO_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$build" --target fat_fuzzer make_image make_seed -j"$(nproc)"

seeds=$build/fuzz/seeds
corpus=$build/fuzz/corpus
mkdir -p "$seeds" "$corpus"
cp "$root"/fuzz/corpus/* "$seeds"/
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

log=$build/fuzz/last_run.log
"$build/fuzz/fat_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -print_coverage=1 "$corpus" "$seeds" 2>&1 | tee "$log" | grep -v -E '^\s*(COVERED|UNCOVERED)' || true
echo "Directory walk reached:"
grep -E '^COVERED_FUNC.*(ReadDirectory|FollowChain|Walk|Claim|ReadUpcase)' "$log" || echo "  (not reached)"
