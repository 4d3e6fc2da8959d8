#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Kills a full optimization of an NTFS image with SIGKILL at random instants and checks what the next
# run makes of it:
#   tools/ntfs_kill_runs.sh [KILLS] [WORKDIR]       default 8 kills, a fresh folder in /dev/shm
# The image comes from make_image --ntfs (256 MiB, 3,000 files, 4 KiB clusters, seed 7); a first run
# of VantreloCmd -a 4 on a copy times a whole optimization. Each round starts -a 4 on a fresh copy,
# kills it at a random instant of that time, runs VantreloCmd -a 1 (whose open applies the journal the
# killed run left) and checks the image with ntfsresize -i -f -P and every file's bytes against the
# original's through a fresh read-only ntfs-3g mount; then -a 4 runs to its end on the same image and
# is checked again. Prints one line per round and a summary; the exit status is 1 when any check
# failed. Needs a built linux-release tree, root and FUSE.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${VANTRELO_CMD:-$here/build/linux-release/console/VantreloCmd}
make_image=${VANTRELO_MAKE_IMAGE:-$here/build/linux-release/tools/make_image}
kills=${1:-8}
work=${2:-$(mktemp -d /dev/shm/vantrelo-kill.XXXXXX)}
mkdir -p "$work"
# The journal stays with this run's files, and the instance check meets only this script's runs.
export XDG_STATE_HOME=$work/state VANTRELO_TEST_INSTANCE_SCOPE=kill-runs-$$
original=$work/original.img image=$work/kill.img mnt=$work/mnt
mkdir -p "$mnt"

"$make_image" --ntfs --quiet --size 256M --files 3000 --seed 7 --cluster 4096 "$original"

# sums IMAGE OUT: the checksum of every file, by path, read through a read-only ntfs-3g mount.
sums() {
  ntfs-3g -o ro "$1" "$mnt"
  (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 -r md5sum) >"$2"
  umount "$mnt"
}
sums "$original" "$work/original.sums"

failures=0
# check NAME: ntfsresize's verdict and the files against the original's.
check() {
  local resize=clean files=identical
  ntfsresize -i -f -P "$image" >"$work/resize.out" 2>&1 || resize="NOT CLEAN (ntfsresize -i -f -P: $(tail -1 "$work/resize.out"))"
  sums "$image" "$work/now.sums"
  cmp -s "$work/original.sums" "$work/now.sums" || files="CHANGED ($(diff "$work/original.sums" "$work/now.sums" | grep -c '^>') files)"
  echo "$1: $resize, files $files"
  [ "$resize" = clean ] && [ "$files" = identical ] || failures=$((failures + 1))
}

cp --sparse=always "$original" "$image"
start=$(date +%s.%N)
"$cmd" -a 4 -l "" "$image" >"$work/whole.out" 2>&1 || true
whole=$(echo "$(date +%s.%N) - $start" | bc)
check "a whole run, $(printf '%.1f' "$whole") s, $(grep -m1 'Number of fragmented items' "$work/whole.out" | sed 's/^- //')"

# An instant between 2 % and 98 % of a whole run.
random_delay() { awk -v seed="$RANDOM$1" -v whole="$whole" 'BEGIN { srand(seed); printf "%.2f", whole * (0.02 + rand() * 0.96) }'; }

killed=0
for round in $(seq 1 "$kills"); do
  cp --sparse=always "$original" "$image"
  delay=$(random_delay "$round")
  "$cmd" -a 4 -l "" "$image" >"$work/killed.out" 2>&1 &
  pid=$!
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  { wait "$pid"; } 2>/dev/null || true
  if grep -q '^Finished' "$work/killed.out"; then
    state="ended before $delay s"
  else
    state="killed after $delay s (at $(grep '^Step' "$work/killed.out" | tail -1 || echo 'the start'))"
    killed=$((killed + 1))
  fi
  journals=$(find "$XDG_STATE_HOME" -type f 2>/dev/null | wc -l)
  "$cmd" -a 1 -l "" "$image" >"$work/next.out" 2>&1 || true
  check "round $round, $state, $journals journal(s) left; after the next run"
  "$cmd" -a 4 -l "" "$image" >"$work/last.out" 2>&1 || true
  check "round $round, run again to the end ($(grep -m1 'Number of fragmented items' "$work/last.out" | sed 's/^- //' || echo 'no report'))"
done
echo "$kills rounds, $killed killed mid-run, $failures failed checks (work folder $work)"
[ "$failures" -eq 0 ]
