#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds every preset and runs every test; stops at the first failure.
# Order: the Windows build first, so that the Linux test run can smoke-test it under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

need=(cmake g++ x86_64-w64-mingw32-g++-posix)
for tool in "${need[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "test.sh: '$tool' is missing; run 'bash .ci/run' once to install what the build needs" >&2
    exit 1
  fi
done

step() { printf '\n==== %s\n' "$*"; }

step "Windows cross-build (warnings are errors)"
cmake --preset windows
cmake --build --preset windows -j"$jobs"

step "Linux release build"
cmake --preset linux-release
cmake --build --preset linux-release -j"$jobs"

step "Linux release tests (with the wine smoke tests of the Windows build)"
if command -v wine >/dev/null; then
  # With wine present a missing Windows build must fail the smoke tests, not skip them.
  export VANTRELO_REQUIRE_WINE=1
else
  echo "test.sh: wine is not installed, so the smoke tests of the Windows build are skipped"
fi
ctest --preset linux-release -j"$jobs"

step "Install of the programs"
# Programs of other test runs on the same machine must not meet these in the instance check.
export VANTRELO_TEST_INSTANCE_SCOPE="install-check-$$"
prefix=$(mktemp -d)
cmake --install build/linux-release --prefix "$prefix"
"$prefix/bin/VantreloCmd" -h >/dev/null
test -x "$prefix/bin/VantreloSaver"
"$prefix/bin/vantrelo" --version
test -f "$prefix/share/man/man1/VantreloCmd.1" && test -f "$prefix/share/bash-completion/completions/vantrelo"
rm -rf "$prefix"
unset VANTRELO_TEST_INSTANCE_SCOPE

step "Linux debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset linux-debug
cmake --build --preset linux-debug -j"$jobs"

step "Linux debug tests (the wine tests already ran above)"
ctest --preset linux-debug -j"$jobs" -E '^Wine'

step "All builds and tests passed"
