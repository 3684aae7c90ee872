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

# Standard output that cannot take the line (full, closed, or a pipe whose
# reader is gone, which must not kill the run): the run ends as it would,
# and standard error gives the failure's reason, if any, and then why the
# outcome line was lost.
if ! windows; then
	while IFS='|' read -r how why; do
		for name in HOARDIX.CFG MISSING.CFG; do
			what="stdout $how, $name"
			dir=$work/stdout-${how// /-}
			rm -rf "$dir" && mkdir "$dir" && cp "$sample" "$dir/HOARDIX.CFG"
			case $how in
			full) (cd "$dir" && exec "$bin" "$name" >/dev/full 2>"$work.err") ;;
			closed) (cd "$dir" && exec "$bin" "$name" >&- 2>"$work.err") ;;
			*) (cd "$dir" && { sleep 0.2; "$bin" "$name" 2>"$work.err"; } | true
				exit "${PIPESTATUS[0]}") ;;
			esac
			status=$? err=$(cat "$work.err") checks=$((checks + 1))
			lost="HOARDIX_UPD: standard output: $why"
			[ "$status" = 0 ] || fail "$what: exit status $status"
			if [ "$name" = MISSING.CFG ]; then
				[ "$err" = "HOARDIX_UPD: MISSING.CFG: No such file or directory$newline$lost" ] ||
					fail "$what: said [$err] on standard error"
			else
				[ "$err" = "$lost" ] || fail "$what: said [$err] on standard error"
				expect_same "$what" "$dir/HOARDIX.CFG" "$converted"
			fi
		done
	done <<-'EOF'
		full|No space left on device
		closed|Bad file descriptor
		a pipe without reader|Broken pipe
	EOF
fi

# The message is complete when standard output is a pipe.
mkdir "$work/pipe"
cp "$sample" "$work/pipe/HOARDIX.CFG"
piped=$(cd "$work/pipe" && "${runner[@]}" "$bin" HOARDIX.CFG | od -An -c | tr -d ' \n')
expected='Conversionsuccessful\n'
windows && expected='Conversionsuccessful\r\n'
[ "$piped" = "$expected" ] || fail "pipe: got [$piped]"

# Started with standard input, output and error closed: no file of the run
# takes their descriptors, so nothing printed can land in the configuration
# or its backup.
if ! windows && strace -o /dev/null true 2>/dev/null; then
	mkdir "$work/closed"
	cp "$sample" "$work/closed/HOARDIX.CFG"
	(cd "$work/closed" && exec strace -f -qq -o "$work/opens" -e trace=open,openat \
		sh -c 'exec "$0" HOARDIX.CFG <&- >&- 2>&-' "$bin")
	checks=$((checks + 1))
	expect_same "closed streams" "$work/closed/HOARDIX.CFG" "$converted"
	expect_same "closed streams: backup" "$work/closed/HOARDIX.CFG.bak" "$sample"
	# The loader's own opens come and go before the program runs.
	opened=$(grep -E '"(HOARDIX[^"]*|\.)"' "$work/opens" | grep -E '= [012]$')
	[ -z "$opened" ] || fail "closed streams: a file took a standard descriptor: $opened"
fi

