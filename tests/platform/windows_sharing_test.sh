#!/usr/bin/env bash
# The Windows file layer against real conditions, under Wine: another
# process holding the file with a sharing mode, for the whole run or for a
# moment at the swap; a read-only file; a full disk; hard and symbolic
# links; a path beyond 260 characters; a name of 255 UTF-16 units; a folder
# that refuses new files; named streams on NTFS; an encrypted or compressed
# file; a kill at each step. A conversion leaves the
# legacy content beside the file as NAME.bak; a failure leaves the file as
# it was and nothing beside it.
set -u
bin=$1 holder=$2 fixtures=$3 standin=$4
# Wine reads the names on its command line in the locale's character set.
export LC_ALL=C.UTF-8
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg
program=$(winepath -w "$bin" 2>/dev/null)
standin_program=$(winepath -w "$standin" 2>/dev/null)

# Each setup makes $dir/$name, the legacy file, and sets $run (the
# directory the program runs in) and $arg (the name it is given); $also is
# another name that must show what the file shows, $backup the name the
# legacy content must be kept under, $exe the program that runs. It fails
# when this machine cannot make the case.
plain() {
	run=$dir arg=$name
	mkdir -p "$dir" && cp "$sample" "$dir/$name"
}
# The usual way of the commit on Windows, the rename with POSIX semantics
# while the file is held, which Wine refuses: the program with a stand-in
# for that one request, which leaves a mark that it was asked.
posix_rename() {
	plain && exe=$standin
}
read_only() {
	plain && chmod a-w "$dir/$name" # Wine's read-only attribute
}
# Every link sees the new content: the file is rewritten in place, after a
# backup copy.
hard_link() {
	plain && mkdir "$dir.other" && ln "$dir/$name" "$dir.other/$name" &&
		also=$dir.other/$name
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
stream() {
	plain && arg=HOARDIX.CFG:stream
}
# Wine tells a folder's access from its Unix permissions: one that nobody
# may write refuses new files (though root could still make one).
no_new_files() {
	plain && chmod a-w "$dir"
}
# On NTFS a name holds 255 UTF-16 units, whatever its UTF-8 length. The
# backup name is cut to 251 of them, which would split the surrogate pair
# of the emoji: it is cut before it. Wine makes no name of more than 255
# UTF-8 bytes, so the part kept is ASCII. The file has a second link: ntfs-3g
# leaves a stray name behind when it renames over a name this long, so the
# file is rewritten in place, and the backup is a copy that is renamed.
long_name() {
	local kept
	kept=HOARDIX.CFG$(printf '_%.0s' $(seq 239))
	mkdir -p "$dir" && truncate -s 4M "$dir.img" &&
		mkntfs -q -F -f "$dir.img" >/dev/null 2>&1 &&
		ntfs-3g "$dir.img" "$dir" 2>/dev/null || return 1
	mounts+=("$dir")
	# An emoji and three e-acutes, in UTF-8 whatever the locale.
	name=$kept$'\xf0\x9f\x98\x80\xc3\xa9\xc3\xa9\xc3\xa9' backup=$kept.bak
	dir=$dir/file && hard_link
}

# A small NTFS volume through ntfs-3g, which shows a file's stream as
# FILE:STREAM (mkntfs and ntfs-3g from the ntfs-3g package; mounting needs
# root); the file is in a folder of it.
ntfs() {
	mkdir -p "$dir" && truncate -s "${1:-4M}" "$dir.img" &&
		mkntfs -q -F -f "$dir.img" >/dev/null 2>&1 &&
		ntfs-3g -o streams_interface=windows "$dir.img" "$dir" 2>/dev/null || return 1
	mounts+=("$dir")
	dir=$dir/file
}
# Named streams (a download's Zone.Identifier, a program's notes) stay on
# the file. Wine says that no volume has named streams and lists none: the
# stand-in lists those of HOARDIX_STANDIN_STREAMS that the file has.
with_streams() {
	ntfs && plain || return 1
	printf '[ZoneTransfer]\r\nZoneId=3\r\n' >"$dir/$name:Zone.Identifier" &&
		printf 'notes of another program' >"$dir/$name:notes" || return 1
	streams="Zone.Identifier notes" exe=$standin
	export HOARDIX_STANDIN_STREAMS=Zone.Identifier,notes
}
# A stream larger than the run carries (16 MiB) refuses the conversion.
large_stream() {
	ntfs 40M && plain &&
		head -c $((16 * 1024 * 1024 + 1)) /dev/zero >"$dir/$name:large" || return 1
	streams=large exe=$standin
	export HOARDIX_STANDIN_STREAMS=large
}
# Wine neither encrypts (EFS) nor compresses a file: the stand-in says
# that the file is, and the system makes its new file as it can.
encrypted() {
	plain && exe=$standin && export HOARDIX_STANDIN_ENCRYPTED=$name
}
compressed() {
	plain && exe=$standin && export HOARDIX_STANDIN_COMPRESSED=$name
}

in_use="in use by another program"
# what                        | holder    | setup               | outcome    | reason on standard error
cases="
held exclusively              | exclusive | plain               | unreadable | $in_use
held for reading              | read      | plain               | unwritable | $in_use
held by a scanner             | scanner   | plain               | unwritable | $in_use
held by a viewer              | viewer    | plain               | converted  |
held for a moment at the open | brief     | plain               | converted  |
POSIX rename                  | -         | posix_rename        | converted  |
POSIX rename, held by a viewer| viewer    | posix_rename        | converted  |
POSIX rename, by a scanner    | scanner   | posix_rename        | unwritable | $in_use
read-only file                | -         | read_only           | unwritable | Access denied
hard link                     | -         | hard_link           | converted  |
symbolic link                 | -         | symbolic_link       | converted  |
path beyond 260 characters    | -         | deep                | converted  |
disk full                     | -         | full_disk           | unwritable | *Disk full
disk full, hard link          | -         | full_disk_hard_link | unwritable | *Disk full
stream part of the name       | -         | stream              | unreadable | names a stream of a file*
folder refusing new files     | -         | no_new_files        | in place   |
name of 255 UTF-16 units      | -         | long_name           | converted  |
named streams                 | -         | with_streams        | converted  |
stream beyond 16 MiB          | -         | large_stream        | unwritable | has a stream larger than 16 MiB*
encrypted file                | -         | encrypted           | unwritable | *the file is encrypted, and its new file was not created encrypted*
compressed file               | -         | compressed          | unwritable | *the file is compressed, and its new file cannot be*"

n=0
while IFS='|' read -r what mode setup outcome reason; do
	for field in what mode setup outcome reason; do
		read -r "${field?}" <<<"${!field}" # trims the blanks
	done
	[ -n "$what" ] || continue
	n=$((n + 1))
	dir=$work/case$n name=HOARDIX.CFG also='' backup='' exe=$bin streams=''
	unset HOARDIX_STANDIN_STREAMS HOARDIX_STANDIN_ENCRYPTED HOARDIX_STANDIN_COMPRESSED
	if ! $setup; then
		skip "$what: cannot set up here (mounting needs root, NTFS ntfs-3g)"
		continue
	fi
	for s in $streams; do
		cp "$dir/$name:$s" "$work/case$n.$s" || fail "$what: stream $s cannot be read"
	done
	if [ "$mode" = - ]; then
		run_in "$run" "${runner[@]}" "$exe" "$arg"
	else
		run_in "$run" "${runner[@]}" "$holder" "$mode" "$arg" \
			"$([ "$exe" = "$bin" ] && echo "$program" || echo "$standin_program")" "$arg"
	fi
	if [ "$setup" = posix_rename ] && [ "$outcome" = converted ]; then
		[ -e "$dir/$name.standin-asked" ] || fail "$what: the rename with POSIX semantics was never asked for"
		rm -f "$dir/$name.standin-asked"
	fi
	case $outcome in
	converted)
		expect_out "$what" "Conversion successful"
		expect_quiet "$what"
		expect_same "$what" "$dir/$name" "$converted"
		expect_backup "$what" "$dir" "$sample" "$name" "$backup"
		;;
	"in place") # and nothing beside it: no backup could be made
		expect_out "$what" "Conversion successful"
		expect_quiet "$what"
		expect_same "$what" "$dir/HOARDIX.CFG" "$converted"
		expect_alone "$what" "$dir"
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
	[ -z "$also" ] || expect_same "$what: the other link" "$also" "$dir/$name"
	for s in $streams; do
		expect_same "$what: stream $s" "$dir/$name:$s" "$work/case$n.$s"
	done
	[ "$setup" != symbolic_link ] || [ -L "$run/HOARDIX.CFG" ] ||
		fail "$what: the link was replaced by a file"
