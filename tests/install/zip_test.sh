#!/usr/bin/env bash
# The Windows build's package: a .zip that unpacks into one folder holding
# the program, the README and the licence, and nothing else, with its
# SHA-256 in SHA256SUMS beside it.
set -u
build=$1 source=$2
. "$source/tests/testlib.sh"

checks=$((checks + 1))
if ! (cd "$build" && cpack -B "$work/pkg" >"$work/cpack.log" 2>&1); then
	cat "$work/cpack.log"
	fail "cpack failed"
	finish
fi
zip=$(find "$work/pkg" -maxdepth 1 -name '*.zip')
[ -n "$zip" ] || { fail "no .zip made"; finish; }
folder=$(basename "$zip" .zip)
listed=$(cd "$work" && cmake -E tar tf "$zip" | grep -v '/$' | sort | tr '\n' ' ')
expected="$folder/HOARDIX_UPD.exe $folder/LICENSE $folder/README.md "
[ "$listed" = "$expected" ] || fail "the .zip holds [$listed], expected [$expected]"
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip") || fail "cannot unpack the .zip"
expect_same "the licence" "$work/zip/$folder/LICENSE" "$source/LICENSE"
expect_checksums "$work/pkg"
finish
