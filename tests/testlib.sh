# Helpers for the tests that run the real program on real files.
# Source it, then call run_tool and the expect_* checks; finish with
# `finish`, which exits non-zero when any check failed, and 77 (a skip for
# CTest, with SKIP_RETURN_CODE 77) when the script skipped and checked
# nothing.

failures=0
skips=0
# Runs and checks done: a script that skipped and did none of them skipped
# everything.
checks=0
work=$(mktemp -d) || exit 1

# A Windows program runs under the emulator that HOARDIX_EMULATOR names
# (Wine), and ends the lines it prints with CR LF.
runner=()
newline=$'\n'
if [ -n "${HOARDIX_EMULATOR:-}" ]; then
	runner=("$HOARDIX_EMULATOR")
	newline=$'\r\n'
fi
windows() { [ ${#runner[@]} -gt 0 ]; }
# Commands a script adds to at_exit run first when it ends.
at_exit=()
trap 'for f in "${at_exit[@]}"; do "$f"; done; cleanup_mounts; rm -rf "$work" "$work.err"' EXIT
mounts=()

cleanup_mounts() {
	local m
	for m in "${mounts[@]}"; do
		umount "$m" 2>/dev/null
	done
}

# run_in DIR COMMAND...: runs COMMAND in DIR; sets $out (all it printed,
# final newline included), $err (what it printed on standard error, without
# the final newline) and $status.
run_in() {
	local dir=$1
	shift
	checks=$((checks + 1))
	out=$(cd "$dir" && "$@" 2>"$work.err"; echo "status=$?")
	status=${out##*status=}
	out=${out%status=*}
	err=$(<"$work.err")
}

# run_tool DIR ARGS...: runs the program in DIR, as run_in.
run_tool() {
	local dir=$1
	shift
	run_in "$dir" "${runner[@]}" "$bin" "$@"
}

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# skip REASON: a case this machine cannot run. Elsewhere it is said and
# counted; on CI (CI=true) every case is required, so it fails.
skip() {
	if [ "${CI:-}" = true ]; then
		fail "skipped, but required on CI: $*"
	else
		echo "SKIP: $*"
		skips=$((skips + 1))
	fi
}

# skip_all REASON: nothing in the script can run here; ends it now.
skip_all() {
	skip "$@"
	finish
}

# expect_out WHAT LINE: the run printed exactly LINE and its newline, and
# ended with status 0.
expect_out() {
	[ "$status" = 0 ] || fail "$1: exit status $status"
	[ "$out" = "$2$newline" ] || fail "$1: printed [$out], expected [$2]"
}

# expect_reason WHAT NAME REASON: standard error holds the one line that
# tells why the run failed on NAME; REASON is a glob pattern.
expect_reason() {
	local line=${err%$'\r'}
	case $line in
	"HOARDIX_UPD: $2: "$3) ;;
	*) fail "$1: said [$err] on standard error, expected a reason like [$3]" ;;
	esac
	[ "${err//[^$'\n']/}" = "" ] || fail "$1: more than one line on standard error: [$err]"
}

# expect_quiet WHAT: nothing on standard error.
expect_quiet() {
	[ -z "$err" ] || fail "$1: said [$err] on standard error"
}

# expect_same WHAT FILE REFERENCE: the files hold the same bytes.
expect_same() {
	cmp -s "$2" "$3" || fail "$1: $2 differs from $3"
}

# expect_labelled WHAT FILE: the file is a complete labelled file.
expect_labelled() {
	local lines
	lines=$(grep -c $'\r$' "$2")
	[ "$(head -c 3 "$2")" = "***" ] && [ "$lines" = 107 ] &&
		[ "$(tail -c 4 "$2" | od -An -c | tr -d ' ')" = '\r\n\r\n' ] ||
		fail "$1: $2 is not a complete labelled file"
}

# expect_alone WHAT DIR: the directory holds HOARDIX.CFG and nothing else.
expect_alone() {
	[ "$(ls -A "$2")" = HOARDIX.CFG ] || fail "$1: files left: $(ls -A "$2")"
}

# expect_backup WHAT DIR LEGACY [NAME [BACKUP]]: the directory holds NAME
# (HOARDIX.CFG) and its backup BACKUP (NAME.bak) with the legacy content,
# and nothing else.
expect_backup() {
	local name=${4:-HOARDIX.CFG}
	local backup=${5:-$name.bak}
	[ "$(LC_ALL=C ls -A "$2")" = "$(printf '%s\n' "$name" "$backup" | LC_ALL=C sort)" ] ||
		fail "$1: files beside it: $(ls -A "$2")"
	expect_same "$1: backup" "$2/$backup" "$3"
}

# expect_checksums DIR: DIR/SHA256SUMS names each package in DIR (.deb,
# .tar.gz, .zip), in byte order, and sha256sum -c finds them all intact.
expect_checksums() {
	local listed made
	listed=$(sed 's/^[0-9a-f]\{64\}  //' "$1/SHA256SUMS" | tr '\n' ' ')
	made=$(cd "$1" && ls -- *.deb *.tar.gz *.zip 2>/dev/null |
		LC_ALL=C sort | tr '\n' ' ')
	[ -n "$made" ] && [ "$listed" = "$made" ] ||
		fail "SHA256SUMS names [$listed], the packages are [$made]"
	(cd "$1" && sha256sum --check --quiet SHA256SUMS) ||
		fail "sha256sum --check SHA256SUMS failed"
}

# write_failure NAME: the line a run prints when it cannot write NAME.
write_failure() {
	echo "Could not write updated configuration file $1"
}

# mount_tmpfs DIR OPTIONS: mounts a tmpfs for the test, or says why not.
mount_tmpfs() {
	mkdir -p "$1"
	mount -t tmpfs -o "$2" hoardix-test "$1" 2>/dev/null || return 1
	mounts+=("$1")
}

finish() {
	if [ "$failures" -ne 0 ]; then
		echo "$failures check(s) failed"
		exit 1
	fi
	if [ "$skips" -ne 0 ]; then
		echo "$skips case(s) skipped"
		[ "$checks" -eq 0 ] && exit 77
	fi
	exit 0
}
