#!/usr/bin/env bash
# Converts a fixture's input.cfg with the real program and compares, byte for
# byte, what it prints and what the file holds afterwards with stdout.txt and
# expected.cfg (no expected.cfg: the file must stay as it was).
set -u
bin=$1 fixture=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

cp "$fixture/input.cfg" "$work/HOARDIX.CFG"
(cd "$work" && "$bin" HOARDIX.CFG >stdout)
status=$?
expected=$fixture/expected.cfg
[ -f "$expected" ] || expected=$fixture/input.cfg

fail=0
if [ "$status" -ne 0 ]; then
	echo "exit status $status, expected 0"
	fail=1
fi
if ! cmp "$fixture/stdout.txt" "$work/stdout"; then
	diff "$fixture/stdout.txt" "$work/stdout"
	fail=1
fi
if ! cmp "$expected" "$work/HOARDIX.CFG"; then
	diff <(od -c "$expected") <(od -c "$work/HOARDIX.CFG") | head -20
	fail=1
fi
if [ "$(ls -A "$work")" != "$(printf 'HOARDIX.CFG\nstdout')" ]; then
	echo "stray files left: $(ls -A "$work")"
	fail=1
fi
exit $fail
