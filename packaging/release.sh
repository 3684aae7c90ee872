#!/bin/sh
# release.sh OUTDIR [PRESET...]: builds the release packages of the source
# tree this script is in, and gathers them in OUTDIR with SHA256SUMS. Each
# PRESET (default: all of them) is built without its tests in
# build-release/PRESET and packed by cpack:
#   default      the x86-64 (amd64) .deb and .tar.gz
#   arm64 armhf i386 riscv64 s390x ppc64el
#                the .deb and .tar.gz of that Debian architecture
#   windows      the 64-bit Windows .zip
#   windows-x86  the 32-bit Windows .zip
# SOURCE_DATE_EPOCH, when not set, is the time of the commit checked out,
# whoever owns the checkout; a checkout whose commit git cannot read fails.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [PRESET...]" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] ||
	set -- default arm64 armhf i386 riscv64 s390x ppc64el windows windows-x86
cd "$(dirname "$0")/.."
mkdir -p build-release
for preset in "$@"; do
	build=build-release/$preset
	echo "== $preset: $build"
	if ! {
		cmake --preset "$preset" -B "$build" -DHOARDIX_TESTS=OFF &&
			cmake --build "$build" -j 2 &&
			(cd "$build" && cpack -B "$out")
	} >"$build.log" 2>&1; then
		cat "$build.log"
		echo "$0: $preset failed" >&2
		exit 1
	fi
done
rm -rf "$out/_CPack_Packages"
cat "$out/SHA256SUMS"
