#!/bin/sh
# repack.sh PACKAGE: packs a .deb, .tar.gz or .zip that CPack made again,
# with the same files, so that the same files give the same bytes whoever
# packs them, under whatever umask, on whatever file system, at whatever
# time. CPack's archives record the packer's user and group and the order
# of the file system, and its .deb the umask. As reproducible-builds.org
# describes for archives: names in byte order, owner and group 0,
# permissions from the owner's alone (go=rX), every time SOURCE_DATE_EPOCH
# and in UTC, no name or time in the gzip header, no owner or further
# times in the zip. The .deb is made by dpkg-deb, which does the same.
set -eu
package=$1
: "${SOURCE_DATE_EPOCH:?is not set}"
tree=$(mktemp -d "$package.tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
case $package in
*.deb) dpkg-deb --raw-extract "$package" "$tree/root" ;;
*) (cd "$tree" && cmake -E tar xf "$package") ;;
esac
chmod -R u+rw,go=rX,a-s "$tree"
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
export LC_ALL=C TZ=UTC
rm -f "$package"
case $package in
*.deb)
	dpkg-deb --root-owner-group -Zgzip -z9 --build "$tree/root" \
		"$package" >/dev/null
	;;
*.tar.gz)
	(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | sort |
		tar --no-recursion --format=gnu --owner=0 --group=0 \
			--numeric-owner -cf - -T -) | gzip -9n >"$package"
	;;
*.zip)
	(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | sort |
		zip -q -X -9 -@ "$package")
	;;
*)
	echo "$0: $package: not a .deb, .tar.gz or .zip" >&2
	exit 1
	;;
esac