# Odd names: on standard error quoted as a shell reads them back, so that
# the line stays one line and shows no control character; on standard
# output as given, unless a line break would split the line.
if ! windows; then
	mkdir "$work/odd"
	# name (printf %b) | as standard error shows it
	while IFS='|' read -r escaped quoted; do
		name=$(printf '%b.' "$escaped") name=${name%.}
		what="name [$escaped]"
		[ "$quoted" = "$name" ] || [ "$(eval "printf %s $quoted")" = "$name" ] ||
			fail "$what: the table's quoted form does not read back"
		shown=$name
		[[ $name != *[$'\n\r']* ]] || shown=$quoted
		run_tool "$work/odd" "$name"
		expect_out "$what, missing" "Could not open $shown for reading."
		expect_reason "$what, missing" "$quoted" "No such file or directory"
		cp "$sample" "$work/odd/$name"
		run_tool "$work/odd" "$name"
		expect_out "$what" "Conversion successful"
		expect_same "$what" "$work/odd/$name" "$converted"
		run_tool "$work/odd" "$name"
		expect_out "$what, again" "Conversion already performed on $shown, exiting procedure."
		expect_reason "$what, again" "$quoted" "labelled already*"
	done <<-'EOF'
		x\n\033[31m.cfg|'x'$'\n\033''[31m.cfg'
		bell\a.cfg|'bell'$'\a''.cfg'
		\xff\xfe.cfg|$'\377\376''.cfg'
		\xc2\x9bcontrol.cfg|$'\302\233''control.cfg'
		 leading blank.cfg|' leading blank.cfg'
		trailing blank.cfg |'trailing blank.cfg '
		it's\r.cfg|'it'\''s'$'\r''.cfg'
		\ttab.cfg|$'\t''tab.cfg'
		Größe 日本.cfg|Größe 日本.cfg
	EOF
fi

# Too few descriptors (ulimit -n): each open of the run in turn fails. The
# run says why and leaves the file as it was with nothing beside it, or
# converts it. Below some limit the dynamic loader itself cannot start the
# program: no row.
# Under QEMU the limit would bind the emulator, which needs descriptors of
# its own: native build only.
if ! windows && [ -z "${HOARDIX_EMULATED:-}" ]; then
	for n in $(seq 3 9); do
		what="ulimit -n $n"
		dir=$work/descriptors-$n
		mkdir "$dir"
		cp "$sample" "$dir/HOARDIX.CFG"
		run_in "$dir" bash -c 'ulimit -n "$0" && exec "$@"' "$n" "$bin" HOARDIX.CFG
		case $err in *"error while loading shared libraries"*) continue ;; esac
		case $out in
		"Conversion successful$newline")
			expect_quiet "$what"
			expect_backup "$what" "$dir" "$sample"
			expect_same "$what" "$dir/HOARDIX.CFG" "$converted"
			;;
		*)
			[ "$out" = "$(write_failure HOARDIX.CFG)$newline" ] ||
				expect_out "$what" "Could not open HOARDIX.CFG for reading."
			expect_reason "$what" HOARDIX.CFG "*Too many open files*"
			expect_alone "$what" "$dir"
			expect_same "$what" "$dir/HOARDIX.CFG" "$sample"
			;;
		esac
	done
fi

# A polite signal (TERM, INT, HUP, QUIT) at each system call of a
# conversion, the usual way and in place. Before the commit the run removes
# what it made and dies at once: the file as it was, nothing beside it, no
# line. After it the run ends its work and prints its line first: the file
# labelled, its backup beside it. Either way the exit status says which
# signal ended the run.
signal_sweep() {
	local way=$1 dir=$work/signal sys n sig points=0 expected
	local f=$work/signal/HOARDIX.CFG
	# LeakSanitizer, in a sanitized build, cannot stop a traced process.
	local ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
	export ASAN_OPTIONS
	fresh() {
		rm -rf "$dir" && mkdir "$dir" && cp "$sample" "$f" &&
			{ [ "$way" = rename ] || ln "$f" "$dir/OTHER.CFG"; }
	}
	# Without address randomisation, a sanitizer's runtime makes the same
	# calls at start in every run, so that the N-th call is the same one.
	local fixed=(setarch "$(uname -m)" -R)
	"${fixed[@]}" true 2>/dev/null || fixed=()
	fresh
	(cd "$dir" && "${fixed[@]}" strace -f -qq -o "$work/calls" "$bin" HOARDIX.CFG >/dev/null 2>&1)
	# From the first call that names the file to the write of the outcome
	# line: each call as NAME N, its N-th call of that name since the
	# start. What a sanitizer's runtime does at exit after that line is not
	# the run's.
	awk '{ sub(/^[0-9]+ +/, ""); name = $0; sub(/\(.*/, "", name)
		if (name !~ /^[a-z_0-9]+$/ || name == "exit_group") next
		count[name]++; if (name != "execve" && /"HOARDIX\.CFG"/) on = 1
		if (on) print name, count[name]
		if (on && /^write\(1,/) exit }' "$work/calls" >"$work/points"
	[ -s "$work/points" ] || fail "signals ($way): strace recorded no call"
	while read -r sys n; do
		for sig in TERM INT HUP QUIT; do
			fresh
			what="SIG$sig at $sys #$n ($way)"
			# The group hides the shell's own note of the death.
			{ (cd "$dir" && ulimit -c 0 && exec "${fixed[@]}" strace -f -qq -o /dev/null \
				-e trace="$sys" -e inject="$sys:signal=$sig:when=$n" \
				"$bin" HOARDIX.CFG >"$work.out" 2>"$work.err"); } 2>/dev/null
			status=$?
			checks=$((checks + 1)) points=$((points + 1))
			[ "$status" = $((128 + $(kill -l "$sig"))) ] ||
				fail "$what: exit status $status"
			expected="HOARDIX.CFG OTHER.CFG "
			if cmp -s "$f" "$converted"; then
				[ "$(cat "$work.out")" = "Conversion successful" ] ||
					fail "$what: converted, but printed [$(cat "$work.out")]"
				expect_same "$what: backup" "$dir/HOARDIX.CFG.bak" "$sample"
				expected="HOARDIX.CFG HOARDIX.CFG.bak OTHER.CFG "
			elif cmp -s "$f" "$sample"; then
				[ ! -s "$work.out" ] || fail "$what: unchanged, but printed [$(cat "$work.out")]"
			else
				fail "$what: the file is neither old nor new"
			fi
			[ "$way" = in-place ] || expected=${expected/OTHER.CFG /}
			[ "$(ls -A "$dir" | tr '\n' ' ')" = "$expected" ] ||
				fail "$what: files beside it: $(ls -A "$dir" | tr '\n' ' ')"
			[ "$way" = rename ] || [ "$f" -ef "$dir/OTHER.CFG" ] ||
				fail "$what: the hard links were split"
		done
	done <"$work/points"
	echo "signals ($way): $points runs, each polite signal at each call in turn"
}

