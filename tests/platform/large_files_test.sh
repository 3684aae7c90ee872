#!/usr/bin/env bash
# Files that a 32-bit program without 64-bit file offsets, times and inode
# numbers cannot even open (EOVERFLOW): each converts as any other, and its
# backup keeps the legacy content, size and time. Run in every build, and
# under the emulator of each 32-bit one.
set -u
bin=$1 fixtures=$2
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
expected=$fixtures/sample/expected.cfg
three_gib=$((3 * 1024 * 1024 * 1024))

# convert ROW DIR SIZE MTIME: the program converts DIR/HOARDIX.CFG, a copy
# of the sample of SIZE bytes (zeros after the sample: a sparse file) last
# changed at MTIME (seconds since 1970), and the backup keeps all of it.
convert() {
	local row=$1 dir=$2 size=$3 mtime=$4
	run_tool "$dir" HOARDIX.CFG
	expect_out "$row" "Conversion successful"
	expect_quiet "$row"
	expect_same "$row" "$dir/HOARDIX.CFG" "$expected"
	local backup=$dir/HOARDIX.CFG.bak
	[ "$(stat -c '%s %Y' "$backup" 2>/dev/null)" = "$size $mtime" ] ||
		fail "$row: backup is [$(stat -c '%s %Y' "$backup" 2>&1)], expected [$size $mtime]"
	cmp -s -n "$(stat -c %s "$sample")" "$backup" "$sample" ||
		fail "$row: the backup does not begin with the legacy content"
}

# legacy DIR [SIZE [MTIME]]: a legacy file in DIR; prints its size and time.
legacy() {
	cp "$sample" "$1/HOARDIX.CFG"
	[ -z "${2:-}" ] || truncate -s "$2" "$1/HOARDIX.CFG"
	[ -z "${3:-}" ] || touch -d "@$3" "$1/HOARDIX.CFG"
	stat -c '%s %Y' "$1/HOARDIX.CFG"
}

# Beyond 2 GiB: a sparse file of 3 GiB, the legacy lines first.
mkdir "$work/large"
read -r size mtime < <(legacy "$work/large" "$three_gib")
if [ "$size" = "$three_gib" ]; then
	convert "3 GiB file" "$work/large" "$size" "$mtime"
else
	skip "3 GiB file: this file system made one of $size bytes"
fi

# A file that large cannot be held to be put back, so it is not rewritten
# in place (it has a second link): refused before anything changes.
mkdir "$work/large-linked"
read -r size mtime < <(legacy "$work/large-linked" "$three_gib")
ln "$work/large-linked/HOARDIX.CFG" "$work/large-linked/OTHER.CFG"
run_tool "$work/large-linked" HOARDIX.CFG
expect_out "3 GiB file, in place" "$(write_failure HOARDIX.CFG)"
expect_reason "3 GiB file, in place" HOARDIX.CFG "too large to rewrite in place*"
[ "$(stat -c '%s %Y %h' "$work/large-linked/HOARDIX.CFG")" = "$size $mtime 2" ] &&
	cmp -s -n "$(stat -c %s "$sample")" "$work/large-linked/HOARDIX.CFG" "$sample" &&
	[ "$(ls -A "$work/large-linked" | tr '\n' ' ')" = "HOARDIX.CFG OTHER.CFG " ] ||
	fail "3 GiB file, in place: the file or its folder changed"
rm -rf "$work/large-linked"

# Beyond 2038: last changed in 2040 (2208988800 is 2040-01-01).
mkdir "$work/late"
read -r size mtime < <(legacy "$work/late" "" 2208988800)
if [ "$mtime" = 2208988800 ]; then
	convert "changed in 2040" "$work/late" "$size" "$mtime"
else
	skip "changed in 2040: this file system keeps the time as $mtime"
fi

# Beyond 2^32: an inode number above it, from a small xfs whose inodes go
# to allocation groups of a 4 TiB volume (sparse: 65 MiB on disk), the
# third of which numbers its inodes from 2^32 on. Sets $dir to the folder
# of such a legacy file.
large_inode() {
	local image=$work/xfs.img d
	dir=$work/xfs
	truncate -s 4T "$image" &&
		mkfs.xfs -q -d agcount=5 -l size=64m "$image" 2>/dev/null &&
		mkdir "$dir" && mount -o loop,inode64 "$image" "$dir" 2>/dev/null ||
		return 1
	mounts+=("$dir")
	# Each new folder goes to the next group.
	for d in 1 2 3 4 5; do
		mkdir "$dir/$d"
		legacy "$dir/$d" >/dev/null
		if [ "$(stat -c %i "$dir/$d/HOARDIX.CFG")" -ge 4294967296 ]; then
			dir=$dir/$d
			return 0
		fi
	done
	return 1
}
if ! command -v mkfs.xfs >/dev/null; then
	skip "large inode number: no mkfs.xfs (xfsprogs)"
elif ! large_inode; then
	skip "large inode number: cannot mount an xfs with inode numbers above 2^32 here"
else
	read -r size mtime < <(stat -c '%s %Y' "$dir/HOARDIX.CFG")
	convert "inode $(stat -c %i "$dir/HOARDIX.CFG")" "$dir" "$size" "$mtime"
fi

finish
