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

finish
