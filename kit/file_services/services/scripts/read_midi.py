#!/usr/bin/python3
"""Reads a Standard MIDI File with the standard library alone and prints it as JSON:
{"format", "division", "tracks": [{"name", "events": [{"tick", "status", "data"}]}]}.
Meta events list their type as "meta"; running status is resolved. Used by the
MIDI writer's tests to check the files against an independent reader."""
import json
import struct
import sys

DATA_BYTES = {0x8: 2, 0x9: 2, 0xA: 2, 0xB: 2, 0xC: 1, 0xD: 1, 0xE: 2}
SYSTEM_DATA_BYTES = {0xF1: 1, 0xF2: 2, 0xF3: 1}


def vlq(data, pos):
    value = 0
    for _ in range(4):
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, pos
    raise ValueError("variable-length quantity longer than four bytes")


def read_track(data):
    pos, tick, running, name, events = 0, 0, None, None, []
    while pos < len(data):
        delta, pos = vlq(data, pos)
        tick += delta
        status = data[pos]
        if status >= 0x80:
            pos += 1
        elif running is None:
            raise ValueError("data byte without running status")
        else:
            status = running
        if status == 0xFF:
            meta = data[pos]
            length, pos = vlq(data, pos + 1)
            body = data[pos:pos + length]
            if len(body) != length:
                raise ValueError("meta event runs past the chunk")
            pos += length
            running = None
            if meta == 0x09:
                name = body.decode("ascii")
            events.append({"tick": tick, "status": 0xFF, "meta": meta, "data": list(body)})
            if meta == 0x2F:
                if pos != len(data):
                    raise ValueError("bytes after the end of the track")
                return name, events
            continue
        count = DATA_BYTES.get(status >> 4) if status < 0xF0 else SYSTEM_DATA_BYTES.get(status, 0)
        events.append({"tick": tick, "status": status, "data": list(data[pos:pos + count])})
        pos += count
        running = status if status < 0xF0 else None
    raise ValueError("track without an end event")


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"MThd":
        raise ValueError("no header chunk")
    length, fmt, ntracks, division = struct.unpack(">IHHH", data[4:14])
    pos = 8 + length
    tracks = []
    while pos < len(data):
        kind, length = struct.unpack(">4sI", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind != b"MTrk" or len(body) != length:
            raise ValueError("bad track chunk")
        name, events = read_track(body)
        tracks.append({"name": name, "events": events})
        pos += 8 + length
    if len(tracks) != ntracks:
        raise ValueError("track count %d, header says %d" % (len(tracks), ntracks))
    json.dump({"format": fmt, "division": division, "tracks": tracks}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
