#!/usr/bin/env bash
# Builds and runs every test: the suite with static analysis, the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of
# each fuzzer. Each stage is a CMake workflow preset of its own, so any one
# can also be run alone: cmake --workflow --preset test|sanitize|fuzz.
#
# HOARDIX_FUZZ_SECONDS sets how long each fuzzer runs (default: 120 on CI,
# 30 elsewhere). Without clang the sanitizer and fuzz stages are skipped,
# except on CI, where they are required.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${HOARDIX_FUZZ_SECONDS:-$([ "${CI:-}" = true ] && echo 120 || echo 30)}

echo "== tests and static analysis"
cmake --workflow --preset test

if ! command -v clang++ >/dev/null; then
	[ "${CI:-}" = true ] && { echo "clang++ is required on CI"; exit 1; }
	echo "== SKIP sanitizers and fuzzing: no clang++"
	exit 0
fi

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset sanitize

echo "== fuzzing, ${seconds}s for each fuzzer"
cmake --preset fuzz -DHOARDIX_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
