#!/usr/bin/env bash
# reproducible_test.sh [PRESET...]: builds the commit checked out twice, as
# two people would who rebuild a release, and compares what they get. Each
# build is a clone of its own, at another path, built one after the other
# by packaging/release.sh for each PRESET (by default all); the second
# under another umask, time zone, locale and home. Run as root, the first
# clone belongs to another user (nobody), as a checkout bound into a
# container does, and git refuses it ("dubious ownership"); the second is
# built by that other user, where nobody can reach it. Prints the SHA-256
# of every program and package and whether the second build's is the same,
# and ends with the line
#   reproducible: N passed, N failed, 0 skipped
# in which each program or package counts once. The builds stay in
# build-reproduce/, for diffoscope to show what differs.
set -u
cd "$(dirname "$0")/.." || exit 1
source=$PWD
top=$source/build-reproduce
first=$top/one/hoardix-upd
second=$top/two/elsewhere/src
commit=$(git rev-parse HEAD) || exit 1
rm -rf "$top"
mkdir -p "$top/one" "$top/two/elsewhere" "$top/home" || exit 1
for clone in "$first" "$second"; do
	git clone -q --no-hardlinks "$source" "$clone" &&
		git -C "$clone" checkout -q --detach "$commit" || exit 1
done

# The second builder is nobody, where we may and nobody can.
other=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
	chown -R 65534:65534 "$top/two" "$top/home"
	nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	"${nobody[@]}" test -w "$second" && other=("${nobody[@]}")
	# A folder above that nobody may not pass (a private clone): root
	# builds both, and git trusts only its own clones.
	[ ${#other[@]} -gt 0 ] || chown -R 0:0 "$top/two" "$top/home"
	# Root builds a checkout it does not own.
	chown -R 65534:65534 "$first"
fi

echo "== build one of $commit: $first, owned by $(stat -c %U "$first")"
(umask 022 && TZ=UTC LC_ALL=C \
	"$first/packaging/release.sh" "$first/build-release/packages" "$@" \
	>"$top/one.log" 2>&1) || { cat "$top/one.log"; echo "build one failed"; }
echo "== build two: $second${other:+, as nobody}, umask 002," \
	"TZ=Asia/Kolkata, LC_ALL=C.UTF-8"
(umask 002 && env HOME="$top/home" TZ=Asia/Kolkata LC_ALL=C.UTF-8 \
	"${other[@]}" \
	"$second/packaging/release.sh" "$second/build-release/packages" "$@" \
	>"$top/two.log" 2>&1) || { cat "$top/two.log"; echo "build two failed"; }

echo "== SHA-256 of the programs and packages"
passed=0 failed=0
while read -r name; do
	one=$(sha256sum <"$first/$name" | cut -d' ' -f1)
	two=$(sha256sum <"$second/$name" 2>/dev/null | cut -d' ' -f1)
	if [ "$one" = "$two" ]; then
		echo "same      $one  ${name#build-release/}"
		passed=$((passed + 1))
	else
		echo "DIFFERENT $one  ${name#build-release/}"
		echo "          ${two:-(missing)}  in build two"
		failed=$((failed + 1))
	fi
done < <(cd "$first" && find build-release \
	-name CMakeFiles -prune -o -name _CPack_Packages -prune -o -type f \
	\( -name HOARDIX_UPD -o -name HOARDIX_UPD.exe -o -path '*/packages/*' \) \
	-print | LC_ALL=C sort)
# Nothing to compare: the first build failed.
[ "$passed$failed" != 00 ] || failed=1

echo "reproducible: $passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
