#!/usr/bin/env bash
# Converts a fixture's input.cfg with the real program and compares, byte for
# byte, what it prints and what the file holds afterwards with stdout.txt and
# expected.cfg (no expected.cfg: the file must stay as it was).
set -u
bin=$1 fixture=$2
. "$(dirname "$0")/../testlib.sh"

mkdir "$work/run"
cp "$fixture/input.cfg" "$work/run/HOARDIX.CFG"
run_tool "$work/run" HOARDIX.CFG
expect_out "stdout" "$(cat "$fixture/stdout.txt")"
expected=$fixture/expected.cfg
[ -f "$expected" ] || expected=$fixture/input.cfg
if ! cmp -s "$expected" "$work/run/HOARDIX.CFG"; then
	diff <(od -c "$expected") <(od -c "$work/run/HOARDIX.CFG") | head -20
	fail "the file differs from $expected"
fi
expect_alone "stray files" "$work/run"
finish
