#!/usr/bin/env bash
# The configuration file is never lost: whatever happens while it is being
# rewritten, it holds afterwards either its legacy content or its complete
# labelled content. Real processes on real files, real faults.
set -u
bin=$1 fixtures=$2
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg
write_failure=$(write_failure HOARDIX.CFG)

# fresh DIR: an empty directory DIR holding a copy of the legacy sample.
fresh() {
	rm -rf "$1"
	mkdir -p "$1"
	cp "$sample" "$1/HOARDIX.CFG"
}

# expect_old_or_new WHAT DIR: the file is whole, old or new, and at most one
# temporary file, unmistakably named, stands beside it.
expect_old_or_new() {
	local f=$2/HOARDIX.CFG temps
	cmp -s "$f" "$sample" || cmp -s "$f" "$converted" ||
		fail "$1: the file is neither the old nor the new one"
	temps=$(find "$2" -mindepth 1 ! -name HOARDIX.CFG)
	case $temps in
	"" | "$2"/HOARDIX.CFG.HOARDIX_UPD-*.tmp) ;;
	*) fail "$1: unexpected files left: $temps" ;;
	esac
}

# expect_unchanged WHAT DIR: the legacy file and nothing else.
expect_unchanged() {
	expect_same "$1" "$2/HOARDIX.CFG" "$sample"
	expect_alone "$1" "$2"
}

# A full disk: the new file finds no room; the old one stays, nothing else.
if mount_tmpfs "$work/full" size=4k; then
	cp "$sample" "$work/full/HOARDIX.CFG"
	run_tool "$work/full" HOARDIX.CFG
	expect_out "disk full" "$write_failure"
	expect_unchanged "disk full" "$work/full"
else
	echo "SKIP disk full: mounting a tmpfs is not allowed here"
fi

# A file-size limit with its signal ignored makes the write fail.
fresh "$work/limit"
run_in "$work/limit" bash -c "ulimit -f 1; trap '' XFSZ; exec \"\$0\" HOARDIX.CFG" "$bin"
expect_out "file-size limit" "$write_failure"
expect_unchanged "file-size limit" "$work/limit"

# The same limit with its signal kills the process in the middle.
fresh "$work/killed"
(cd "$work/killed" && ulimit -f 1 && "$bin" HOARDIX.CFG; true) >/dev/null 2>&1
expect_old_or_new "killed by SIGXFSZ" "$work/killed"

# Killed at every system call of a run in turn.
if strace -o /dev/null true 2>/dev/null; then
	fresh "$work/trace"
	(cd "$work/trace" && strace -f -qq -o "$work/calls" "$bin" HOARDIX.CFG >/dev/null)
	calls=$(sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/calls" | grep -E '^[a-z_0-9]+$' | sort | uniq -c)
	[ -n "$calls" ] || fail "strace recorded no system call"
	kills=0
	while read -r count name; do
		for ((n = 1; n <= count; n++)); do
			fresh "$work/kill"
			(cd "$work/kill" && strace -f -qq -o /dev/null \
				-e trace="$name" -e inject="$name":signal=KILL:when=$n \
				"$bin" HOARDIX.CFG; true) >/dev/null 2>&1
			expect_old_or_new "killed at $name #$n" "$work/kill"
			kills=$((kills + 1))
		done
	done <<<"$calls"
	echo "killed at each of $kills system calls in turn"
else
	echo "SKIP kills at every system call: strace cannot trace here"
fi

# The new file keeps the old one's permissions and owner.
fresh "$work/perm"
chmod 0640 "$work/perm/HOARDIX.CFG"
chown 65534:65534 "$work/perm/HOARDIX.CFG"
run_tool "$work/perm" HOARDIX.CFG
expect_out "permissions" "Conversion successful"
expect_same "permissions" "$work/perm/HOARDIX.CFG" "$converted"
[ "$(stat -c '%a %u %g' "$work/perm/HOARDIX.CFG")" = "640 65534 65534" ] ||
	fail "permissions: now $(stat -c '%a %u %g' "$work/perm/HOARDIX.CFG")"

# A symbolic link stays a link; the file it points to is converted.
fresh "$work/link/real"
ln -s real/HOARDIX.CFG "$work/link/HOARDIX.CFG"
run_tool "$work/link" HOARDIX.CFG
expect_out "symbolic link" "Conversion successful"
[ -L "$work/link/HOARDIX.CFG" ] || fail "symbolic link: no longer a link"
expect_same "symbolic link" "$work/link/real/HOARDIX.CFG" "$converted"
expect_alone "symbolic link" "$work/link/real"

# A file with two links is rewritten in place: both names see the new
# content, and they still name one file.
fresh "$work/hard"
ln "$work/hard/HOARDIX.CFG" "$work/hard/OTHER.CFG"
run_tool "$work/hard" HOARDIX.CFG
expect_out "hard link" "Conversion successful"
expect_same "hard link" "$work/hard/HOARDIX.CFG" "$converted"
expect_same "hard link" "$work/hard/OTHER.CFG" "$converted"
[ "$work/hard/HOARDIX.CFG" -ef "$work/hard/OTHER.CFG" ] ||
	fail "hard link: the names no longer share a file"

# Two runs at once never corrupt the file: it ends converted, and each run
# prints one of the lines a single run can print.
for round in $(seq 25); do
	fresh "$work/race"
	(cd "$work/race" && "$bin" HOARDIX.CFG >out1) &
	(cd "$work/race" && "$bin" HOARDIX.CFG >out2) &
	wait
	expect_same "race $round" "$work/race/HOARDIX.CFG" "$converted"
	for o in out1 out2; do
		case $(cat "$work/race/$o") in
		"Conversion successful" | \
			"Conversion already performed on HOARDIX.CFG, exiting procedure." | \
			"Could not open HOARDIX.CFG for reading." | \
			"$write_failure") ;;
		*) fail "race $round: printed [$(cat "$work/race/$o")]" ;;
		esac
	done
	grep -q successful "$work/race/out1" "$work/race/out2" ||
		fail "race $round: neither run converted the file"
	rm "$work/race/out1" "$work/race/out2"
	expect_alone "race $round" "$work/race"
done

finish
