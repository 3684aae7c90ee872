#!/usr/bin/env bash
# Every system call of a conversion fails once, with each error it can
# return, and the promise still holds: the legacy content whole under the
# file's name or a backup name, the name holding the old or the new content
# whole, the one line true, no name left that standard error does not
# name, a failed close never retried, and a failed fsync never taken for
# data on disk. Swept for each way a file is replaced.
#
# The calls are those of an undisturbed run, from the first that names the
# file on; strace fails the Nth of them (inject=CALL:error=E:when=N).
# HOARDIX_SWEEP_WAYS and HOARDIX_SWEEP_CALLS limit the ways and the calls
# (blank-separated lists); HOARDIX_SWEEP_PRELOAD is a library the program
# runs with (a build that mishandles a call, to show the sweep finds it).
set -u
bin=$(realpath -- "$1") fixtures=$(realpath -- "$2")
. "$(dirname "$0")/../testlib.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
legacy=$fixtures/sample/input.cfg
labelled=$fixtures/sample/expected.cfg
name=HOARDIX.CFG
success="Conversion successful"
unreadable="Could not open $name for reading."
unwritable=$(write_failure "$name")

strace -o /dev/null true 2>/dev/null || skip_all "strace cannot trace here"

# Errors each call can return; a call not listed here is not failed.
errors_of() {
	local io="EIO ENOMEM EINTR"
	case $1 in
	openat | open) echo "$io ENOSPC EDQUOT EACCES EPERM EROFS EMFILE EOPNOTSUPP" ;;
	read | pread64 | lseek) echo "$io" ;;
	write | pwrite64) echo "$io ENOSPC EDQUOT" ;;
	fsync | fdatasync | syncfs) echo "EIO ENOSPC" ;;
	close) echo "EIO EINTR" ;;
	linkat | link) echo "$io ENOSPC EDQUOT EACCES EPERM EROFS EMLINK EXDEV ENOSYS" ;;
	renameat2 | renameat | rename) echo "$io ENOSPC EDQUOT EACCES EPERM EROFS EXDEV ENOSYS" ;;
	unlinkat | unlink) echo "$io EACCES EPERM EROFS" ;;
	newfstatat | fstat | statx) echo "EIO ENOMEM EACCES" ;;
	# EACCES or EROFS from an access check is the fact a way is chosen
	# by (the safety table has those ways); only a failure to tell here.
	faccessat2 | faccessat) echo "EIO ENOMEM" ;;
	flock) echo "EINTR ENOMEM EIO" ;;
	fchmod | fchown | fchownat | fsetxattr | fremovexattr | fgetxattr | flistxattr | ioctl)
		echo "EIO ENOMEM EPERM EROFS ENOSPC EOPNOTSUPP" ;;
	fallocate) echo "EIO ENOSPC EDQUOT EOPNOTSUPP EINTR" ;;
	ftruncate) echo "EIO EPERM EROFS EINTR" ;;
	getrandom) echo "EINTR ENOSYS" ;;
	esac
}

# Errors the program handles alike, by one path that only names them: the
# build with sanitizers, which checks that path, takes it once (as EIO); the
# build without them sweeps each, for its message.
alike="ENOMEM ENOSPC EDQUOT EMFILE"
sanitized=
if grep -q __asan_init "$bin"; then
	sanitized=1
	echo "$alike: handled as EIO is, so swept here as EIO alone; the build without sanitizers sweeps each"
fi

# The text of an error, as the program says it.
declare -A text
for e in EIO ENOMEM EINTR ENOSPC EDQUOT EACCES EPERM EROFS EMFILE EOPNOTSUPP \
	EMLINK EXDEV ENOSYS; do
	text[$e]=$(python3 -c "import errno, os; print(os.strerror(errno.$e))" 2>/dev/null)
done

# Each way: set_WAY DIR lays out a fresh directory; fixed_WAY lists the
# names that are there before the run and stay (beside the file); the
# backup the run makes is the first free NAME.bak[.N].
set_usual() { cp "$legacy" "$1/$name"; }
set_in_place() { cp "$legacy" "$1/$name" && ln "$1/$name" "$1/OTHER.CFG"; }
set_backup_taken() { cp "$legacy" "$1/$name" && echo older >"$1/$name.bak"; }
fixed_in_place() { echo OTHER.CFG; }
fixed_backup_taken() { echo "$name.bak"; }

