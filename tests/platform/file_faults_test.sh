#!/usr/bin/env bash
# The file layer against real faults: files held by other processes, a
# read-only file system, a file whose writes fail.
set -u
bin=$1 fixtures=$2
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg

# Another process holding the file shuts out the reader (exclusive lock)
# or the writer (shared lock); the file stays as it was either way.
mkdir "$work/held"
cp "$sample" "$work/held/HOARDIX.CFG"
run_in "$work/held" flock -x HOARDIX.CFG "$bin" HOARDIX.CFG
expect_out "held for writing" "Could not open HOARDIX.CFG for reading."
expect_reason "held for writing" HOARDIX.CFG "locked by another process"
run_in "$work/held" flock -s HOARDIX.CFG "$bin" HOARDIX.CFG
expect_out "held for reading" "$(write_failure HOARDIX.CFG)"
expect_reason "held for reading" HOARDIX.CFG "locked by another process"
expect_same "held" "$work/held/HOARDIX.CFG" "$sample"
expect_alone "held" "$work/held"

# A file that opens for writing but takes no byte.
if [ -r /proc/version ]; then
	run_tool "$work" /proc/version
	expect_out "writes fail" "$(write_failure /proc/version)"
fi

# A file that can be read but not opened for writing: both attempts fail.
if mount_tmpfs "$work/ro" size=1m; then
	cp "$sample" "$work/ro/HOARDIX.CFG"
	mount -o remount,ro "$work/ro"
	run_tool "$work/ro" HOARDIX.CFG
	expect_out "read-only file system" "$(write_failure HOARDIX.CFG)"
	expect_reason "read-only file system" HOARDIX.CFG "*Read-only file system"
	expect_same "read-only file system" "$work/ro/HOARDIX.CFG" "$sample"
else
	skip "read-only file system: mounting a tmpfs is not allowed here"
fi

finish
