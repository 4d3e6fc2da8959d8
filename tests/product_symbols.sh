#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Usage: product_symbols.sh PRODUCT FIXTURE_BUILD
# Passes when the shipped console program defines no memory-volume symbol while the fixture build of
# the same program does (so the pattern is known to find them), and the product refuses a
# "memory:" drive source with its one line and status 2.
set -u
product=$(realpath "$1") fixture=$(realpath "$2")
pattern='posix::(MemoryVolume|BuildMemoryVolume|ParseMemoryVolume|LoadMemoryVolume)'
count() { nm -C --defined-only "$1" | grep -Ec "$pattern"; }
in_product=$(count "$product")
in_fixture=$(count "$fixture")
echo "memory-volume symbols: $in_product in $product, $in_fixture in $fixture"
if [ "$in_fixture" -eq 0 ]; then
  echo "the fixture build shows none: the pattern no longer finds the memory volume" >&2
  exit 1
fi
if [ "$in_product" -ne 0 ]; then
  nm -C --defined-only "$product" | grep -E "$pattern" | head -5 >&2
  exit 1
fi

expected="VANTRELO_DRIVES entry 'C=memory:fixture.txt': memory volumes are test fixtures, which this program does not include"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
output=$(cd "$dir" && VANTRELO_TEST_INSTANCE_SCOPE="product-symbols-$$" VANTRELO_DRIVES='C=memory:fixture.txt' \
  "$product" -l '' -a 1 C: </dev/null 2>&1)
status=$?
if [ "$status" -ne 2 ] || ! grep -qxF "$expected" <<<"$output"; then
  echo "the product answered a memory source with status $status:" >&2
  echo "$output" >&2
  exit 1
fi
