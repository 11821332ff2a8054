#!/usr/bin/python3
"""Writes the fuzz seeds of the header parser: small WAVE, RF64, AIFF, AIFC and
CAF files with the chunks the walkers read. Each seed starts with the two
selector bytes of the fuzz target (output kind, buffer size / 8). Run with
Debian's python3 from this folder; the seeds are committed."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def le_chunk(cid, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return cid + struct.pack("<I", len(payload)) + payload + pad


def be_chunk(cid, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return cid + struct.pack(">I", len(payload)) + payload + pad


def caf_chunk(cid, payload):
    return cid + struct.pack(">q", len(payload)) + payload


def fmt(tag, ch, rate, bits):
    block = ch * ((bits + 7) // 8)
    return struct.pack("<HHIIHH", tag, ch, rate, rate * block, block, bits)


def wave(chunks, form=b"RIFF"):
    body = b"WAVE" + b"".join(chunks)
    return form + struct.pack("<I", len(body)) + body


def aiff(chunks, form=b"AIFF"):
    body = form + b"".join(chunks)
    return b"FORM" + struct.pack(">I", len(body)) + body


def comm(ch, frames, bits, compression=None):
    c = struct.pack(">HIH", ch, frames, bits) + bytes([0x40, 0x0E, 0xAC, 0x44]) + b"\0" * 6
    if compression:
        c += compression + b"\0\0"
    return c


def pstr(text):
    b = bytes([len(text)]) + text
    return b + (b"\0" if len(b) % 2 else b"")


def desc(fmt_id, flags, bpp, fpp, ch, bits):
    return struct.pack(">d", 44100.0) + fmt_id + struct.pack(">IIIII", flags, bpp, fpp, ch, bits)


def varint(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def seeds():
    pcm = b"\x01\x02" * 64
    cue = struct.pack("<I", 2) + struct.pack("<II4sIII", 1, 4, b"data", 0, 0, 4) + struct.pack("<II4sIII", 2, 8, b"data", 0, 0, 8)
    adtl = b"adtl" + le_chunk(b"labl", struct.pack("<I", 1) + b"Tempo: 120\0") + le_chunk(
        b"ltxt", struct.pack("<II4s8x", 2, 10, b"rgn ") + b"Verse\0")
    smpl = struct.pack("<9I", 0, 0, 0, 60, 0x40000000, 0, 0, 1, 0) + struct.pack("<6I", 0, 0, 2, 20, 0, 0)
    regn = struct.pack("<I", 1) + b"\0" * 16 + struct.pack("<qqqqq", 2, 30, 5, 0, 0) + bytes([1]) + b"R" + b"\0" * 30
    acid = struct.pack("<IBxxxfI", 3, 57, 0.0, 8) + b"\0" * 8
    strc = b"\0" * 28 + b"".join(b"\0" * 8 + struct.pack("<I", 4 * k) + b"\0" * 20 for k in range(2))
    bext = b"\0" * 338 + struct.pack("<q", 4410) + b"\0" * 8
    chna = struct.pack("<HH", 1, 1) + struct.pack("<H", 1) + b"ATU_00000001AT_00010001_01AP_00010002\0"
    yield "wave_plain", bytes([0, 0]) + wave([le_chunk(b"fmt ", fmt(1, 2, 44100, 16)), le_chunk(b"data", pcm)])
    yield "wave_meta", bytes([11, 40]) + wave([le_chunk(b"fmt ", fmt(1, 1, 44100, 16)), le_chunk(b"cue ", cue),
                                                le_chunk(b"LIST", adtl), le_chunk(b"smpl", smpl), le_chunk(b"regn", regn),
                                                le_chunk(b"acid", acid), le_chunk(b"strc", strc), le_chunk(b"bext", bext),
                                                le_chunk(b"inst", bytes([60, 0, 0, 0, 127, 1, 127])), le_chunk(b"data", pcm)])
    yield "wave_chna", bytes([15, 0]) + wave([le_chunk(b"fmt ", fmt(1, 1, 44100, 16)), le_chunk(b"chna", chna),
                                               le_chunk(b"iXML", b"<x/>"), le_chunk(b"data", pcm)])
    ext = fmt(0xFFFE, 6, 48000, 24) + struct.pack("<HHIH", 22, 24, 0x3F, 1) + bytes.fromhex("000000001000800000aa00389b71")
    yield "wave_ext", bytes([13, 8]) + wave([le_chunk(b"fmt ", ext), le_chunk(b"data", b"\0" * 36)])
    ds64 = struct.pack("<qqqI", 200, 128, 32, 0)
    yield "rf64", bytes([1, 4]) + wave([le_chunk(b"ds64", ds64), le_chunk(b"fmt ", fmt(1, 2, 44100, 16)),
                                        b"data" + struct.pack("<I", 0xFFFFFFFF) + pcm], b"RF64")
    mark = struct.pack(">H", 3) + struct.pack(">HI", 1, 2) + pstr(b"Start") + struct.pack(">HI", 2, 40) + pstr(
        b"End  ") + struct.pack(">HI", 3, 10) + pstr(b"Generic: A")
    inst = bytes([60, 0, 0, 127, 1, 127]) + struct.pack(">hHHH", 0, 1, 1, 2) + b"\0" * 6
    basc = struct.pack(">IIhHHHH", 1, 8, 57, 1, 4, 4, 1) + b"\0" * 64
    trns = struct.pack(">H", 1) + b"\0" * 70 + struct.pack(">I", 2) + b"".join(
        struct.pack(">HxxI", 1, 4 * k) + b"\0" * 16 for k in range(2))
    ssnd = struct.pack(">II", 0, 0) + pcm
    yield "aiff_meta", bytes([11, 30]) + aiff([be_chunk(b"COMM", comm(1, 64, 16)), be_chunk(b"MARK", mark),
                                               be_chunk(b"INST", inst), be_chunk(b"basc", basc), be_chunk(b"trns", trns),
                                               be_chunk(b"APPL", b"ReCy\0\0"), be_chunk(b"SSND", ssnd)])
    chan = struct.pack(">III", 0, 0, 2) + struct.pack(">II12x", 1, 0) + struct.pack(">II12x", 2, 0)
    yield "aifc", bytes([5, 2]) + aiff([be_chunk(b"COMM", comm(2, 32, 16, b"sowt")), be_chunk(b"CHAN", chan),
                                        be_chunk(b"PTCH", b"pp"), be_chunk(b"SSND", ssnd)], b"AIFC")
    table = b"".join(varint(v) for v in (100, 300, 200, 5000))
    pakt = struct.pack(">qqii", 4, 4096 - 2112 - 64, 2112, 64) + table
    strg = struct.pack(">I", 2) + struct.pack(">Iq", 1, 0) + struct.pack(">Iq", 2, 6) + b"Intro\0120\0"
    marker = lambda t, pos, mid: t + struct.pack(">dI", pos, mid) + b"\0" * 8 + struct.pack(">I", 0)
    cmark = struct.pack(">II", 1, 2) + marker(b"\0\0\0\0", 3.0, 1) + marker(b"tmpo", 0.0, 2)
    cregn = struct.pack(">II", 1, 1) + struct.pack(">III", 1, 0, 2) + marker(b"rbeg", 1.0, 1) + marker(b"rend", 9.0, 0)
    loop = bytes.fromhex("29819273b5bf4aefb78d62d1ef90bb2c") + struct.pack(">I", 2) + b"beat count\x0016\x00time signature\x004/4\x00"
    trans = bytes.fromhex("0352811b9d5d42e1882d6af61a6b330c") + b"\0" * 4 + struct.pack(">H", 1) + b"\0" * 6 + struct.pack(
        ">q", 2) + b"".join(struct.pack(">Hxxq", 1, 8 * k) for k in range(2))
    yield "caf_pcm", bytes([12, 4]) + b"caff\0\1\0\0" + caf_chunk(b"desc", desc(b"lpcm", 2, 4, 1, 2, 16)) + caf_chunk(
        b"strg", strg) + caf_chunk(b"mark", cmark) + caf_chunk(b"regn", cregn) + caf_chunk(b"uuid", loop) + caf_chunk(
        b"uuid", trans) + caf_chunk(b"info", struct.pack(">I", 1) + b"tempo\x00120\x00") + caf_chunk(b"data", b"\0\0\0\0" + pcm)
    yield "caf_aac", bytes([7, 8]) + b"caff\0\1\0\0" + caf_chunk(b"desc", desc(b"aac ", 0, 0, 1024, 2, 0)) + caf_chunk(
        b"kuki", b"\0" * 8) + caf_chunk(b"pakt", pakt) + caf_chunk(b"data", b"\0" * 5604)
    yield "caf_recording", bytes([0, 0]) + b"caff\0\1\0\0" + caf_chunk(b"desc", desc(b"lpcm", 0, 2, 1, 1, 16)) + b"data" + struct.pack(
        ">q", -1) + b"\0\0\0\0" + pcm
    yield "rex2", bytes([0, 0]) + b"CAT \0\0\0\x08REX2\0\0\0\0"


def write_seeds(out, named):
    os.makedirs(out, exist_ok=True)
    for name, data in named:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    write_seeds(OUT, seeds())


if __name__ == "__main__":
    main()
