#!/usr/bin/env bash
# Times one conversion against the floor (floor.c), for the shipped sample
# and for a 1 GiB legacy file, counts the system calls of one run and
# measures peak memory. Run by hand: bench/run.sh [RUNS [DIR]], where DIR
# is the directory to convert in (default: a new one under /tmp; give a
# tmpfs to leave the disk's fsync latency out).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-200}
for tool in hyperfine strace /usr/bin/time cc; do
	command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default --target HOARDIX_UPD >/dev/null
bin=$root/build/HOARDIX_UPD
work=$(mktemp -d "${2:-/tmp}/hoardix-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" "$here/floor.c"
sample=$root/samples/HOARDIX.CFG
bytes=$(wc -c <"$root/tests/fixtures/sample/expected.cfg")
cd "$work"

# Each run starts from a fresh legacy file: the sample, or the sample grown
# to 1 GiB (sparse: the reader only ever reads its first block).
echo "cp $sample HOARDIX.CFG" >small.sh
echo "cp $sample HOARDIX.CFG && truncate -s 1G HOARDIX.CFG" >big.sh
small="bash small.sh"
big="bash big.sh"
echo "== time: $runs runs each"
hyperfine -N --runs "$runs" --warmup 20 --export-markdown times.md \
	--export-json times.json \
	--prepare "$small" -n "HOARDIX_UPD, sample" "$bin HOARDIX.CFG" \
	--prepare "$small" -n "floor, sample" "./floor HOARDIX.CFG $bytes" \
	--prepare "$big" -n "HOARDIX_UPD, 1 GiB" "$bin HOARDIX.CFG" \
	--prepare "$big" -n "floor, 1 GiB" "./floor HOARDIX.CFG $bytes" >/dev/null
cat times.md
python3 - <<'PY'
import json
r = json.load(open("times.json"))["results"]
print("medians (ms): " + ", ".join("%s %.2f" % (x["command"], 1000 * x["median"]) for x in r))
PY

echo
echo "== system calls of one run (all / on the file and its directory)"
for prog in "$bin HOARDIX.CFG" "./floor HOARDIX.CFG $bytes"; do
	$small
	strace -f -qq -y -o calls $prog >/dev/null
	all=$(wc -l <calls)
	# The file, its temporary neighbour and the directory; not the start-up.
	ours=$(grep -E "HOARDIX\.CFG|<$work>|\"\.\"" calls |
		grep -c -v -E 'execve|/etc/|/lib/' || true)
	echo "${prog%% *}: $all / $ours"
done

echo
echo "== peak memory (max RSS, KiB)"
for prog in "$bin HOARDIX.CFG" "./floor HOARDIX.CFG $bytes"; do
	$big
	/usr/bin/time -f "${prog%% *}: %M" $prog >/dev/null
done
