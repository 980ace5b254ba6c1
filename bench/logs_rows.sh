#!/usr/bin/env bash
# Log row output throughput: 100,000 service rows parsed and printed as NDJSON (the key mapping
# of `--json`) and as text lines by kelto's row writer, next to `jq -c` doing the same key
# mapping on the same file in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --bench
cmake --preset default >/dev/null
cmake --build --preset default --target logs_rows >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows=100000
python3 - "$rows" > "$work/rows.json" <<'PY'
import json, sys
n = int(sys.argv[1])
levels = ["info", "warn", "error", "debug"]
rows = [{"id": f"row-{i}", "createdAt": 1700000000000000000 + i * 1000000,
         "tsObserved": 1700000000000000000 + i * 1000000, "level": levels[i % 4],
         "severityNumber": 9, "source": "container", "stream": "stdout", "process": "web",
         "instance": i % 3, "resourceId": f"pod-web-{i % 3}", "nodeId": "node-a",
         "message": f"GET /api/orders/{i} 200 {i % 97}ms",
         "attributes": {"path": f"/api/orders/{i}", "status": 200}} for i in range(n)]
json.dump(rows, sys.stdout)
PY

build/bench/logs_rows "$work/rows.json"

jq_filter='.[] | {id: .id, ts: .createdAt, ts_origin: .tsOrigin, ts_observed: .tsObserved,
  time: (if (.createdAt|type) == "number" then (.createdAt / 1e9 | todate) else null end),
  level: .level, severity: .severityNumber, source: .source, stream: .stream,
  process: .process, instance: .instance, resource: .resourceId, component: .component,
  node: .nodeId, message: .message, attributes: .attributes, trace_id: .traceId,
  span_id: .spanId}'
start=$(date +%s.%N)
jq -c "$jq_filter" "$work/rows.json" >/dev/null
end=$(date +%s.%N)
python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print('jq -c  rows=%d parse_and_print_rows_per_s=%d' % ($rows, $rows/s))" "$start" "$end"
