#!/usr/bin/env bash
# Times one conversion against the floor (floor.c), for the shipped sample
# and for a 1 GiB legacy file, counts the system calls of one run and
# measures peak memory. Run by hand: bench/run.sh [RUNS]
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
work=$(mktemp -d)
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
	--prepare "$small" -n "HOARDIX_UPD, sample" "$bin HOARDIX.CFG" \
	--prepare "$small" -n "floor, sample" "./floor HOARDIX.CFG $bytes" \
	--prepare "$big" -n "HOARDIX_UPD, 1 GiB" "$bin HOARDIX.CFG" \
	--prepare "$big" -n "floor, 1 GiB" "./floor HOARDIX.CFG $bytes" >/dev/null
cat times.md

echo
echo "== system calls of one run (all / on the file and its directory)"
for prog in "$bin HOARDIX.CFG" "./floor HOARDIX.CFG $bytes"; do
	$small
	strace -f -qq -y -o calls $prog >/dev/null
	all=$(wc -l <calls)
	ours=$(grep -c -E "HOARDIX\.CFG|<$work>|\"\.\"" calls || true)
	echo "${prog%% *}: $all / $ours"
done

echo
echo "== peak memory (max RSS, KiB)"
for prog in "$bin HOARDIX.CFG" "./floor HOARDIX.CFG $bytes"; do
	$big
	/usr/bin/time -f "${prog%% *}: %M" $prog >/dev/null
done
