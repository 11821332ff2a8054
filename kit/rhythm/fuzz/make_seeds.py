#!/usr/bin/env python3
"""Seed files for the feature file fuzz target: small valid files of the format."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def text(value, width):
    raw = value.encode()[: max(min(len(value), width) - 1, 0)]
    return raw + b"\0" * (width - len(raw))


def feature_file(features):
    chunks, table, pos = b"", b"", 24
    for k, (name, rows, cols, planes, dtype, size, values) in enumerate(features):
        data = values
        chunk = b"chhe" + struct.pack("<QI", 248, k + 1) + text(name, 200)
        chunk += struct.pack("<IIIIiIIf", 0x61626364, rows, cols, planes, dtype, 0, 0, 0.0)
        chunk += b"data" + struct.pack("<Q", len(data) + 12) + data
        table += struct.pack("<IQ", 0x61626364, pos) + text(name, 32)
        chunks += chunk
        pos += len(chunk)
    header = b"head" + struct.pack("<Q", 224 + 44 * len(features)) + text("seed", 200)
    header += struct.pack("<BBIIH", 0, 1, 0, 0, len(features))
    body = chunks + header + table
    return b"mlbf" + bytes([1, 3, 1, 0]) + struct.pack("<QQ", pos, 24 + len(body)) + body


seeds = {
    "empty.mlbf": feature_file([]),
    "ints.mlbf": feature_file([("ab", 3, 1, 1, 5, 4, struct.pack("<3i", 1, -2, 3))]),
    "two.mlbf": feature_file([
        ("state_type~", 2, 1, 1, 3, 2, struct.pack("<2h", 2, 0)),
        ("transition_densities", 2, 2, 2, 6, 4, struct.pack("<8f", *range(8))),
    ]),
}
os.makedirs(HERE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
