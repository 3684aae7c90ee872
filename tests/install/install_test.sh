#!/usr/bin/env bash
# Installs into a temporary DESTDIR and builds both packages, then converts
# a file with each installed program. Checks the manual page with a linter.
set -u
build=$1 source=$2 fixtures=$3
. "$source/tests/testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg

# convert_with WHAT PROGRAM: the program turns a copy of the sample into
# exactly the expected labelled file.
convert_with() {
	[ -x "$2" ] || { fail "$1: no program at $2"; return; }
	rm -rf "$work/run"
	mkdir "$work/run"
	cp "$sample" "$work/run/HOARDIX.CFG"
	run_in "$work/run" "$2" HOARDIX.CFG
	expect_out "$1" "Conversion successful"
	expect_same "$1" "$work/run/HOARDIX.CFG" "$converted"
}

# cmake --install with a prefix, under DESTDIR.
DESTDIR=$work/root cmake --install "$build" --prefix /opt/hoardix >/dev/null ||
	fail "cmake --install failed"
for f in bin/HOARDIX_UPD share/man/man1/HOARDIX_UPD.1; do
	[ -f "$work/root/opt/hoardix/$f" ] || fail "install: $f missing"
done
convert_with "installed program" "$work/root/opt/hoardix/bin/HOARDIX_UPD"

# The manual page passes a linter without a word.
page=$source/doc/HOARDIX_UPD.1
if command -v mandoc >/dev/null; then
	lint=$(mandoc -T lint -W all "$page" 2>&1 | grep -F "$page")
	[ -z "$lint" ] || fail "mandoc lint: $lint"
elif command -v groff >/dev/null; then
	lint=$(groff -ww -z -mdoc "$page" 2>&1)
	[ -z "$lint" ] || fail "groff: $lint"
else
	echo "SKIP manual page lint: neither mandoc nor groff is installed"
fi

# Both packages hold the program and the page, and the program works.
if (cd "$build" && cpack -B "$work/pkg" >/dev/null 2>&1); then
	tarball=$(find "$work/pkg" -maxdepth 1 -name '*.tar.gz')
	mkdir "$work/tgz"
	tar -xzf "$tarball" -C "$work/tgz" --strip-components=1 ||
		fail "tar.gz: cannot unpack"
	[ -f "$work/tgz/share/man/man1/HOARDIX_UPD.1" ] ||
		fail "tar.gz: no manual page"
	convert_with "program from the tar.gz" "$work/tgz/bin/HOARDIX_UPD"
	deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb')
	if command -v dpkg-deb >/dev/null; then
		dpkg-deb -x "$deb" "$work/deb" || fail "deb: cannot unpack"
		[ -f "$work/deb/usr/share/man/man1/HOARDIX_UPD.1" ] ||
			fail "deb: no manual page"
		convert_with "program from the deb" "$work/deb/usr/bin/HOARDIX_UPD"
	fi
else
	fail "cpack failed"
fi

finish
