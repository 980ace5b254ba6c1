#!/usr/bin/env python3
"""Reads the simulator's request log on stdin and writes a curl config file that replays every
request after the first SKIP against API in one curl invocation (curl then reuses its connection).

usage: curl_replay.py SKIP API CA_FILE TOKEN > FILE   (prints the request count on stderr)"""
import json
import sys

skip, api, ca, token = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
requests = json.load(sys.stdin)[skip:]
blocks = []
for request in requests:
    lines = [
        f"url = {json.dumps(api + request['path'])}",
        f"request = {json.dumps(request['method'])}",
        f"header = {json.dumps('Authorization: Bearer ' + token)}",
        f"cacert = {json.dumps(ca)}",
        'output = "/dev/null"',
        "silent",
    ]
    if request["body"]:
        lines.append('header = "Content-Type: application/json"')
        lines.append(f"data-binary = {json.dumps(request['body'])}")
    blocks.append("\n".join(lines))
print("\nnext\n".join(blocks))
print(len(requests), file=sys.stderr)