done <<<"$cases"

# A program saves the file (as an editor does, taking no lock) while the
# run converts it: as soon as the run's new file is there, the moment of
# the commit, or free-running, at a random moment. 50 trials each: the save
# is never lost, never left in the backup alone, and the file at its name
# holds it, converted when it came before the run read the file.
other=$work/other.cfg
sed 's/HOUSE/OTHER/' "$sample" >"$other"
mkdir "$work/other-converted"
cp "$other" "$work/other-converted/HOARDIX.CFG"
run_tool "$work/other-converted" HOARDIX.CFG
for mode in save-at-commit save; do
	saved=0 converted_first=0
	for round in $(seq 50); do
		what="$mode, trial $round" dir=$work/race
		rm -rf "$dir" && mkdir "$dir" && cp "$sample" "$dir/HOARDIX.CFG"
		run_in "$dir" "${runner[@]}" "$holder" "$mode" HOARDIX.CFG "$program" HOARDIX.CFG \
			"$(winepath -w "$other" 2>/dev/null)" $((RANDOM % 1000))
		checks=$((checks + 1))
		[ "$status" = 0 ] || fail "$what: ended with status $status (7: the save never got through)"
		if cmp -s "$dir/HOARDIX.CFG" "$other"; then
			saved=$((saved + 1))
		elif cmp -s "$dir/HOARDIX.CFG" "$work/other-converted/HOARDIX.CFG"; then
			converted_first=$((converted_first + 1))
		else
			fail "$what: the save is lost; printed [$out], said [$err], left: $(ls "$dir" | tr '\n' ' ')"
		fi
	done
	echo "$mode: the save kept at the name $saved times, converted with the file $converted_first times"
