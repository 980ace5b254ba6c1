#!/usr/bin/env bash
# Every performance figure in one run: each benchmark script runs in turn (its own output is kept
# in a log beside the table), then one table puts kelto next to its yardstick: start-up against
# `gh --version` (release binary), static packing against `tar | zstd -9`, log rows against
# `jq -c`, a listing's table against its `--json`, and API round trips against `curl` through the
# delaying proxy.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=$(mktemp -d)
for script in startup site_pack logs_rows listings latency; do
  echo "running bench/$script.sh …" >&2
  bench/$script.sh >"$logs/$script.txt" 2>&1 || {
    echo "bench/$script.sh failed; its output:" >&2
    cat "$logs/$script.txt" >&2
    exit 1
  }
done

python3 - "$logs" <<'PY'
import re, sys, pathlib
logs = pathlib.Path(sys.argv[1])
def text(name):
    return (logs / f"{name}.txt").read_text()

rows = []
startup = text("startup")
gh = re.search(r"^gh --version\s+(\S+)\s+(\S+)", startup, re.M)
for cmd in ("--version", "app sizes"):
    m = re.search(rf"^build-release/kelto {re.escape(cmd)}\s+(\S+)\s+(\S+)\s+(\S+)", startup, re.M)
    rows.append((f"start-up: kelto {cmd} (release)", f"{m[1]} ms, {m[2]} KiB",
                 f"gh --version {gh[1]} ms, {gh[2]} KiB", m[3], "<= 0.05x, <= 3072 KiB"))

pack = text("site_pack")
ours = re.search(r"^site pack:\s+(\S+) s.*?(\S+) MiB compressed", pack, re.M)
ref = re.search(r"^tar \| zstd:\s+(\S+) s", pack, re.M)
ratio = re.search(r"^throughput:\s+(\S+)", pack, re.M)
peak = re.search(r"^peak memory:\s+(\S+) MiB", pack, re.M)
rows.append(("static pack: 20,000 files, 200 MB", f"{ours[1]} s, peak {peak[1]} MiB",
             f"tar | zstd -9: {ref[1]} s", f"{ratio[1]} throughput", ">= 0.9x"))

logs_text = text("logs_rows")
jq = int(re.search(r"^jq -c .*parse_and_print_rows_per_s=(\d+)", logs_text, re.M)[1])
for kind in ("ndjson", "text"):
    m = re.search(rf"^{kind}\s+rows=\d+ print_rows_per_s=(\d+) parse_and_print_rows_per_s=(\d+)",
                  logs_text, re.M)
    rows.append((f"log rows: 100,000 as {kind}", f"{int(m[2]):,} rows/s",
                 f"jq -c: {jq:,} rows/s", f"{int(m[2]) / jq:.1f}x", ">= 5x"))

listings = text("listings")
table = re.search(r"^db list: 10000, human\s+(\S+)", listings, re.M)
plain = re.search(r"^db list: 10000, --json\s+(\S+)", listings, re.M)
rows.append(("db list: 10,000 databases, human", f"{table[1]} ms", f"--json: {plain[1]} ms",
             f"{float(table[1]) / float(plain[1]):.2f}x", "<= 2x"))

latency = text("latency")
for verb in ("status", "deploy"):
    curl = re.search(rf"^curl \({verb} URLs\)\s+(\S+)\s+(\S+)", latency, re.M)
    m = re.search(rf"^build-release/kelto app {verb}\s+\S+\s+\S+\s+(\S+)\s+(\S+)", latency, re.M)
    rows.append((f"app {verb}: {curl[1]} requests, 50 ms RTT", f"{m[1]} ms",
                 f"curl: {curl[2]} ms", m[2], "<= 1.1x"))
curl = re.search(r"^curl \(static URLs\)\s+(\S+)\s+(\S+)", latency, re.M)
m = re.search(r"^build-release/kelto static deploy\s+\S+\s+\S+\s+(\S+)\s+(\S+)", latency, re.M)
rows.append((f"static deploy: {curl[1]} requests, 50 ms RTT", f"{m[1]} ms", f"curl: {curl[2]} ms",
             m[2], "<= 1.1x"))

header = ("measure", "kelto", "yardstick", "ratio", "goal")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
for r in [header] + rows:
    print("   ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
PY
echo "(each script's own output: $logs)"
