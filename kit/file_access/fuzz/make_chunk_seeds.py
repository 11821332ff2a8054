#!/usr/bin/python3
"""Writes the seeds of the chunk fuzz target: the header parser's seeds (their
two selector bytes replaced by four operation bytes) and files for the chunk
walk's own cases. Run with Debian's python3 from this folder; the seeds are
committed."""
import os
import struct

import make_seeds

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chunks_corpus")

# Find "ResU" (record), add 119 bytes as "data" replacing it, remove "free", read.
OPS = bytes([0x00, 0x46, 0x0B, 0x80])


def seeds():
    for name, data in make_seeds.seeds():
        yield name, OPS + data[2:]
    fmt = make_seeds.le_chunk(b"fmt ", make_seeds.fmt(1, 1, 44100, 16))
    pcm = make_seeds.le_chunk(b"data", b"\x10\x20" * 32)
    # A "JUNK" first chunk of 28 bytes: the room a RIFF file turns into ds64.
    yield "wave_junk28", bytes([0x02, 0x43, 0x03, 0x81]) + make_seeds.wave(
        [make_seeds.le_chunk(b"JUNK", b"\0" * 28), fmt, pcm])
    # An odd chunk without its pad byte, then one more.
    yield "wave_odd", bytes([0x01, 0x06, 0x03, 0x00]) + make_seeds.wave(
        [fmt, pcm, b"odd " + struct.pack("<I", 3) + b"abc", make_seeds.le_chunk(b"ResU", b"xy")])
    # A chunk before the audio data: renamed "free", then cut.
    yield "wave_before", bytes([0x03, 0x0B, 0x80, 0x00]) + make_seeds.wave(
        [fmt, make_seeds.le_chunk(b"ResU", b"early"), pcm])


def main():
    make_seeds.write_seeds(OUT, seeds())


if __name__ == "__main__":
    main()
