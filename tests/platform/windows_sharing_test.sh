#!/usr/bin/env bash
# The Windows file layer against real conditions, under Wine: another
# process holding the file with a sharing mode, for the whole run or for a
# moment at the swap; a read-only file; a full disk; hard and symbolic
# links; a path beyond 260 characters. A conversion leaves the legacy
# content beside the file as NAME.bak; a failure leaves the file as it was
# and nothing beside it.
set -u
bin=$1 holder=$2 fixtures=$3
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg
program=$(winepath -w "$bin" 2>/dev/null)

# Each setup makes $dir/HOARDIX.CFG, the legacy file, and sets $run (the
# directory the program runs in) and $arg (the name it is given); $also is
# another name that must show what the file shows. It fails when this
# machine cannot make the case.
plain() {
	run=$dir arg=HOARDIX.CFG
	mkdir -p "$dir" && cp "$sample" "$dir/HOARDIX.CFG"
}
read_only() {
	plain && chmod a-w "$dir/HOARDIX.CFG" # Wine's read-only attribute
}
# Every link sees the new content: the file is rewritten in place, after a
# backup copy.
hard_link() {
	plain && mkdir "$dir.other" && ln "$dir/HOARDIX.CFG" "$dir.other/HOARDIX.CFG" &&
		also=$dir.other/HOARDIX.CFG
}
# The link stays a link; the file it points to is converted beside itself.
symbolic_link() {
	plain && mkdir "$dir.link" && ln -s "$dir/HOARDIX.CFG" "$dir.link/HOARDIX.CFG" &&
		run=$dir.link
}
# Run from above, named by a relative path that makes a full path of more
# than 260 characters.
deep() {
	local path
	path=$(printf 'directory%.0s/' $(seq 30))
	dir=$dir/$path
	plain && run=${dir%"$path"} arg=${path}HOARDIX.CFG
}
full_disk() {
	mount_tmpfs "$dir" size=4k && plain
}
full_disk_hard_link() {
	mount_tmpfs "$dir" size=4k && dir=$dir/file && hard_link
}

locked="locked by another process"
# what                        | holder    | setup               | outcome    | reason on standard error
cases="
held exclusively              | exclusive | plain               | unreadable | $locked
held for reading              | read      | plain               | unwritable | $locked
held for a moment at the swap | brief     | plain               | converted  |
read-only file                | -         | read_only           | unwritable | Access denied
hard link                     | -         | hard_link           | converted  |
symbolic link                 | -         | symbolic_link       | converted  |
path beyond 260 characters    | -         | deep                | converted  |
disk full                     | -         | full_disk           | unwritable | *Disk full
disk full, hard link          | -         | full_disk_hard_link | unwritable | *Disk full"

n=0
while IFS='|' read -r what mode setup outcome reason; do
	for field in what mode setup outcome reason; do
		read -r "${field?}" <<<"${!field}" # trims the blanks
	done
	[ -n "$what" ] || continue
	n=$((n + 1))
	dir=$work/case$n also=
	if ! $setup; then
		skip "$what: cannot set up here (mounting a tmpfs needs root)"
		continue
	fi
	if [ "$mode" = - ]; then
		run_tool "$run" "$arg"
	else
		run_in "$run" "${runner[@]}" "$holder" "$mode" "$arg" "$program" "$arg"
	fi
	case $outcome in
	converted)
		expect_out "$what" "Conversion successful"
		expect_quiet "$what"
		expect_same "$what" "$dir/HOARDIX.CFG" "$converted"
		expect_backup "$what" "$dir" "$sample"
		;;
	unreadable | unwritable)
		if [ "$outcome" = unreadable ]; then
			expect_out "$what" "Could not open $arg for reading."
		else
			expect_out "$what" "$(write_failure "$arg")"
		fi
		expect_reason "$what" "$arg" "$reason"
		expect_same "$what" "$dir/HOARDIX.CFG" "$sample"
		expect_alone "$what" "$dir"
		;;
	esac
	[ -z "$also" ] || expect_same "$what: the other link" "$also" "$dir/HOARDIX.CFG"
	[ "$setup" != symbolic_link ] || [ -L "$run/HOARDIX.CFG" ] ||
		fail "$what: the link was replaced by a file"
done <<<"$cases"

# A name that is not a regular file is refused at once, before any read
# could wait for a device.
mkdir "$work/other" "$work/other/folder"
for name in NUL folder; do
	run_tool "$work/other" "$name"
	expect_out "$name" "Could not open $name for reading."
	expect_reason "$name" "$name" "is a * not a regular file"
done
[ "$(ls -A "$work/other")" = folder ] || fail "devices: files left: $(ls -A "$work/other")"

finish
