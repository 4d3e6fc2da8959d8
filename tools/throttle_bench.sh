#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# How much -s N slows a run down: VantreloCmd -a 2 on the same fresh image at -s 100, 50 and 25,
# in a folder in memory and in a folder on disk, each the median of REPEATS runs. The throttle
# stretches the engine's own working time to 100/N; the factors show what the run as a whole took.
#
#   bash tools/throttle_bench.sh [DISK_FOLDER] [SIZE] [FILES] [REPEATS]    (defaults: /var/tmp 1G 7479 3)
set -euo pipefail
cd "$(dirname "$0")/.."

disk=${1:-/var/tmp}
size=${2:-1G}
files=${3:-7479}
repeats=${4:-3}
bin=build/linux-release
[ -x "$bin/console/VantreloCmd" ] && [ -x "$bin/tools/make_image" ] || {
  echo "throttle_bench.sh: build the linux-release preset first" >&2
  exit 1
}

# Like the tests, in an instance scope of its own: other runs on the machine must not refuse it.
export VANTRELO_TEST_INSTANCE_SCOPE="throttle-bench-$$"

memory=/dev/shm
[ -d "$memory" ] && [ -w "$memory" ] || memory=""

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Seconds for one run on a fresh copy of the image; the copy is on the disk before the clock starts.
one_run() {
  local folder=$1 speed=$2
  cp --sparse=never "$folder/base.img" "$folder/run.img"
  sync "$folder/run.img"
  local start end
  start=$(date +%s.%N)
  "$bin/console/VantreloCmd" -a 2 -s "$speed" -l '' "$folder/run.img" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' 
}

measure() {
  local where=$1 parent=$2
  local folder
  folder=$(mktemp -d "$parent/vantrelo-throttle-XXXXXX")
  trap 'rm -rf "$folder"' RETURN
  "$bin/tools/make_image" --quiet --fat 32 --size "$size" --files "$files" --seed 3 "$folder/base.img"
  local full=""
  for speed in 100 50 25; do
    local times=()
    for ((i = 0; i < repeats; i++)); do times+=("$(one_run "$folder" "$speed")"); done
    local m
    m=$(printf '%s\n' "${times[@]}" | median)
    [ -n "$full" ] || full=$m
    awk -v w="$where" -v s="$speed" -v m="$m" -v f="$full" \
      'BEGIN { printf "%-8s -s %-3s  %7.2f s  factor %5.2f  (asked %4.1f)\n", w, s, m, m / f, 100 / s }' 
  done
}

echo "VantreloCmd -a 2 on a ${size} FAT32 image with ${files} files, median of ${repeats}"
[ -z "$memory" ] || measure memory "$memory"
measure disk "$disk"
