#!/usr/bin/env bash
# clang-tidy (with the checked-in .clang-tidy) or cppcheck over the sources;
# any finding fails. Exits 77, a skip, when the tool is not installed.
set -u
tool=$1 source=$2 build=$3
cd "$source" || exit 1
# The sources this build compiles: the Windows ones need its headers.
files=$(find src -name '*.cpp' ! -name '*_windows.cpp' | sort)

case $tool in
clang-tidy)
	command -v clang-tidy >/dev/null || { echo "SKIP: no clang-tidy"; exit 77; }
	# shellcheck disable=SC2086
	clang-tidy -p "$build" --quiet $files
	;;
cppcheck)
	command -v cppcheck >/dev/null || { echo "SKIP: no cppcheck"; exit 77; }
	includes=$(find src -mindepth 1 -maxdepth 1 -type d -printf '-I %p ')
	# Flags that are zero are named anyway, to say what the call asks for;
	# the argument list of the file calls is fixed by their callers.
	# shellcheck disable=SC2086
	cppcheck --std=c++20 --quiet --error-exitcode=1 --inline-suppr \
		--enable=warning,style,performance,portability \
		--suppress=missingIncludeSystem --suppress=badBitmaskCheck \
		--suppress=useStlAlgorithm \
		--suppress=constParameter:src/platform/os2file.cpp \
		$includes $files
	;;
*)
	echo "usage: $0 clang-tidy|cppcheck SOURCE_DIR BUILD_DIR"
	exit 2
	;;
esac
