#!/usr/bin/env bash
# Times one conversion by the static program (the one in the .tar.gz)
# against the floor (floor.c, linked statically too), on the shipped sample
# and on a 1 GiB legacy file, and the dynamic program (the one in the .deb)
# on the sample for comparison. Checks that every timed run converted: it
# printed "Conversion successful" and left exactly the expected bytes and a
# backup. Then counts the system calls of one run and measures peak memory.
#
# Run by hand: bench/run.sh [RUNS [DIR]], where DIR is the directory to
# convert in (default: a new one under /tmp). To leave the disk's fsync
# latency out, give it a tmpfs; as root:
#   mkdir -p /tmp/benchfs && mount -t tmpfs -o size=64m tmpfs /tmp/benchfs
#   bench/run.sh 500 /tmp/benchfs
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-200}
warmup=20
for tool in hyperfine strace /usr/bin/time cc python3; do
	command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default --target HOARDIX_UPD HOARDIX_UPD_static >/dev/null
static=$root/build/static/HOARDIX_UPD
dynamic=$root/build/HOARDIX_UPD
work=$(mktemp -d "${2:-/tmp}/hoardix-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root/tests/fixtures/sample/input.cfg" "$work/legacy.cfg"
cp "$root/tests/fixtures/sample/expected.cfg" "$work/expected.cfg"
# The floor writes the expected result, from a C array of its bytes.
od -An -v -tx1 "$work/expected.cfg" | sed -E 's/ ([0-9a-f]{2})/0x\1,/g' \
	>"$work/labelled.h"
cc -O2 -static -I "$work" -o "$work/floor" "$here/floor.c"
cd "$work"

# prepare.sh small|big|check: checks what the run before left, if there was
# one, then lays out a fresh legacy file: the sample, or the sample grown to
# 1 GiB (sparse: the reader only ever reads its first block). `check` only
# checks, after a command's last run.
cat >prepare.sh <<'EOF'
if [ -e pending ]; then
	cmp -s HOARDIX.CFG expected.cfg ||
		{ echo "a timed run did not leave the expected bytes" >&2; exit 1; }
	[ -f HOARDIX.CFG.bak ] ||
		{ echo "a timed run left no backup" >&2; exit 1; }
	rm pending
fi
[ "$1" = check ] && exit 0
rm -f HOARDIX.CFG HOARDIX.CFG.bak*
cp legacy.cfg HOARDIX.CFG
[ "$1" = small ] || truncate -s 1G HOARDIX.CFG
touch pending
echo prepared
EOF
small="bash prepare.sh small"
big="bash prepare.sh big"

echo "== time: $runs runs each"
# The commands print to the output file, each after its preparation's line.
hyperfine -N --runs "$runs" --warmup "$warmup" --style none --output=inherit \
	--export-markdown times.md --export-json times.json \
	--cleanup "bash prepare.sh check" \
	--prepare "$small" -n "HOARDIX_UPD static, sample" "$static HOARDIX.CFG" \
	--prepare "$small" -n "floor, sample" "./floor HOARDIX.CFG" \
	--prepare "$small" -n "HOARDIX_UPD dynamic, sample" "$dynamic HOARDIX.CFG" \
	--prepare "$big" -n "HOARDIX_UPD static, 1 GiB" "$static HOARDIX.CFG" \
	--prepare "$big" -n "floor, 1 GiB" "./floor HOARDIX.CFG" >outputs.txt
total=$((5 * (runs + warmup)))
awk -v want="$total" '
	$0 == "prepared" { if (open) bad = 1; open = 1; p++; next }
	$0 == "Conversion successful" { if (!open) bad = 1; open = 0; c++; next }
	{ bad = 1 }
	END { exit !(p == want && c == want && !bad && !open) }' outputs.txt || {
	echo "not every run printed \"Conversion successful\" once: see below"
	sort outputs.txt | uniq -c
	exit 1
}
echo "all $total runs (warm-up included) converted: outcome line, bytes, backup"
cat times.md
python3 - <<'PY'
import json
r = json.load(open("times.json"))["results"]
print("medians (ms): " + ", ".join("%s %.2f" % (x["command"], 1000 * x["median"]) for x in r))
print("user+system CPU, mean (ms): " + ", ".join("%s %.2f" % (x["command"], 1000 * (x["user"] + x["system"])) for x in r))
PY

echo
echo "== system calls of one run (all / on the file and its directory)"
for prog in "$static" "$dynamic" ./floor; do
	$small >/dev/null
	strace -f -qq -y -o calls "$prog" HOARDIX.CFG >/dev/null
	bash prepare.sh check
	all=$(wc -l <calls)
	# The file, its backup, its temporary neighbour and the directory; not
	# the start-up.
	ours=$(grep -E "HOARDIX\.CFG|<$work>|\"\.\"" calls |
		grep -c -v -E 'execve|/etc/|/lib/' || true)
	echo "$prog: $all / $ours"
done

echo
echo "== a conversion of the sample against a run that prints the usage line"
for prog in "$static" "$dynamic"; do
	$small >/dev/null
	strace -f -c -o conversion.count "$prog" HOARDIX.CFG >/dev/null
	bash prepare.sh check
	strace -f -c -o usage.count "$prog" >/dev/null
	total() { awk '$NF == "total" { print $4 }' "$1"; }
	syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" || $NF == "syncfs" { n += $4 } END { print n + 0 }' conversion.count)
	echo "$prog: $(($(total conversion.count) - $(total usage.count))) system calls beyond, $syncs flushes"
done

echo
echo "== peak memory (max RSS, KiB), 1 GiB file"
for prog in "$static" "$dynamic" ./floor; do
	$big >/dev/null
	/usr/bin/time -f "$prog: %M" "$prog" HOARDIX.CFG >/dev/null
	bash prepare.sh check
done
