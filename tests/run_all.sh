#!/usr/bin/env bash
# Builds and runs every test: the suite with static analysis, the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run of each
# fuzzer, the Windows build with its suite under Wine, and the arm64 build
# with its suite under QEMU. Each of these stages is a CMake preset of its
# own, so any one can also be run alone:
# cmake --workflow --preset test|sanitize|fuzz|windows|arm64.
# Last, the release is built twice and compared, byte for byte
# (tests/reproducible_test.sh, which also runs alone).
#
# HOARDIX_FUZZ_SECONDS sets how long each fuzzer runs (default: 120 on CI,
# 30 elsewhere). A stage whose tools are missing (clang; MinGW-w64 and Wine;
# the arm64 cross compiler and QEMU) is skipped, except on CI, where every
# stage is required.
#
# A failing stage does not stop the others. The last two lines sum up: one
# for each stage, then the total, as in
#   run_all: tests 60 passed, 0 failed, 0 skipped; sanitize ...
#   all: 240 passed, 0 failed, 0 skipped
# A stage that fails before its tests run counts as one failed; a stage that
# cannot run here counts as one skipped. The exit status is non-zero when
# anything failed, and on CI (CI=true) also when anything was skipped.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

seconds=${HOARDIX_FUZZ_SECONDS:-$([ "${CI:-}" = true ] && echo 120 || echo 30)}
# Tests that CI may skip, as STAGE/TEST (e.g. windows/windows.zip): none.
allowed_skips=()

summary=() skipped_tests=()
total_passed=0 total_failed=0 total_skipped=0

# attr NAME FILE: the value of the test suite's attribute NAME in a JUnit
# report of ctest.
attr() {
	sed -n "s/^[[:space:]]*$1=\"\\([0-9]*\\)\".*/\\1/p" "$2" | head -n 1
}

# add STAGE PASSED FAILED SKIPPED: adds a stage's counts to the sums.
add() {
	summary+=("$1 $2 passed, $3 failed, $4 skipped")
	total_passed=$((total_passed + $2))
	total_failed=$((total_failed + $3))
	total_skipped=$((total_skipped + $4))
}

# tally STAGE STATUS JUNIT: adds a stage's results to the sums.
tally() {
	local stage=$1 status=$2 junit=$3
	local tests=0 failed=0 skipped=0 disabled=0 passed name
	if [ -f "$junit" ]; then
		tests=$(attr tests "$junit")
		failed=$(attr failures "$junit")
		skipped=$(attr skipped "$junit")
		disabled=$(attr disabled "$junit")
		while read -r name; do
			skipped_tests+=("$stage/$name")
		done < <(sed -n 's/.*<testcase name="\([^"]*\)".*status="notrun".*/\1/p' "$junit")
	fi
	passed=$((tests - failed - skipped - disabled))
	skipped=$((skipped + disabled))
	# Failed, but no test did: the configure or build step.
	if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
		summary+=("$stage: configure or build failed")
		total_failed=$((total_failed + 1))
		return
	fi
	add "$stage" "$passed" "$failed" "$skipped"
}

# stage NAME PRESET DIR [CONFIGURE_ARGS...]: configures, builds and tests a
# preset whose build directory is DIR, and tallies its results.
stage() {
	local name=$1 preset=$2 junit=$PWD/$3/run_all-junit.xml status=0
	shift 3
	rm -f "$junit"
	cmake --preset "$preset" "$@" &&
		cmake --build --preset "$preset" &&
		ctest --preset "$preset" --output-junit "$junit" || status=$?
	tally "$name" "$status" "$junit"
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
			summary+=("$stage failed: no $tool")
			total_failed=$((total_failed + 1))
		else
			echo "== SKIP $stage: no $tool"
			summary+=("$stage skipped: no $tool")
			total_skipped=$((total_skipped + 1))
		fi
		return 1
	done
}

echo "== tests and static analysis"
stage tests default build

if have sanitize clang++; then
	echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	stage sanitize sanitize build-sanitize

	echo "== fuzzing, ${seconds}s for each fuzzer"
	stage fuzz fuzz build-fuzz -DHOARDIX_FUZZ_SECONDS="$seconds"
fi

windows=
if have windows x86_64-w64-mingw32-g++-posix wine zip; then
	echo "== Windows build, tests under Wine"
	stage windows windows build-windows
	windows=1
fi

arm64=
if have arm64 aarch64-linux-gnu-g++ qemu-aarch64-static; then
	echo "== arm64 build, tests under QEMU"
	stage arm64 arm64 build-arm64
	arm64=1
fi

# Every program and package counts as one test; a target that cannot be
# built here is left out (its stage above says so).
echo "== the release built twice, in two places, and compared"
line=
while IFS= read -r l; do
	printf '%s\n' "$l"
	line=$l
done < <(tests/reproducible_test.sh default ${arm64:+arm64} ${windows:+windows})
if [[ $line =~ ^reproducible:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
	add reproducible "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" 0
else
	summary+=("reproducible: the builds failed")
	total_failed=$((total_failed + 1))
fi

status=0
[ "$total_failed" = 0 ] || status=1
if [ "${CI:-}" = true ]; then
	for t in "${skipped_tests[@]}"; do
		printf '%s\n' "${allowed_skips[@]}" | grep -qxF "$t" && continue
		echo "== $t was skipped, but CI requires it"
		status=1
	done
fi

echo
(IFS=';'; echo "run_all: ${summary[*]}" | sed 's/;/; /g')
echo "all: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"
