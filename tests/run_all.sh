#!/usr/bin/env bash
# Builds and runs every test: the suite with static analysis, the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run of each
# fuzzer, the Windows builds (x86-64 and x86) with their suites under Wine,
# and the Linux builds for arm64, armhf, i386, riscv64, s390x and ppc64el
# with their suites under QEMU. Each of these stages is a CMake preset of
# its own, so any one can also be run alone:
# cmake --workflow --preset test|sanitize|fuzz|windows|windows-x86|arm64|...
# After the long stages, the release is built twice and compared, byte for
# byte (tests/reproducible_test.sh, which also runs alone).
#
# Two stages run at once, the longest first: each of two workers takes the
# next stage from one queue when its last ends, so that neither waits
# while the other has work. Each stage's output is kept in
# build-run_all/STAGE.log and shown when it ends, with its time: on two
# cores the tests that wait (mounts, locks, Wine, the safety table) overlap
# the builds and emulated tests that compute. Each configuration is built
# once, in its preset's folder.
#
# HOARDIX_FUZZ_SECONDS sets how long each fuzzer runs (default: 120 on CI,
# 30 elsewhere). A stage whose tools are missing (clang; MinGW-w64 and Wine;
# a cross compiler and QEMU) is skipped, except on CI, where every stage is
# required. One skip is allowed on CI too, since no package changes it: the
# Wine tests of the 32-bit Windows build, on a kernel that runs no 32-bit
# x86 program (Wine's 32-bit loader is one); that build is still made and
# packed.
#
# A failing stage does not stop the others. The last lines sum up: one for
# each stage, one with the time of each and the total, then the total
# count, as in
#   run_all: tests 60 passed, 0 failed, 0 skipped; sanitize ...
#   times: tests 4m10s (processor 3m02s); ...; total 21m30s (processor 25m02s)
#   all: 240 passed, 0 failed, 0 skipped
# A stage that fails before its tests run counts as one failed; a stage that
# cannot run here counts as one skipped. The exit status is non-zero when
# anything failed, and on CI (CI=true) also when anything was skipped.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

seconds=${HOARDIX_FUZZ_SECONDS:-$([ "${CI:-}" = true ] && echo 120 || echo 30)}
# The Linux architectures built across, each a preset of its own.
cross=(arm64 armhf i386 riscv64 s390x ppc64el)
declare -A compiler=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf
	[i386]=i686-linux-gnu [riscv64]=riscv64-linux-gnu [s390x]=s390x-linux-gnu
	[ppc64el]=powerpc64le-linux-gnu)
declare -A emulator=([arm64]=aarch64 [armhf]=arm [i386]=i386
	[riscv64]=riscv64 [s390x]=s390x [ppc64el]=ppc64le)

results=$PWD/build-run_all
rm -rf "$results"
mkdir -p "$results" || exit 1
started=$SECONDS

# result STAGE LINE: a stage's outcome, one of
#   counts PASSED FAILED SKIPPED   its tests ran
#   failed REASON                  it failed before its tests
#   skipped REASON                 it could not run here
result() {
	local stage=$1
	shift
	echo "$*" >>"$results/$stage.result"
}

# attr NAME FILE: the value of the test suite's attribute NAME in a JUnit
# report of ctest.
attr() {
	sed -n "s/^[[:space:]]*$1=\"\\([0-9]*\\)\".*/\\1/p" "$2" | head -n 1
}

# tally STAGE STATUS JUNIT: a stage's results from its JUnit report.
tally() {
	local stage=$1 status=$2 junit=$3
	local tests=0 failed=0 skipped=0 disabled=0 passed
	if [ -f "$junit" ]; then
		tests=$(attr tests "$junit")
		failed=$(attr failures "$junit")
		skipped=$(attr skipped "$junit")
		disabled=$(attr disabled "$junit")
		sed -n "s|.*<testcase name=\"\\([^\"]*\\)\".*status=\"notrun\".*|$stage/\\1|p" \
			"$junit" >>"$results/skipped-tests"
	fi
	passed=$((tests - failed - skipped - disabled))
	skipped=$((skipped + disabled))
	# Failed, but no test did: the configure or build step.
	if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
		result "$stage" failed "configure or build failed"
		return
	fi
	result "$stage" counts "$passed" "$failed" "$skipped"
}

