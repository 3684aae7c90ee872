#!/usr/bin/env bash
# clang-tidy (with the checked-in .clang-tidy) or cppcheck over the sources;
# any finding fails. Exits 77, a skip, when the tool is not installed.
# clang-tidy also reads the Windows sources, for the MinGW-w64 target.
set -u
tool=$1 source=$2 build=$3
cd "$source" || exit 1
. tests/testlib.sh
# The sources this build compiles; the Windows ones need MinGW's headers.
files=$(find src -name '*.cpp' ! -name '*_windows.cpp' | sort)
windows_files=$(find src -name '*_windows.cpp' | sort)
includes=$(find src -mindepth 1 -maxdepth 1 -type d -printf '-I %p ')
mingw=x86_64-w64-mingw32-g++-posix

case $tool in
clang-tidy)
	command -v clang-tidy >/dev/null || skip_all "no clang-tidy"
	checks=$((checks + 1)) # the native sources, below
	# shellcheck disable=SC2086
	clang-tidy -p "$build" --quiet $files || fail "clang-tidy: findings above"
	if ! command -v "$mingw" >/dev/null; then
		skip "clang-tidy on the Windows sources: no $mingw"
		finish
	fi
	# clang finds MinGW's C headers itself, but not its C++ library: take
	# that from the compiler's own search list.
	cxx_includes=$(echo | "$mingw" -x c++ -E -v - 2>&1 |
		sed -n '/^#include </,/^End of search list/s|^ \(/.*/c++.*\)|-isystem \1|p')
	# shellcheck disable=SC2086
	clang-tidy --quiet $windows_files -- --target=x86_64-w64-mingw32 \
		-std=c++20 -nostdinc++ $cxx_includes $includes ||
		fail "clang-tidy on the Windows sources: findings above"
	finish
	;;
cppcheck)
	command -v cppcheck >/dev/null || skip_all "no cppcheck"
	# Flags that are zero are named anyway, to say what the call asks for;
	# the argument list of the file calls is fixed by their callers.
	# shellcheck disable=SC2086
	cppcheck --std=c++20 --quiet --error-exitcode=1 --inline-suppr \
		--enable=warning,style,performance,portability \
		--suppress=missingIncludeSystem --suppress=badBitmaskCheck \
		--suppress=useStlAlgorithm \
		--suppress=constParameter:src/platform/dos_calls.cpp \
		$includes $files
	;;
*)
	echo "usage: $0 clang-tidy|cppcheck SOURCE_DIR BUILD_DIR"
	exit 2
	;;
esac
