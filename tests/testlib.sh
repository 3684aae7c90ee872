# Helpers for the tests that run the real program on real files.
# Source it, then call run_tool and the expect_* checks; finish with
# `finish`, which exits non-zero when any check failed.

failures=0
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
trap 'cleanup_mounts; rm -rf "$work"' EXIT
mounts=()

cleanup_mounts() {
	local m
	for m in "${mounts[@]}"; do
		umount "$m" 2>/dev/null
	done
}

# run_in DIR COMMAND...: runs COMMAND in DIR; sets $out (all it printed,
# final newline included) and $status.
run_in() {
	local dir=$1
	shift
	out=$(cd "$dir" && "$@"; echo "status=$?")
	status=${out##*status=}
	out=${out%status=*}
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

# expect_out WHAT LINE: the run printed exactly LINE and its newline, and
# ended with status 0.
expect_out() {
	[ "$status" = 0 ] || fail "$1: exit status $status"
	[ "$out" = "$2$newline" ] || fail "$1: printed [$out], expected [$2]"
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
	exit 0
}