done

# Every form of a path that names a file converts it, at a drive's root
# too (a diskette, a USB stick): a drive letter of the test's own leads to
# a folder; the program runs in another folder, and the current folder of
# that drive is its root.
prefix_dir=${WINEPREFIX:-$HOME/.wine}
letter=
for l in r s t u v w x y; do
	[ -e "$prefix_dir/dosdevices/$l:" ] || [ -L "$prefix_dir/dosdevices/$l:" ] || { letter=$l; break; }
done
drop_letter() { rm -f "$prefix_dir/dosdevices/$letter:"; }
if [ -z "$letter" ] || ! mkdir -p "$work/drive/sub" "$work/elsewhere" ||
	! ln -s "$work/drive" "$prefix_dir/dosdevices/$letter:"; then
	skip "path forms: no drive letter free in $prefix_dir"
else
	at_exit+=(drop_letter)
	L=${letter^^}
	# form | where the file is, below the drive's folder
	while IFS='|' read -r form file; do
		read -r form <<<"$form"
		read -r file <<<"$file"
		[ -n "$form" ] || continue
		rm -f "$work/drive"/HOARDIX.CFG* "$work/drive/sub"/HOARDIX.CFG*
		cp "$sample" "$work/drive/$file"
		if [[ $form == [A-Z]:* || $form == '\\'* ]]; then
			run_tool "$work/elsewhere" "$form"
		else
			run_tool "$work/drive" "$form"
		fi
		expect_out "$form" "Conversion successful"
		expect_quiet "$form"
		expect_same "$form" "$work/drive/$file" "$converted"
		expect_same "$form: backup" "$work/drive/$file.bak" "$sample"
	done <<EOF2
$L:\HOARDIX.CFG        | HOARDIX.CFG
$L:HOARDIX.CFG          | HOARDIX.CFG
$L:/HOARDIX.CFG         | HOARDIX.CFG
$L:\sub\HOARDIX.CFG    | sub/HOARDIX.CFG
$L:/sub/HOARDIX.CFG     | sub/HOARDIX.CFG
\\\\?\\$L:\HOARDIX.CFG    | HOARDIX.CFG
\\\\?\\$L:\sub\HOARDIX.CFG| sub/HOARDIX.CFG
sub\HOARDIX.CFG        | sub/HOARDIX.CFG
sub/HOARDIX.CFG         | sub/HOARDIX.CFG
.\HOARDIX.CFG          | HOARDIX.CFG
EOF2
fi

# A name that is not a regular file is refused at once, before any read
# could wait for a device.
mkdir "$work/other" "$work/other/folder"
for name in NUL folder '\\.\NUL' '\\?\GLOBALROOT\Device\Null' '\\.\mailslot\hoardix'; do
	run_tool "$work/other" "$name"
	expect_out "$name" "Could not open $name for reading."
	expect_reason "$name" "$name" "is a * not a regular file"
done
# A named pipe is refused by its name: its server never sees a client
# (hold_file exits with 6 when one came).
pipe="\\\\.\\pipe\\hoardix-$$"
run_in "$work/other" "${runner[@]}" "$holder" pipe "$pipe" "$program" "$pipe"
expect_out "pipe" "Could not open $pipe for reading."
expect_reason "pipe" "$pipe" "is a pipe, not a regular file"
[ "$(ls -A "$work/other")" = folder ] || fail "devices: files left: $(ls -A "$work/other")"

