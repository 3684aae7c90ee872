#!/usr/bin/env bash
# Builds and runs every test: the suite with static analysis, the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run of each
# fuzzer, and the Windows build with its suite under Wine. Each stage is a
# CMake workflow preset of its own, so any one can also be run alone:
# cmake --workflow --preset test|sanitize|fuzz|windows.
#
# HOARDIX_FUZZ_SECONDS sets how long each fuzzer runs (default: 120 on CI,
# 30 elsewhere). A stage whose tools are missing (clang; MinGW-w64 and Wine)
# is skipped, except on CI, where every stage is required.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${HOARDIX_FUZZ_SECONDS:-$([ "${CI:-}" = true ] && echo 120 || echo 30)}

echo "== tests and static analysis"
cmake --workflow --preset test

# have STAGE TOOL...: whether every tool is there; on CI a missing one is
# an error.
have() {
	local stage=$1 tool
	shift
	for tool in "$@"; do
		command -v "$tool" >/dev/null && continue
		[ "${CI:-}" = true ] && { echo "$tool is required on CI"; exit 1; }
		echo "== SKIP $stage: no $tool"
		return 1
	done
}

if have "sanitizers and fuzzing" clang++; then
	echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake --workflow --preset sanitize

	echo "== fuzzing, ${seconds}s for each fuzzer"
	cmake --preset fuzz -DHOARDIX_FUZZ_SECONDS="$seconds" >/dev/null
	cmake --build --preset fuzz
	ctest --preset fuzz
fi

if have "Windows" x86_64-w64-mingw32-g++-posix wine; then
	echo "== Windows build, tests under Wine"
	cmake --workflow --preset windows
fi
