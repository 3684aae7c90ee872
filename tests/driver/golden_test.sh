#!/usr/bin/env bash
# Converts a fixture's input.cfg with the real program and compares, byte for
# byte, what it prints and what the file holds afterwards with stdout.txt and
# expected.cfg (no expected.cfg: the file must stay as it was), and the
# backup beside it with input.cfg.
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
# A conversion keeps the legacy file as its backup; a refusal leaves the
# file alone and says why on standard error.
if [ -f "$fixture/expected.cfg" ]; then
	expect_quiet "stderr"
	expect_backup "backup" "$work/run" "$fixture/input.cfg"
else
	expect_reason "stderr" HOARDIX.CFG "*"
	expect_alone "stray files" "$work/run"
fi
finish
