#!/usr/bin/env python3
"""Stores a result without files for instances of a plan document read on standard input, so that
planning finds them cached: `store_results.py ID...` (every instance whose identity is known when no
id is given). Records go to the cache folder of the project in the working directory (.zu/cache)."""

import json
import os
import sys

plan = json.load(sys.stdin)
wanted = set(sys.argv[1:])
for instance in plan["instances"]:
    if instance["identity"] is None or (wanted and instance["id"] not in wanted):
        continue
    identity = instance["identity"]
    folder = os.path.join(".zu", "cache", "results", identity[:2])
    os.makedirs(folder, exist_ok=True)
    outputs = {port: {"none": True} for port in plan["types"][instance["uses"]]["ports"]["outputs"]}
    record = {"kind": "zu-result-record-v1", "identity": identity, "type": instance["type"], "outputs": outputs,
              "facts": {}, "read": {}, "cost_usd": None}
    with open(os.path.join(folder, identity + ".json"), "w", encoding="utf-8") as f:
        json.dump(record, f)
