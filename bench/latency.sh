#!/usr/bin/env bash
# Request latency against a distant platform: the simulator behind TLS (stunnel) and behind a relay
# that holds every chunk 25 ms in each direction (a 50 ms round trip, as to another region).
# `kelto app status`, a 10-poll `kelto app deploy` and the deploy of a static site, which pushes it
# to a registry as far away (release and development builds), against one `curl` invocation
# sending the same requests, which reuses one connection to each server. A deploy pauses 2 s
# between polls; the table also shows its time without those pauses, the part comparable to curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bench=$PWD/bench
scripts/setup --bench --release --demo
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

# The static site's registry: docker-registry on plain HTTP behind a relay that keeps the requests
# (for curl to replay), reached through the same TLS terminator and a delaying relay of its own.
# It names itself by that relay's address in the upload locations it answers with.
registry_tls_port=$(free_port)
start_listening build/tests/delay-proxy "$registry_tls_port" "$delay_ms"
registry_host="127.0.0.1:$port"
registry_port=$(free_port)
mkdir -p "$work/registry" "$work/recorded"
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$registry_port
  host: https://$registry_host
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$registry_port") 2>/dev/null && break
  sleep 0.1
done
start_listening python3 "$bench/record_relay.py" "$registry_port" "$work/recorded"
record_port=$port

cat >"$work/seed.json" <<EOF
{
  "tokens": {"tok-bench": {"email": "bench@example.com"}},
  "orgs": [{"id": "org_bench", "spec": {"name": "Bench"}}],
  "projects": [{"id": "demo", "spec": {"name": "demo", "org": "org_bench"}}],
  "convergence": {"pending_polls": 4, "deploying_polls": 5},
  "simulate": {"site": {"pending_polls": 0, "deploying_polls": 0}},
  "registry": {"domain": "$registry_host", "token": "reg-bench"},
  "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}},
           {"id": "app_site", "project": "demo",
            "spec": {"name": "site", "kind": "static", "image": "img:1"}}]
}
EOF
printf 'app = "web"\nproject = "demo"\n[deploy]\nimage = "img:1"\n[http]\nport = 8080\n' \
  >"$work/app.toml"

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
[registry]
accept = 127.0.0.1:$registry_tls_port
connect = 127.0.0.1:$record_port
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

# Writes a curl config file replaying the requests the simulator received after the first $1 (and
# then, given a directory and a base URL, the registry requests recorded there).
curl_config() {
  sim_requests | python3 "$bench/curl_replay.py" "$1" "$api" "$work/ca.pem" tok-bench "${@:2}"
}
count() { sim_requests | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }

median_ms() { # runs, command words… (with $prepare, a program run before each run)
  local runs=$1
  shift
  hyperfine -N --warmup 1 --runs "$runs" ${prepare:+--prepare "$prepare"} \
    --export-json "$work/h.json" "$*" >/dev/null 2>&1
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

# A static site's deploy: packed, pushed (the registry token, then a HEAD, a POST and a PUT for each
# of its two blobs, and three manifest PUTs) and deployed by its reference. Before each run the
# registry forgets both blobs, so that every run pushes them as a first push does; curl's replay
# sends the same requests, though the upload it completes no longer exists.
mkdir -p "$work/site/public"
printf '<!doctype html><h1>bench</h1>\n' >"$work/site/public/index.html"
printf 'app = "site"\nkind = "static"\n\n[static]\ndir = "public"\n' >"$work/site/app.toml"
cd "$work/site"
layer=$("$root/build/kelto" --json --project demo app deploy |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read().splitlines()[0])["data"]["digest"])')
config=$(printf '{}' | sha256sum | cut -d' ' -f1)
cat >"$work/forget-blobs" <<EOF
#!/bin/sh
for digest in $layer sha256:$config; do
  curl -s -o /dev/null -X DELETE "http://127.0.0.1:$registry_port/v2/demo/site/blobs/\$digest"
done
EOF
chmod +x "$work/forget-blobs"
"$work/forget-blobs"
rm -f "$work/recorded"/conn-*
before=$(count)
"$root/build/kelto" --project demo app deploy >/dev/null
curl_config "$before" "$work/recorded" "https://$registry_host" >"$work/static.curl" \
  2>"$work/static.count"
requests=$(cat "$work/static.count")
prepare="$work/forget-blobs"
curl_ms=$(median_ms 5 curl -K "$work/static.curl")
printf '%-28s %10s %10s %12s %12s\n' "curl (static URLs)" "$requests" "$curl_ms" "$curl_ms" "1.00x"
for build in build-release build; do
  ms=$(median_ms 5 "$root/$build/kelto" --project demo app deploy)
  ratio=$(python3 -c "print('%.2fx' % ($ms / $curl_ms))")
  printf '%-28s %10s %10s %12s %12s\n' "$build/kelto static deploy" "$requests" "$ms" "$ms" \
    "$ratio"
done
echo "round trip: $((2 * delay_ms)) ms; goal: kelto's net time within 1.1x of curl's"
