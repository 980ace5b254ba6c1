#!/usr/bin/env bash
# Packing a large site: 20,000 files / 200 MB packed by the site archive, next to
# `tar --sort=name … | zstd -9 -T1` on the same tree in the same run (throughput, best of 3), and
# the packer's peak resident memory, which must not grow with the site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
cmake --preset default >/dev/null
cmake --build --preset default --target kelto_core >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++23 -O2 -Isrc bench/site_pack.cpp build/libkelto_core.a \
  $(pkg-config --libs libzstd libcrypto fmt) -o "$work/site_pack"

# Half the files are page-like text (compresses well), half random base64 (compresses little).
python3 - "$work/site" <<'PY'
import base64, os, random, sys
root = sys.argv[1]
random.seed(7)
words = [f"word{i}" for i in range(4000)]
for i in range(20000):
    d = os.path.join(root, f"s{i % 97:02d}", f"p{i % 13}")
    os.makedirs(d, exist_ok=True)
    if i % 2:
        body = base64.b64encode(os.urandom(7500)).decode()
    else:
        body = "<p>" + " ".join(random.choice(words) for _ in range(1200)) + "</p>\n"
    with open(os.path.join(d, f"f{i}.html"), "w") as f:
        f.write(body)
PY
total_mb=$(du -sm --apparent-size "$work/site" | cut -f1)

best() { # command words…: the best wall time of 3 runs, in seconds
  local best=999999
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "print(min($best, $end - $start))")
  done
  echo "$best"
}
reference() {
  tar --sort=name --mtime=@0 --owner=0 --group=0 -cf - -C "$work" site | zstd -9 -T1 -q -c
}

ours_s=$(best "$work/site_pack" "$work/site")
ref_s=$(best reference)
read -r bytes files _ < <("$work/site_pack" "$work/site")
peak_kib=$(/usr/bin/time -f %M "$work/site_pack" "$work/site" 2>&1 >/dev/null | tail -n1)
ref_bytes=$(reference | wc -c)

python3 - "$total_mb" "$files" "$ours_s" "$ref_s" "$bytes" "$ref_bytes" "$peak_kib" <<'PY'
import sys
mb, files, ours, ref, size, ref_size, peak = sys.argv[1:]
mb, ours, ref, size, ref_size, peak = int(mb), float(ours), float(ref), int(size), int(ref_size), int(peak)
print(f"tree:        {files} files, {mb} MB")
print(f"site pack:   {ours:.2f} s  ({mb / ours:.0f} MB/s), {size / 2**20:.1f} MiB compressed")
print(f"tar | zstd:  {ref:.2f} s  ({mb / ref:.0f} MB/s), {ref_size / 2**20:.1f} MiB compressed")
print(f"throughput:  {ref / ours:.2f}x of tar | zstd (goal >= 1.0)")
print(f"peak memory: {peak / 1024:.1f} MiB (goal <= 48 MiB)")
PY
