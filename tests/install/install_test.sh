#!/usr/bin/env bash
# install_test.sh BUILD SOURCE FIXTURES [EMULATOR...]
# Installs into a temporary DESTDIR and builds the packages, then converts a
# file with each program they hold: the .deb's is dynamic and passes
# lintian, the .tar.gz's is static; each package is named for the processor
# its program is for, and SHA256SUMS beside them checks. A program built
# for another processor runs under EMULATOR. Checks the manual page with
# both linters, and that the installed page and the Debian changelog name
# the project's version.
set -u
build=$1 source=$2 fixtures=$3
shift 3
emulator=("$@")
. "$source/tests/testlib.sh"
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
docs=share/doc/hoardix-upd

# convert_with WHAT PROGRAM: the program turns a copy of the sample into
# exactly the expected labelled file.
convert_with() {
	[ -x "$2" ] || { fail "$1: no program at $2"; return; }
	rm -rf "$work/run"
	mkdir "$work/run"
	cp "$sample" "$work/run/HOARDIX.CFG"
	run_in "$work/run" "${emulator[@]}" "$2" HOARDIX.CFG
	expect_out "$1" "Conversion successful"
	expect_same "$1" "$work/run/HOARDIX.CFG" "$converted"
}

# expect_files WHAT ROOT FILE...: each FILE exists under ROOT.
expect_files() {
	local what=$1 root=$2 f
	shift 2
	for f in "$@"; do
		[ -f "$root/$f" ] || fail "$what: $f missing"
	done
}

# linked WHAT PROGRAM static|dynamic: how the program is linked. A static
# one has no program interpreter and needs no shared library.
linked() {
	command -v readelf >/dev/null || { skip "$1: no readelf"; return; }
	local interp needed
	interp=$(readelf -lW "$2" | grep -c INTERP)
	needed=$(readelf -dW "$2" | grep -c NEEDED)
	case $3 in
	static) [ "$interp$needed" = 00 ] ||
		fail "$1: not static ($interp INTERP, $needed NEEDED)" ;;
	dynamic) [ "$interp" != 0 ] && [ "$needed" != 0 ] ||
		fail "$1: not dynamically linked" ;;
	esac
}

# processor PROGRAM: the processor the program is for, as Debian and as
# GNU name it.
processor() {
	local header
	header=$(readelf -hW "$1")
	case $(sed -n 's/^ *Machine: *//p' <<<"$header") in
	*X86-64) echo amd64 x86_64 ;;
	AArch64) echo arm64 aarch64 ;;
	ARM) echo armhf armv7l ;;
	"Intel 80386") echo i386 i686 ;;
	RISC-V) echo riscv64 riscv64 ;;
	"IBM S/390") echo s390x s390x ;;
	PowerPC64)
		case $header in
		*"little endian"*) echo ppc64el ppc64le ;;
		*) echo unknown unknown ;;
		esac
		;;
	*) echo unknown unknown ;;
	esac
}

# cmake --install with a prefix, under DESTDIR: the dynamic program, the
# page, the documentation; nothing that belongs to the .deb alone.
root=$work/root/opt/hoardix
DESTDIR=$work/root cmake --install "$build" --prefix /opt/hoardix >/dev/null ||
	fail "cmake --install failed"
expect_files install "$root" bin/HOARDIX_UPD share/man/man1/HOARDIX_UPD.1.gz \
	$docs/README.md $docs/LICENSE
[ ! -e "$root/$docs/copyright" ] && [ ! -e "$root/share/lintian" ] ||
	fail "install: files of the .deb installed"
# The installed page is the source page with the version in its footer.
zcat "$root/share/man/man1/HOARDIX_UPD.1.gz" |
	sed "s/^\.Os HOARDIX_UPD $version\$/.Os/" |
	cmp -s - "$source/doc/HOARDIX_UPD.1" ||
	fail "install: the page is not doc/HOARDIX_UPD.1 with .Os HOARDIX_UPD $version"
convert_with "installed program" "$root/bin/HOARDIX_UPD"
linked "installed program" "$root/bin/HOARDIX_UPD" dynamic