# stage NAME PRESET [CONFIGURE_ARGS...]: configures, builds and tests a
# preset, and tallies its results. CTEST_ARGS, when set, are added to the
# ctest command line.
stage() {
	local name=$1 preset=$2 status=0 dir junit
	shift 2
	junit=$results/$name-junit.xml
	cmake --preset "$preset" "$@" &&
		cmake --build --preset "$preset" &&
		ctest --preset "$preset" --output-junit "$junit" ${CTEST_ARGS:-} ||
		status=$?
	tally "$name" "$status" "$junit"
}

# run NAME COMMAND...: runs a stage's COMMAND, its output in NAME.log, its
# time in NAME.time and the processor time of all it ran in NAME.cpu; then
# shows the log, one stage at a time.
run() {
	local name=$1 begun=$SECONDS
	shift
	(
		"$@" >"$results/$name.log" 2>&1 </dev/null
		processor >"$results/$name.cpu"
	)
	echo $((SECONDS - begun)) >"$results/$name.time"
	[ -s "$results/$name.result" ] || result "$name" failed "ended with no result"
	(
		flock 9
		echo "== $name ($(spent "$name"))"
		cat "$results/$name.log"
	) 9>"$results/print.lock"
}

# processor: the processor time, user and system, of the commands this
# shell has run and waited for, in seconds. The builtin runs in this shell:
# in a pipe it would count a fresh subshell's.
processor() {
	local file=$results/times.$BASHPID
	times >"$file"
	tail -n 1 "$file" | awk '{
		t = 0
		for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] }
		printf "%d\n", t }'
}

