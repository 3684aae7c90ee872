#!/usr/bin/env bash
# The Windows file layer against real faults, under Wine: another process
# holding the file with a sharing mode, a read-only file, a full disk.
set -u
bin=$1 holder=$2 fixtures=$3
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
write_failure=$(write_failure HOARDIX.CFG)
program=$(winepath -w "$bin" 2>/dev/null)

# Held by a process that lets nobody in: the reader cannot open it. Held by
# one that lets others read: the reader can, the writer cannot. Either way
# the file stays as it was and nothing is left beside it.
for mode in exclusive read; do
	rm -rf "$work/held"
	mkdir "$work/held"
	cp "$sample" "$work/held/HOARDIX.CFG"
	run_in "$work/held" "${runner[@]}" "$holder" $mode HOARDIX.CFG "$program" HOARDIX.CFG
	case $mode in
	exclusive) expect_out "held exclusively" "Could not open HOARDIX.CFG for reading." ;;
	read) expect_out "held for reading" "$write_failure" ;;
	esac
	expect_same "held ($mode)" "$work/held/HOARDIX.CFG" "$sample"
	expect_alone "held ($mode)" "$work/held"
done

# A read-only file fails both attempts to open it for writing.
mkdir "$work/ro"
cp "$sample" "$work/ro/HOARDIX.CFG"
chmod a-w "$work/ro/HOARDIX.CFG" # what Wine shows as the read-only attribute
run_tool "$work/ro" HOARDIX.CFG
expect_out "read-only file" "$write_failure"
expect_same "read-only file" "$work/ro/HOARDIX.CFG" "$sample"

# A full disk: the new file finds no room; the old one stays, nothing else.
if mount_tmpfs "$work/full" size=4k; then
	cp "$sample" "$work/full/HOARDIX.CFG"
	run_tool "$work/full" HOARDIX.CFG
	expect_out "disk full" "$write_failure"
	expect_same "disk full" "$work/full/HOARDIX.CFG" "$sample"
	expect_alone "disk full" "$work/full"
else
	echo "SKIP disk full: mounting a tmpfs is not allowed here"
fi

finish