# mount_fuse KIND DIR: a small FAT or exFAT file system through FUSE.
mount_fuse() {
	local img=$work/$1.img dev
	mkdir -p "$2"
	case $1 in
	fat)
		truncate -s 8M "$img" && mkfs.fat "$img" >/dev/null 2>&1 &&
			fusefat -o rw+ "$img" "$2" >/dev/null 2>&1 ;;
	exfat)
		truncate -s 8M "$img" && mkfs.exfat "$img" >/dev/null 2>&1 &&
			dev=$(losetup -f --show "$img" 2>/dev/null) && loops+=("$dev") &&
			mount.exfat-fuse "$dev" "$2" >/dev/null 2>&1 ;;
	esac || return 1
	mounts=("$2" "${mounts[@]}")
}
loops=()
detach() {
	local l
	cleanup_mounts
	mounts=()
	for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
}
at_exit=(detach "${at_exit[@]}")

# The program, traced, in DIR: `run DIR STRACE-ARGS...`.
run() {
	local dir=$1
	shift
	run_in "$dir" strace -o "$work/trace" \
		${HOARDIX_SWEEP_PRELOAD:+-E LD_PRELOAD="$HOARDIX_SWEEP_PRELOAD"} \
		"$@" "${prefix[@]}" "$bin" "$name"
}

# Where the run must not see /proc (a chroot or a sandbox without it).
prefix=()

clear_dir() { find "$1" -mindepth 1 -delete 2>/dev/null || rm -rf "${1:?}"/* "$1"/.[!.]*; }

# must_convert WAY CALL KIND ERROR: whether the run must still succeed. A
# call cut short by a signal (EINTR) is made again, but close (its
# descriptor is gone); an unnamed file refused for any reason is made with
# a name.
must_convert() {
	case $4 in EINTR) ;; *) [ "$3" = unnamed ]; return ;; esac
	[ "$2" != close ]
}

# check WHAT DIR FIXED ERROR CALL [MUST]: the promise, after one run; with
# MUST, the run converts.
check() {
	local what=$1 dir=$2 fixed=$3 e=$4 call=$5 must=${6:-} f path state backup= legacy_kept=
	if cmp -s "$dir/$name" "$legacy"; then
		state=old legacy_kept=1
	elif cmp -s "$dir/$name" "$labelled"; then
		state=new
	else
		fail "$what: $name holds neither the old nor the new content whole"
		return
	fi
	# With the shell's own commands: the sweep runs the program hundreds
	# of times, and a process for each look was much of each run.
	for path in "$dir"/* "$dir"/.[!.]*; do
		[ -e "$path" ] || [ -L "$path" ] || continue
		f=${path##*/}
		[ "$f" = "$name" ] && continue
		[[ " $fixed " == *" $f "* ]] && continue
		if [[ $f == "$name".bak* ]] && cmp -s "$dir/$f" "$legacy"; then
			legacy_kept=1
			[ -z "$backup" ] && backup=$f && [ "$out" = "$success$newline" ] && continue
		fi
		case $err in
		*"$f"*) ;;
		*) fail "$what: $f is left, and standard error does not say so: [$err]" ;;
		esac
	done
	[ -n "$legacy_kept" ] || fail "$what: the legacy content is under no name"
	[ -z "$must" ] || [ "$out" = "$success$newline" ] ||
		fail "$what: must convert, but printed [$out] [$err]"
	case $out in
	"$success$newline")
		[ "$state" = new ] || fail "$what: success, but $name holds the old content"
		[ -n "$backup" ] || fail "$what: success, but no backup holds the legacy content"
		if [ "$call" = fsync ] || [ "$call" = fdatasync ] || [ "$call" = syncfs ]; then
			case $err in
			*"not confirmed on disk"*) ;;
			*) fail "$what: success after a failed $call, and nothing said: [$err]" ;;
			esac
		fi
		;;
	"$unwritable$newline" | "$unreadable$newline")
		if [ "$state" = new ]; then
			case $err in
			*"could not be put back"* | *"kept in"*) ;;
			*) fail "$what: failure line, but $name is converted: [$err]" ;;
			esac
		fi
		case $err in
		"HOARDIX_UPD: $name: "*"${text[$e]}"*) ;;
		*) fail "$what: failure line, but standard error does not name the error: [$err]" ;;
		esac
		;;
	*) fail "$what: printed [$out]" ;;
	esac
}

