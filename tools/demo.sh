#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The main job on a fresh machine: build, make a fragmented FAT image, optimize it fully and check it.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs, installed when missing (Debian and its relatives).
packages=(cmake make g++ libgtest-dev libbenchmark-dev dosfstools libx11-dev libfreetype-dev fonts-dejavu-core
          libpng-dev nlohmann-json3-dev libgtk-3-dev pkg-config)
missing=()
if command -v dpkg-query >/dev/null; then
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset linux-release
cmake --build --preset linux-release -j"$jobs" --target VantreloCmd make_image

bin=build/linux-release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image="$work/demo.img"
map="$bin/demo-map.png"  # kept after the demo, unlike the image

"$bin/tools/make_image" --fat 32 --size 64M --files 300 --fragment 0.5 --seed 7 "$image"

# Before: analyze only (-a 1). After: full optimization with packing (-a 4 --pack), whose end report
# shows the result.
status=0
echo "==== Before: VantreloCmd -a 1 $image"
"$bin/console/VantreloCmd" -a 1 -l "$work/before.log" "$image" || status=$?
if [ "$status" = 0 ]; then
  echo
  echo "==== Full optimization and packing: VantreloCmd -a 4 --pack --map=$map $image"
  "$bin/console/VantreloCmd" -a 4 --pack -l "$work/after.log" --map="$map" "$image" || status=$?
  [ "$status" = 0 ] && echo "The map before and after: $map"
fi
if [ "$status" = 0 ]; then
  echo
  echo "==== Independent check: fsck.fat -n"
  fsck=$(command -v fsck.fat || echo /usr/sbin/fsck.fat)
  "$fsck" -n "$image" || status=$?
fi
echo "demo exit status: $status"
exit "$status"
