#!/usr/bin/env python3
"""Reads the simulator's request log on stdin and writes a curl config file that replays every
request after the first SKIP against API in one curl invocation (curl then reuses its connection).
With RAW_DIR and BASE, the plain HTTP requests kept there by record_relay.py follow, replayed
against BASE with their own headers and bodies (each body saved beside them for curl to send).

usage: curl_replay.py SKIP API CA_FILE TOKEN [RAW_DIR BASE] > FILE
       (prints the request count on stderr)"""
import json
import pathlib
import sys

skip, api, ca, token = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def recorded(directory):
    """The requests in the streams of DIR/conn-N, in connection order: (method, target, headers,
    body)."""
    found = []
    streams = sorted(directory.glob("conn-*"), key=lambda p: int(p.name.split("-")[1]))
    for stream in streams:
        data = stream.read_bytes()
        while data:
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
            fields = {name.lower(): value for name, value in headers}
            if fields.get("transfer-encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size_line, _, data = data.partition(b"\r\n")
                    size = int(size_line.split(b";")[0], 16)
                    body, data = body + data[:size], data[size + 2:]
                    if size == 0:
                        break
            else:
                size = int(fields.get("content-length", "0"))
                body, data = data[:size], data[size:]
            found.append((method, target, headers, body if "content-length" in fields or
                          "transfer-encoding" in fields else None))
    return found


blocks = []
for request in json.load(sys.stdin)[skip:]:
    authorization = request.get("headers", {}).get("authorization", "Bearer " + token)
    lines = [
        f"url = {json.dumps(api + request['path'])}",
        f"request = {json.dumps(request['method'])}",
        f"header = {json.dumps('Authorization: ' + authorization)}",
        f"cacert = {json.dumps(ca)}",
        'output = "/dev/null"',
        "silent",
    ]
    if request["body"]:
        lines.append('header = "Content-Type: application/json"')
        lines.append(f"data-binary = {json.dumps(request['body'])}")
    blocks.append("\n".join(lines))

if len(sys.argv) > 5:
    directory, base = pathlib.Path(sys.argv[5]), sys.argv[6]
    skipped = {"host", "content-length", "transfer-encoding", "user-agent"}
    for number, (method, target, headers, body) in enumerate(recorded(directory)):
        lines = [f"url = {json.dumps(base + target)}", f"cacert = {json.dumps(ca)}",
                 'output = "/dev/null"', "silent"]
        lines.append("head" if method == "HEAD" else f"request = {json.dumps(method)}")
        lines += [f"header = {json.dumps(name + ': ' + value)}" for name, value in headers
                  if name.lower() not in skipped]
        if body is not None:
            saved = directory / f"body-{number}"
            saved.write_bytes(body)
            lines.append('header = "Expect:"')
            lines.append(f"data-binary = {json.dumps('@' + str(saved))}")
        blocks.append("\n".join(lines))

print("\nnext\n".join(blocks))
print(len(blocks), file=sys.stderr)