# close_retried: in the trace, a descriptor whose close failed is closed
# again before anything gave that number out anew.
close_retried() {
	awk '
		/^close\([0-9]+\) += -1/ { split($0, a, /[()]/); failed[a[2]] = 1; next }
		/^close\([0-9]+\)/ { split($0, a, /[()]/); if (a[2] in failed) bad = 1; next }
		/= [0-9]+( .*)?$/ { n = $NF; if ($(NF-1) == "=") delete failed[n] }
		END { exit !bad }' "$work/trace"
}

# sweep WAY: every call of an undisturbed run, failed once with each error.
sweep() {
	local way=$1 dir=$work/$1 fixed calls line call n e what
	mkdir -p "$dir"
	case $way in
	fat | exfat)
		mount_fuse "$way" "$dir" ||
			{ skip "$way: cannot mount $way here (needs root, loop devices, FUSE)"; return; } ;;
	esac
	local set=set_usual
	declare -F "set_$way" >/dev/null && set=set_$way
	fixed=
	declare -F "fixed_$way" >/dev/null && fixed=$("fixed_$way")
	$set "$dir"
	run "$dir"
	if [ "$out" != "$success$newline" ]; then
		fail "$way: an undisturbed run printed [$out] [$err]"
		return
	fi
	# CALL N for each call from the first that names the file on, N
	# counting that call's invocations from the start.
	calls=$(awk -v name="$name" '
		{ call = $0; sub(/\(.*/, "", call); count[call]++ }
		!started && call != "execve" && index($0, "\"" name "\"") { started = 1 }
		started && call !~ /^(rt_sig|exit|\+\+\+|---)/ &&
			$0 !~ /^write\([12],/ {
			print call, count[call], (index($0, "O_TMPFILE") ? "unnamed" : "")
		}' "$work/trace")
	[ -n "$calls" ] || { fail "$way: no call names $name"; return; }
	while read -r call n kind; do
		[ -z "${HOARDIX_SWEEP_CALLS:-}" ] ||
			printf '%s\n' $HOARDIX_SWEEP_CALLS | grep -qxF "$call" || continue
		local errors
		errors=$(errors_of "$call")
		# A system that filters calls (seccomp) refuses one so.
		[ "$kind" != unnamed ] || errors+=" ENOSYS"
		for e in $errors; do
			[ -z "$sanitized" ] || [[ " $alike " != *" $e "* ]] || continue
			what="$way: $call #$n fails with $e"
			clear_dir "$dir"
			$set "$dir"
			if [ "$call" = close ]; then
				run "$dir" -e trace=%desc -e inject="$call:error=$e:when=$n"
				close_retried && fail "$what: the close is retried"
			else
				run "$dir" -e trace="$call" -e inject="$call:error=$e:when=$n"
			fi
			check "$what" "$dir" "$fixed" "$e" "$call" \
				"$(must_convert "$way" "$call" "$kind" "$e" && echo 1)"
		done
	done <<<"$calls"
	clear_dir "$dir"
}

ways=${HOARDIX_SWEEP_WAYS:-usual in_place backup_taken fat exfat no_proc}
for way in $ways; do
	if [ "$way" = no_proc ] && grep -q __asan_init "$bin"; then
		# A sanitizer's runtime needs /proc itself.
		echo "no_proc: left to the build without sanitizers, whose runtime needs /proc"
		continue
	fi
	if [ "$way" = no_proc ]; then
		# /proc hidden in a mount namespace of the run's own.
		if unshare -m true 2>/dev/null; then
			prefix=(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$0" "$@"')
			sweep "$way"
			prefix=()
		else
			skip "no_proc: cannot make a mount namespace here"
		fi
		continue
	fi
	sweep "$way"
done
finish