# The manual page passes both linters without a word. mandoc also looks up
# the pages that .Xr names, so they must be installed (manpages-dev, acl,
# util-linux); its note on a missing database of pages does not name ours.
page=$source/doc/HOARDIX_UPD.1
if command -v mandoc >/dev/null; then
	lint=$(mandoc -T lint -W all "$page" 2>&1 | grep -F "$page")
	[ -z "$lint" ] || fail "mandoc lint: $lint"
else
	skip "manual page lint: no mandoc"
fi
if command -v groff >/dev/null; then
	lint=$(groff -ww -z -mdoc "$page" 2>&1)
	[ -z "$lint" ] || fail "groff: $lint"
else
	skip "manual page lint: no groff"
fi
head -n 1 "$source/packaging/deb/changelog" | grep -qF "($version)" ||
	fail "packaging/deb/changelog does not begin with version $version"

# The packages.
if ! (cd "$build" && cpack -B "$work/pkg" >"$work/cpack.log" 2>&1); then
	cat "$work/cpack.log"
	fail "cpack failed"
	finish
fi

# The .tar.gz: one folder with the static program, the page and the licence.
tarball=$(find "$work/pkg" -maxdepth 1 -name '*.tar.gz')
mkdir "$work/tgz"
tar -xzf "$tarball" -C "$work/tgz" --strip-components=1 ||
	fail "tar.gz: cannot unpack"
expect_files tar.gz "$work/tgz" bin/HOARDIX_UPD share/man/man1/HOARDIX_UPD.1.gz \
	$docs/README.md $docs/LICENSE
convert_with "program from the tar.gz" "$work/tgz/bin/HOARDIX_UPD"
linked "program from the tar.gz" "$work/tgz/bin/HOARDIX_UPD" static
expect_checksums "$work/pkg"
if command -v readelf >/dev/null; then
	read -r debian gnu < <(processor "$work/tgz/bin/HOARDIX_UPD")
	case $tarball in
	*-linux-"$gnu".tar.gz) ;;
	*) fail "tar.gz: $(basename "$tarball") holds a program for $gnu" ;;
	esac
fi

# The .deb: the dynamic program with its library dependencies, a
# machine-readable copyright file, a changelog; lintian has nothing to say
# beyond the overrides the package ships.
deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb')
if command -v dpkg-deb >/dev/null; then
	dpkg-deb -x "$deb" "$work/deb" || fail "deb: cannot unpack"
	expect_files deb "$work/deb/usr" bin/HOARDIX_UPD \
		share/man/man1/HOARDIX_UPD.1.gz $docs/copyright $docs/changelog.gz \
		share/lintian/overrides/hoardix-upd
	convert_with "program from the deb" "$work/deb/usr/bin/HOARDIX_UPD"
	linked "program from the deb" "$work/deb/usr/bin/HOARDIX_UPD" dynamic
	# Its changelog is dated as its files are: the time of the commit.
	dated=$(zcat "$work/deb/usr/$docs/changelog.gz" |
		dpkg-parsechangelog -l- -STimestamp 2>&1)
	[ "$dated" = "$(stat -c %Y "$work/deb/usr/bin/HOARDIX_UPD")" ] ||
		fail "deb: changelog dated [$dated], files $(stat -c %Y "$work/deb/usr/bin/HOARDIX_UPD")"
	dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' ||
		fail "deb: Depends [$(dpkg-deb -f "$deb" Depends)] is not from dpkg-shlibdeps"
	if command -v readelf >/dev/null; then
		[ "$(dpkg-deb -f "$deb" Architecture)" = "$debian" ] ||
			fail "deb: Architecture $(dpkg-deb -f "$deb" Architecture), program for $debian"
	fi
else
	skip "deb contents: no dpkg-deb"
fi
if command -v lintian >/dev/null; then
	# Info tags too (-I): the hardening ones are among them.
	tags=$(lintian -I --fail-on error,warning,info "$deb" 2>"$work/lintian.err")
	lintian_status=$?
	[ -z "$tags" ] && [ "$lintian_status" = 0 ] ||
		fail "lintian (status $lintian_status): $tags $(cat "$work/lintian.err")"
else
	skip "lintian: not installed"
fi

finish
