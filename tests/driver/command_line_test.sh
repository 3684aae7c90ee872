#!/usr/bin/env bash
# The command line as a user types it: which argument counts, how names are
# taken, and the one line each run prints.
set -u
bin=$1 fixtures=$2
. "$(dirname "$0")/../testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg

# No argument: the usage line alone, and nothing is opened or created.
mkdir "$work/empty"
run_tool "$work/empty"
expect_out "no argument" "usage: HOARDIX_UPD configuration_file_name"
[ -z "$(ls -A "$work/empty")" ] || fail "no argument: files were created"

# Only the first argument counts.
mkdir "$work/two"
cp "$sample" "$work/two/A.CFG"
cp "$sample" "$work/two/B.CFG"
run_tool "$work/two" A.CFG B.CFG
expect_out "two arguments" "Conversion successful"
expect_same "two arguments" "$work/two/A.CFG" "$converted"
expect_same "two arguments" "$work/two/B.CFG" "$sample"

# Names are taken as they stand: blanks, letters outside ASCII, and
# wildcards, which are not expanded.
mkdir "$work/names"
names=("my config.cfg" "Größe 日本.cfg")
windows || names+=("*.CFG" "?.CFG") # not valid in a Windows name
for name in "${names[@]}"; do
	cp "$sample" "$work/names/$name"
	run_tool "$work/names" "$name"
	expect_out "name [$name]" "Conversion successful"
	expect_same "name [$name]" "$work/names/$name" "$converted"
done
cp "$sample" "$work/names/A.CFG"
if windows; then
	run_tool "$work/names" "*.CFG"
	expect_out "wildcards" "Could not open *.CFG for reading."
else
	cp "$sample" "$work/names/*.CFG"
	run_tool "$work/names" "*.CFG"
	expect_out "wildcards" "Conversion successful"
fi
expect_same "wildcards not expanded" "$work/names/A.CFG" "$sample"

# An empty name cannot be opened: two blanks stand between the words.
run_tool "$work/empty" ""
expect_out "empty name" "Could not open  for reading."

# A missing file is reported and not created.
run_tool "$work/empty" MISSING.CFG
expect_out "missing file" "Could not open MISSING.CFG for reading."
not_found="No such file or directory"
windows && not_found="*not found*"
expect_reason "missing file" MISSING.CFG "$not_found"
[ ! -e "$work/empty/MISSING.CFG" ] || fail "missing file: it was created"

# A name of 255 characters, and a path far longer than 255 characters
# (beyond 260, where Windows paths stop unless asked in the long form).
mkdir "$work/long"
long=$(printf 'N%.0s' $(seq 255))
cp "$sample" "$work/long/$long"
run_tool "$work/long" "$long"
expect_out "255-character name" "Conversion successful"
expect_same "255-character name" "$work/long/$long" "$converted"
deep=$work/long/$(printf 'directory%.0s/' $(seq 40))
mkdir -p "$deep"
cp "$sample" "$deep/HOARDIX.CFG"
run_tool "$work/long" "$deep/HOARDIX.CFG"
expect_out "long path" "Conversion successful"
expect_same "long path" "$deep/HOARDIX.CFG" "$converted"

# A second run on the same file refuses it and leaves it alone.
mkdir "$work/twice"
cp "$sample" "$work/twice/HOARDIX.CFG"
run_tool "$work/twice" HOARDIX.CFG
expect_out "first run" "Conversion successful"
run_tool "$work/twice" HOARDIX.CFG
expect_out "second run" \
	"Conversion already performed on HOARDIX.CFG, exiting procedure."
expect_same "second run" "$work/twice/HOARDIX.CFG" "$converted"

# Standard output that cannot take the line: the conversion stands, and
# standard error says that its line was lost.
if ! windows; then
	for how in full closed; do
		mkdir "$work/$how"
		cp "$sample" "$work/$how/HOARDIX.CFG"
		case $how in
		full) said=$(cd "$work/$how" && "$bin" HOARDIX.CFG 2>&1 >/dev/full) ;;
		closed) said=$(cd "$work/$how" && "$bin" HOARDIX.CFG 2>&1 >&-) ;;
		esac
		status=$?
		[ "$status" = 0 ] || fail "stdout $how: exit status $status"
		case $said in
		"HOARDIX_UPD: standard output: "?*) ;;
		*) fail "stdout $how: said [$said] on standard error" ;;
		esac
		expect_same "stdout $how" "$work/$how/HOARDIX.CFG" "$converted"
	done
fi

# The message is complete when standard output is a pipe.
mkdir "$work/pipe"
cp "$sample" "$work/pipe/HOARDIX.CFG"
piped=$(cd "$work/pipe" && "${runner[@]}" "$bin" HOARDIX.CFG | od -An -c | tr -d ' \n')
expected='Conversionsuccessful\n'
windows && expected='Conversionsuccessful\r\n'
[ "$piped" = "$expected" ] || fail "pipe: got [$piped]"

finish
