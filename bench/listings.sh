#!/usr/bin/env bash
# How a listing's cost grows with its rows: `kelto db list` as a table of 1,000 and 10,000
# databases (each with two endpoints, so every row looks its address up), next to `--json` of the
# same 10,000, which makes the same two requests and prints the answer without a table. The
# simulator answers on loopback, so the figures are kelto's own work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
cmake --preset default >/dev/null
cmake --build --preset default --target kelto platform-sim >/dev/null

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A seed with `$1` databases in project `demo`, each named by two endpoints, the second of them
# listed after every first one.
seed() {
  python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
instances = [{"id": f"svc_{i}", "project": "demo", "spec": {"name": f"db-{i}"},
              "status": {"phase": "Ready"}} for i in range(n)]
endpoints = [{"id": f"ep_{k}_{i}", "project": "demo", "spec": {"instance": f"svc_{i}"},
              "status": {"vip": f"10.{k}.{i // 256 % 256}.{i % 256}"}}
             for k in range(2) for i in range(n)]
json.dump({"tokens": {"tok-bench": {"email": "bench@example.com"}},
           "orgs": [{"id": "org_bench", "spec": {"name": "Bench"}}],
           "projects": [{"id": "demo", "spec": {"name": "demo", "org": "org_bench"}}],
           "db": {"instances": instances, "endpoints": endpoints}}, sys.stdout)
PY
}

median_ms() { # command words…
  hyperfine -N --warmup 1 --runs 5 --export-json "$work/h.json" "$*" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$work/h.json"
}

export KELTO_API_TOKEN=tok-bench HOME="$work"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
kelto="$PWD/build/kelto"
printf '%-32s %10s\n' command "median ms"
for n in 1000 10000; do
  seed "$n" >"$work/seed.json"
  build/tests/platform-sim --seed "$work/seed.json" >"$work/sim.out" 2>/dev/null &
  sim_pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on //p' "$work/sim.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "no listening line from platform-sim" >&2; exit 1; }
  export KELTO_API="http://127.0.0.1:$port"
  rows=$("$kelto" --project demo db list | wc -l)
  [ "$rows" -eq $((n + 2)) ] || { echo "db list printed $rows lines for $n databases" >&2; exit 1; }
  printf '%-32s %10s\n' "db list: $n, human" "$(median_ms "$kelto" --project demo db list)"
  if [ "$n" = 10000 ]; then
    printf '%-32s %10s\n' "db list: $n, --json" "$(median_ms "$kelto" --json --project demo db list)"
  fi
  kill -TERM "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
done
echo "goal: the table of 10,000 within 2x of --json (a cost that grows with the rows, not their square)"