# Killed as it makes each request of the Wine server in turn, from the
# first that names the file (strace kills it as it writes the request), on
# the usual way and on the way in place (a second hard link): the file then
# holds its legacy or its labelled content, every other name one of them too
# (a temporary file may also be empty), the links stay one file, and a
# second run converts it. The program runs under a Wine server of its own,
# started before and not traced, so that no kill reaches a server; its
# prefix shares drive C: with the usual one.
stop_server() {
	WINEPREFIX=$work/prefix "${runner[0]}server" -k 2>/dev/null
}
own_server() {
	local shared=${WINEPREFIX:-$HOME/.wine}
	export WINEPREFIX=$work/prefix
	mkdir "$WINEPREFIX" && cp -a "$shared"/*.reg "$shared/.update-timestamp" \
		"$shared/dosdevices" "$WINEPREFIX/" &&
		ln -s "$shared/drive_c" "$WINEPREFIX/drive_c" &&
		"${runner[0]}server" -p || return 1
	at_exit+=(stop_server)
}
# kill_sweep plain|hard_link
kill_sweep() {
	local setup=$1 what="kill ($1)" dir=$work/kill
	local main first last n f kills=0 gaps=0
	fresh() {
		rm -rf "$dir" "$dir.other" && mkdir "$dir" && cp "$sample" "$dir/HOARDIX.CFG" &&
			{ [ "$setup" = plain ] || { mkdir "$dir.other" &&
				ln "$dir/HOARDIX.CFG" "$dir.other/HOARDIX.CFG"; }; }
	}
	fresh && run_tool "$dir" HOARDIX.CFG # the server starts its services
	fresh
	(cd "$dir" && strace -f -qq -e trace=writev -s 512 -o "$work/requests" \
		"${runner[@]}" "$bin" HOARDIX.CFG) >/dev/null 2>&1
	main=$(head -n 1 "$work/requests" | cut -d ' ' -f 1)
	grep "^$main " "$work/requests" >"$work/main"
	first=$(grep -n 'H\\0O\\0A\\0R\\0D\\0I\\0X\\0\.\\0C\\0F\\0G' "$work/main" |
		head -n 1 | cut -d : -f 1)
	last=$(wc -l <"$work/main")
	if [ -z "$first" ]; then
		fail "$what: no request to the server names the file"
		return
	fi
	for ((n = first; n <= last; n++)); do
		fresh
		(cd "$dir" && strace -f -qq -o /dev/null -e trace=writev \
			-e inject=writev:signal=KILL:when=$n "${runner[@]}" "$bin" HOARDIX.CFG
			true) >/dev/null 2>&1
		checks=$((checks + 1)) kills=$((kills + 1))
		# Killed between the two renames of the commit (Wine refuses the
		# rename with POSIX semantics): the file has lost its name, the
		# labelled content has a temporary name, and the user gives it
		# the file's name, as the README says.
		if [ ! -e "$dir/HOARDIX.CFG" ] && [ "$setup" = plain ] &&
			cmp -s "$dir/HOARDIX.CFG.bak" "$sample"; then
			for f in "$dir"/*.tmp; do
				cmp -s "$f" "$converted" && mv "$f" "$dir/HOARDIX.CFG" && gaps=$((gaps + 1)) && break
			done
		fi
		cmp -s "$dir/HOARDIX.CFG" "$sample" || cmp -s "$dir/HOARDIX.CFG" "$converted" ||
			fail "$what at request $n: the file is neither legacy nor labelled"
		for f in "$dir"/*; do
			case ${f##*/} in
			HOARDIX.CFG | HOARDIX.CFG.bak) ;;
			HOARDIX.CFG.HOARDIX_UPD-????????????????.tmp) [ -s "$f" ] || continue ;;
			*) fail "$what at request $n: ${f##*/} left" ;;
			esac
			cmp -s "$f" "$sample" || cmp -s "$f" "$converted" ||
				fail "$what at request $n: ${f##*/} is neither legacy nor labelled"
		done
		[ "$setup" = plain ] || [ "$dir/HOARDIX.CFG" -ef "$dir.other/HOARDIX.CFG" ] ||
			fail "$what at request $n: the hard links were split"
		run_tool "$dir" HOARDIX.CFG
		case $out in
		"Conversion successful$newline" | \
			"Conversion already performed on HOARDIX.CFG, exiting procedure.$newline") ;;
		*) fail "$what at request $n, run again: printed [$out]" ;;
		esac
		expect_same "$what at request $n, run again" "$dir/HOARDIX.CFG" "$converted"
		expect_same "$what at request $n, run again: backup" "$dir/HOARDIX.CFG.bak" "$sample"
	done
	echo "$what: at each of $kills requests in turn ($gaps between the two renames)"
}
if ! command -v strace >/dev/null; then
	skip "kill at each request: no strace here"
elif ! own_server; then
	skip "kill at each request: no Wine server of its own can be started here"
else
	kill_sweep plain
	kill_sweep hard_link
fi

finish
