#!/usr/bin/env bash
# Start-up cost of the commands that must feel instant: median wall time (hyperfine) and peak
# resident memory (GNU time) of `kelto --version` and `kelto app sizes`, for the static release
# binary and the development build, next to `gh --version` measured in the same run as the
# yardstick.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench --release
cmake --preset default >/dev/null
cmake --build --preset default --target kelto >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target kelto >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median_ms() { # command words…
  hyperfine -N --warmup 20 --runs 300 --export-json "$work/h.json" "$*" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$work/h.json"
}
peak_kib() { # command words…
  local max=0
  for _ in 1 2 3 4 5; do
    local kib
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1)
    ((kib > max)) && max=$kib
  done
  echo "$max"
}

gh_ms=$(median_ms gh --version)
gh_kib=$(peak_kib gh --version)
printf '%-34s %12s %12s %10s\n' command "median ms" "peak KiB" "vs gh"
printf '%-34s %12s %12s %10s\n' "gh --version" "$gh_ms" "$gh_kib" "1.00x"
for build in build-release build; do
  for cmd in "--version" "app sizes"; do
    # shellcheck disable=SC2086
    ms=$(median_ms $build/kelto $cmd)
    # shellcheck disable=SC2086
    kib=$(peak_kib $build/kelto $cmd)
    ratio=$(python3 -c "print('%.3fx' % ($ms / $gh_ms))")
    printf '%-34s %12s %12s %10s\n' "$build/kelto $cmd" "$ms" "$kib" "$ratio"
  done
done
echo "goal (release binary): ≤ 0.05x gh's median wall time and ≤ 3072 KiB peak"
