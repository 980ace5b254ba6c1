#!/usr/bin/env bash
# Request latency against a distant platform: the simulator behind TLS (stunnel) and behind a relay
# that holds every chunk 25 ms in each direction (a 50 ms round trip, as to another region).
# `kelto app status` and a 10-poll `kelto app deploy` (release and development builds) against one
# `curl` invocation fetching the same URLs, which reuses its connection. A deploy pauses 2 s
# between polls; the table also shows its time without those pauses, the part comparable to curl.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
scripts/setup --bench --release
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target kelto >/dev/null

delay_ms=${DELAY_MS:-25}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A root made for this run and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 1 -subj "/CN=bench root" \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj "/CN=bench server" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

cat >"$work/seed.json" <<'EOF'
{
  "tokens": {"tok-bench": {"email": "bench@example.com"}},
  "orgs": [{"id": "org_bench", "spec": {"name": "Bench"}}],
  "projects": [{"id": "demo", "spec": {"name": "demo", "org": "org_bench"}}],
  "convergence": {"pending_polls": 4, "deploying_polls": 5},
  "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}}]
}
EOF
printf 'app = "web"\nproject = "demo"\n[deploy]\nimage = "img:1"\n[http]\nport = 8080\n' \
  >"$work/app.toml"

# Starts `$@` in the background, waits for "listening on PORT" and sets $port.
start_listening() {
  "$@" >"$work/listen.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on //p' "$work/listen.out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "no listening line from $1" >&2
  exit 1
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start_listening build/tests/platform-sim --seed "$work/seed.json"
sim_port=$port
tls_port=$(free_port)
cat >"$work/stunnel.conf" <<EOF
foreground = yes
pid =
[api]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$sim_port
cert = $work/server.pem
key = $work/server.key
EOF
stunnel4 "$work/stunnel.conf" 2>/dev/null &
pids+=($!)
start_listening build/tests/delay-proxy "$tls_port" "$delay_ms"
api="https://127.0.0.1:$port"
sleep 0.3

export SSL_CERT_FILE="$work/ca.pem" KELTO_API_TOKEN=tok-bench KELTO_API="$api" HOME="$work"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

sim_requests() { curl -s "http://127.0.0.1:$sim_port/__sim/requests"; }

# Writes a curl config file replaying the requests the simulator received after the first $1.
curl_config() {
  sim_requests | python3 "$bench/curl_replay.py" "$1" "$api" "$work/ca.pem" tok-bench
}
count() { sim_requests | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }

median_ms() { # runs, command words…
  local runs=$1
  shift
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/h.json" "$*" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$work/h.json"
}

cd "$work"
printf '%-28s %10s %10s %12s %12s\n' command requests "median ms" "net ms" "vs curl"
for verb in status deploy; do
  if [ "$verb" = status ]; then args=(--project demo -a web app status) runs=20; else
    args=(app deploy) runs=3
  fi
  before=$(count)
  "$OLDPWD/build/kelto" "${args[@]}" >/dev/null
  curl_config "$before" >"$work/$verb.curl" 2>"$work/$verb.count"
  requests=$(cat "$work/$verb.count")
  polls=$(sim_requests | python3 -c '
import json,sys; r=json.load(sys.stdin)[int(sys.argv[1]):]
print(sum(1 for x in r if x["method"]=="GET" and x["path"]=="/v1/projects/demo/apps/app_web"))' "$before")
  pauses_ms=0
  [ "$verb" = deploy ] && pauses_ms=$(((polls - 1) * 2000))
  curl_ms=$(median_ms "$runs" curl -K "$work/$verb.curl")
  printf '%-28s %10s %10s %12s %12s\n' "curl ($verb URLs)" "$requests" "$curl_ms" "$curl_ms" "1.00x"
  for build in build-release build; do
    ms=$(median_ms "$runs" "$OLDPWD/$build/kelto" "${args[@]}")
    net=$(python3 -c "print('%.1f' % ($ms - $pauses_ms))")
    ratio=$(python3 -c "print('%.2fx' % ($net / $curl_ms))")
    printf '%-28s %10s %10s %12s %12s\n' "$build/kelto app $verb" "$requests" "$ms" "$net" "$ratio"
  done
done
echo "round trip: $((2 * delay_ms)) ms; goal: kelto's net time within 1.1x of curl's"
