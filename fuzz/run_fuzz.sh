#!/bin/bash
# Builds the FAT fuzz target with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer
# on), seeds it from the committed corpus and from fresh image maker output, and runs it.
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

log=$build/fuzz/last_run.log
"$build/fuzz/fat_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -print_coverage=1 "$corpus" "$seeds" 2>&1 | tee "$log" | grep -v -E '^\s*(COVERED|UNCOVERED)' || true
echo "Directory walk reached:"
grep -E '^COVERED_FUNC.*(ReadDirectory|FollowChain|Walk)' "$log" || echo "  (not reached)"