# duration SECONDS: as 12m05s.
duration() {
	printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# spent STAGE: its time, and its processor time, as 12m05s (processor 9m10s).
spent() {
	echo "$(duration "$(cat "$results/$1.time")")" \
		"(processor $(duration "$(cat "$results/$1.cpu" 2>/dev/null || echo 0)"))"
}

# have STAGE TOOL...: whether every tool is there. A missing one is an
# error on CI and a skipped stage elsewhere.
have() {
	local stage=$1 tool
	shift
	for tool in "$@"; do
		command -v "$tool" >/dev/null && continue
		if [ "${CI:-}" = true ]; then
			echo "== $stage: $tool is required on CI"
			result "$stage" failed "no $tool"
		else
			echo "== SKIP $stage: no $tool"
			result "$stage" skipped "no $tool"
		fi
		return 1
	done
}

# windows_x86: the 32-bit Windows build. Its Wine tests need a kernel that
# runs 32-bit x86 programs, and wine32; where the kernel runs none, only the
# .zip is checked.
windows_x86() {
	if [ -n "$runs_x86" ]; then
		stage windows-x86 windows-x86
		return
	fi
	echo "SKIP: the Wine tests: this kernel runs no 32-bit x86 program"
	CTEST_ARGS="-R ^windows\\.zip\$ -FA wine" stage windows-x86 windows-x86
	result windows-x86 skipped "Wine tests: the kernel runs no 32-bit x86 program"
	echo "windows-x86/wine" >>"$results/allowed-skips"
}

# The stages this machine can run, longest first: the native suites, whose
# safety tables take longest, then Windows, whose tests wait on Wine.
queue=()
queue+=("tests stage tests default")
fuzz=
if have sanitize clang++; then
	queue+=("sanitize stage sanitize sanitize")
	fuzz="fuzz stage fuzz fuzz -DHOARDIX_FUZZ_SECONDS=$seconds"
fi
release=(default)
if have windows x86_64-w64-mingw32-g++-posix wine zip; then
	queue+=("windows stage windows windows")
	release+=(windows)
fi
# Whether the kernel runs a 32-bit x86 program (one built by the i386
# cross compiler), and so Wine's 32-bit loader, of package wine32.
runs_x86=
if command -v i686-linux-gnu-gcc >/dev/null &&
	echo 'int main(void) { return 0; }' |
	i686-linux-gnu-gcc -static -x c - -o "$results/x86-probe" &&
		"$results/x86-probe" 2>/dev/null; then
	runs_x86=1
fi
if have windows-x86 i686-w64-mingw32-g++-posix wine zip &&
	{ [ -z "$runs_x86" ] || have windows-x86 /usr/lib/wine/wine; }; then
	queue+=("windows-x86 windows_x86")
	release+=(windows-x86)
fi
for arch in "${cross[@]}"; do
	if have "$arch" "${compiler[$arch]}-g++" "qemu-${emulator[$arch]}-static"; then
		queue+=("$arch stage $arch $arch")
		release+=("$arch")
	fi
done

[ -z "$fuzz" ] || queue+=("$fuzz")
# Every program and package counts as one test; a target that cannot be
# built here is left out (its stage above says so).
reproducible() {
	local line out=$results/reproducible.out
	# In a pipe, which the shell waits for: its processor time counts.
	tests/reproducible_test.sh "${release[@]}" | tee "$out"
	line=$(tail -n 1 "$out")
	if [[ $line =~ ^reproducible:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
		result reproducible counts "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" 0
	else
		result reproducible failed "the builds failed"
	fi
}
# After Windows, before the short stages: the last minutes then hold only
# stages of a minute or two, which the two workers share evenly.
at=0
for i in "${!queue[@]}"; do
	case ${queue[$i]} in tests\ * | sanitize\ * | windows\ *) at=$((i + 1)) ;; esac
done
queue=("${queue[@]:0:at}" "reproducible reproducible" "${queue[@]:at}")

# worker: runs the next stage of the queue until none is left.
echo 0 >"$results/queue.next"
worker() {
	local n
	while :; do
		n=$({
			flock 9
			read -r n <"$results/queue.next"
			echo $((n + 1)) >"$results/queue.next"
			echo "$n"
		} 9>"$results/queue.lock")
		[ "$n" -lt "${#queue[@]}" ] || return 0
		# shellcheck disable=SC2086
		run ${queue[$n]}
	done
}
worker &
one=$!
worker &
two=$!
wait "$one" "$two"


# The sums, in the order of the stages.
summary=() times=()
total_passed=0 total_failed=0 total_skipped=0
stages=(tests sanitize fuzz windows windows-x86 "${cross[@]}" reproducible)
for s in "${stages[@]}"; do
	[ -f "$results/$s.result" ] || continue
	while read -r kind rest; do
		case $kind in
		counts)
			read -r p f k <<<"$rest"
			summary+=("$s $p passed, $f failed, $k skipped")
			total_passed=$((total_passed + p))
			total_failed=$((total_failed + f))
			total_skipped=$((total_skipped + k))
			;;
		failed)
			summary+=("$s failed: $rest")
			total_failed=$((total_failed + 1))
			;;
		skipped)
			summary+=("$s skipped: $rest")
			total_skipped=$((total_skipped + 1))
			;;
		esac
	done <"$results/$s.result"
	[ -f "$results/$s.time" ] && times+=("$s $(spent "$s")")
done

status=0
[ "$total_failed" = 0 ] || status=1
if [ "${CI:-}" = true ]; then
	while read -r t; do
		[ -n "$t" ] || continue
		echo "== $t was skipped, but CI requires it"
		status=1
	done < <(cat "$results/skipped-tests" 2>/dev/null)
	for s in "${stages[@]}"; do
		grep -q '^skipped' "$results/$s.result" 2>/dev/null || continue
		grep -qx "$s/wine" "$results/allowed-skips" 2>/dev/null && continue
		echo "== $s was skipped, but CI requires it"
		status=1
	done
fi

echo
(IFS=';'; echo "run_all: ${summary[*]}" | sed 's/;/; /g')
# The processor time of the whole: the stages' own, which the workers
# measured.
cpu=0
for s in "${stages[@]}"; do
	[ -f "$results/$s.cpu" ] && cpu=$((cpu + $(cat "$results/$s.cpu")))
done
(IFS=';'; echo "times: ${times[*]};total $(duration $((SECONDS - started))) (processor $(duration "$cpu"))" | sed 's/;/; /g')
echo "all: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"
