#!/usr/bin/env bash
# On a Windows console, a name outside ASCII reads back whole whatever the
# console's code page (here 850): the program writes UTF-16 there. Wine
# makes a console for a program that runs in a terminal, which script(1)
# provides. Redirected, the lines stay UTF-8 (command_line_test.sh).
set -u
bin=$1 probe=$2
. "$(dirname "$0")/../testlib.sh"
command -v script >/dev/null || skip_all "console: no script(1) to give Wine a terminal"

# A letter of the code pages, and one beyond the 16-bit range.
name='Einstellungen_Ü_😀.cfg'
dir=$work/console
mkdir "$dir"
command=$(printf '%q ' "${runner[@]}" "$probe" read.txt \
	"$(winepath -w "$bin" 2>/dev/null)" "$name")
(cd "$dir" && script -qec "$command" /dev/null >/dev/null 2>&1)
status=$?
[ "$status" != 77 ] || skip_all "console: Wine gave the run no console"
checks=$((checks + 1))
[ "$status" = 0 ] || fail "console: the probe ended with status $status"
[ "$(sed -n 1p "$dir/read.txt")" = "Could not open $name for reading." ] ||
	fail "console: standard output read back as [$(sed -n 1p "$dir/read.txt")]"
case $(sed -n 2p "$dir/read.txt") in
"HOARDIX_UPD: $name: "?*) ;;
*) fail "console: standard error read back as [$(sed -n 2p "$dir/read.txt")]" ;;
esac

# Alone on a console of its own (started by a double-click, or by a file
# dropped on it), the program prints its line, then a prompt in the window,
# and waits for a key; with a stream redirected it never waits. The keys
# come through a FIFO held open, so that the terminal never sees its end.
# console_wait WHAT REDIRECT WAITS
console_wait() {
	local what=$1 redirect=$2 waits=$3 pid n
	rm -f "$dir/keys" "$dir/screen" "$dir/out.txt"
	mkfifo "$dir/keys"
	exec 3<>"$dir/keys"
	(cd "$dir" && exec script -qefc "$(printf '%q ' "${runner[@]}" "$bin" missing.cfg) $redirect" \
		screen <&3 >/dev/null 2>&1) &
	pid=$!
	checks=$((checks + 1))
	for n in $(seq 300); do
		grep -q 'Could not open missing.cfg' "$dir/screen" "$dir/out.txt" 2>/dev/null && break
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	sleep 2
	if kill -0 "$pid" 2>/dev/null; then
		[ "$waits" = yes ] || fail "$what: still running 2 s after its line, with nobody to press a key"
		grep -q 'Press any key to close this window\.' "$dir/screen" ||
			fail "$what: waits without saying so: [$(tr -d '\033' <"$dir/screen")]"
		printf x >&3
		for n in $(seq 100); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.1
		done
		kill -0 "$pid" 2>/dev/null && { fail "$what: a key did not end it"; kill "$pid"; }
	else
		[ "$waits" = no ] || fail "$what: closed without waiting for a key: [$(tr -d '\033' <"$dir/screen" 2>/dev/null)]"
		! grep -q 'Press any key' "$dir/screen" "$dir/out.txt" 2>/dev/null ||
			fail "$what: asked for a key it does not wait for"
	fi
	wait "$pid" 2>/dev/null
	exec 3>&-
}
console_wait "alone on its console" "" yes
console_wait "standard output redirected" ">out.txt" no
console_wait "standard input redirected" "</dev/null" no

finish
