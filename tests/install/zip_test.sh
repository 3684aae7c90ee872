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
# The program's header has no time (TimeDateStamp, 8 bytes into the PE
# header, whose place is at 0x3c): strip would write one.
exe=$work/zip/$folder/HOARDIX_UPD.exe
pe=$(od -An -tu4 -j 60 -N 4 "$exe" | tr -d ' ')
stamp=$(od -An -tu4 -j $((pe + 8)) -N 4 "$exe" | tr -d ' ')
[ "$stamp" = 0 ] || fail "HOARDIX_UPD.exe: TimeDateStamp is $stamp, not 0"
expect_checksums "$work/pkg"
finish
