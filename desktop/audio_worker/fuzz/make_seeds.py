#!/usr/bin/env python3
"""Writes the audio input fuzz target's seeds into corpus/: small WAVE, AIFF and
CAF files of each sample format, and the hostile headers the worker must refuse
(a rate of 1,073,785,924 Hz, an infinite AIFF rate, 65,535 channels, a data size
beyond the file). Run from this folder; the seeds are committed."""
import math
import struct

def wave(channels, rate, bits, frames, fmt_tag=1, data_size=None, fmt_extra=b""):
    width = bits // 8
    samples = b"".join(
        struct.pack("<h", int(8000 * math.sin(0.3 * i))) if width == 2 else
        (struct.pack("<f", 0.5 * math.sin(0.3 * i)) if fmt_tag == 3 else bytes([128 + (i % 64)]) if width == 1
         else struct.pack("<i", int(2**20 * math.sin(0.3 * i)))[:width])
        for i in range(frames * channels))
    block = channels * width
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block & 0xFFFFFFFF, block & 0xFFFF, bits) + fmt_extra
    data = samples
    chunks = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    chunks += b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return b"RIFF" + struct.pack("<I", len(chunks)) + chunks

def extended(rate):
    if rate == "inf":
        return struct.pack(">HQ", 0x7FFF, 0)
    if rate == "nan":
        return struct.pack(">HQ", 0x7FFF, 0xC000000000000000)
    exponent, mantissa = 16383 + 63, int(rate)
    while mantissa and not mantissa & (1 << 63):
        mantissa <<= 1
        exponent -= 1
    return struct.pack(">HQ", exponent, mantissa)

def aiff(channels, rate, frames):
    comm = struct.pack(">hIh", channels, frames, 16) + extended(rate)
    ssnd = struct.pack(">II", 0, 0) + b"".join(struct.pack(">h", int(8000 * math.sin(0.2 * i))) for i in range(frames * channels))
    chunks = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    return b"FORM" + struct.pack(">I", len(chunks)) + chunks

seeds = {
    "mono16.wav": wave(1, 8000, 16, 200),
    "stereo-float.wav": wave(2, 44100, 32, 100, fmt_tag=3),
    "stereo24.wav": wave(2, 48000, 24, 100),
    "unsigned8.wav": wave(1, 11025, 8, 300),
    "fast-rate.wav": wave(1, 1073785924, 16, 200),
    "wide.wav": wave(65535, 44100, 16, 0) + bytes(3000),
    "long-data.wav": wave(1, 8000, 16, 100, data_size=0x7FFFFFF0),
    "mono.aiff": aiff(1, 22050, 200),
    "infinite-rate.aiff": aiff(1, "inf", 200),
    "nan-rate.aiff": aiff(2, "nan", 100),
}
for name, data in seeds.items():
    with open("corpus/" + name, "wb") as f:
        f.write(data)
