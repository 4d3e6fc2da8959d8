#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from the release build, installs it, runs the installed program on a
# small image, shows its manual page and removes the package again. Needs root or sudo; CI runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

build=build/linux-release
rm -f "$build"/vantrelo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/vantrelo_*.deb)
echo "package: $package"
dpkg-deb -I "$package" | grep -E '^ (Package|Version|Depends):'

work=$(mktemp -d)
cleanup() {
  "${sudo_cmd[@]}" apt-get remove -y vantrelo >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# Programs of other test runs on the same machine must not meet these in the instance check.
export VANTRELO_TEST_INSTANCE_SCOPE="package-check-$$"
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$(realpath "$package")"

/usr/bin/VantreloCmd --version
mkfs=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
"$mkfs" -C "$work/small.img" 2048 >/dev/null
/usr/bin/vantrelo -a 1 "$work/small.img" | tee "$work/analysis.txt"
grep -q '^Finished\.$' "$work/analysis.txt"

# Docker images of Debian leave manual pages out of installs; the page then comes from the package.
if [ -e /usr/share/man/man1/VantreloCmd.1 ]; then
  MANPAGER=cat man VantreloCmd >"$work/page.txt"
else
  dpkg-deb --fsys-tarfile "$package" | tar -xO ./usr/share/man/man1/VantreloCmd.1 >"$work/VantreloCmd.1"
  MANPAGER=cat man -l "$work/VantreloCmd.1" >"$work/page.txt"
fi
grep -q 'defragment' "$work/page.txt"
head -5 "$work/page.txt"

"${sudo_cmd[@]}" apt-get remove -y vantrelo >/dev/null
if [ -e /usr/bin/VantreloCmd ]; then
  echo "package_check.sh: /usr/bin/VantreloCmd is still there after the removal" >&2
  exit 1
fi
echo "package_check.sh: the package installed, ran and was removed"