# A signal while a failed run removes what it made. Each row: the way, the
# fault that fails the run, the removal a SIGTERM comes at, and the names
# left in the end. The signal waits for the removal: an interrupted one
# (EINTR, as a FUSE request is when a signal comes) is made again, and then
# nothing is left. A name once removed is never the handler's again: the
# removal below only says it removed the backup copy, as though another
# program had made a file of that name at once, and that file stays.
signal_at_removal() {
	local way fault at left dir=$work/removal f what
	local ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
	export ASAN_OPTIONS
	while IFS='|' read -r way fault at left; do
		rm -rf "$dir" && mkdir "$dir" && cp "$sample" "$dir/HOARDIX.CFG"
		[ "$way" = rename ] || ln "$dir/HOARDIX.CFG" "$dir/OTHER.CFG"
		what="SIGTERM at the removal ($way, $fault, $at)"
		{ (cd "$dir" && ulimit -c 0 && exec strace -f -qq -o /dev/null \
			-e inject="$fault" -e inject="$at" \
			"$bin" HOARDIX.CFG >"$work.out" 2>"$work.err"); } 2>/dev/null
		status=$?
		checks=$((checks + 1))
		[ "$status" = $((128 + $(kill -l TERM))) ] ||
			fail "$what: exit status $status"
		[ ! -s "$work.out" ] || fail "$what: printed [$(cat "$work.out")]"
		expect_same "$what" "$dir/HOARDIX.CFG" "$sample"
		[ "$(ls -A "$dir" | tr '\n' ' ')" = "$left" ] ||
			fail "$what: files beside it: $(ls -A "$dir" | tr '\n' ' ')"
	done <<-'EOF'
		rename|linkat:error=EIO:when=2|unlinkat:error=EINTR:signal=TERM:when=1|HOARDIX.CFG 
		in-place|fallocate:error=EIO|unlinkat:retval=0:signal=TERM:when=1|HOARDIX.CFG HOARDIX.CFG.bak OTHER.CFG 
	EOF
}
if windows; then
	: # no signals: signal_cleanup_windows.cpp says what stands for them
elif [ -n "${HOARDIX_EMULATED:-}" ]; then
	: # strace would signal the emulator's own calls: native build only
elif strace -o /dev/null true 2>/dev/null; then
	signal_sweep rename
	signal_sweep in-place
	signal_at_removal
else
	skip "polite signals at every system call: strace cannot trace here"
fi

finish
