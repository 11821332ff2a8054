#!/usr/bin/python3
"""Seed inputs of the loop-chunk fuzz targets: keyed archives, loop payloads
and small loop files (AIFF, AIFC, WAVE, CAF) carrying loop chunks.

Run with Debian's python3 from the repository root; writes
kit/file_services/loop-chunks/fuzz/corpus/{archive,payloads,user-data}/.
"""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
UUIDS = {
    "basc": bytes.fromhex("29819273B5BF4AEFB78D62D1EF90BB2C"),
    "trns": bytes.fromhex("0352811B9D5D42E1882D6AF61A6B330C"),
    "CHST": bytes.fromhex("A7BD1B9DDC294B64BE7E513F684BDD79"),
}


def write(kind, name, data):
    folder = os.path.join(HERE, "corpus", kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def keyed_archive(root_objects):
    """A keyed archive whose root is objects[1]; class entries are appended."""
    archive = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
               "$objects": ["$null"] + root_objects}
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def cls(name):
    return {"$classname": name, "$classes": [name, "NSObject"]}


def dictionary(pairs, class_uid):
    # pairs: [(key uid, value uid)]
    return {"NS.keys": [plistlib.UID(k) for k, _ in pairs], "NS.objects": [plistlib.UID(v) for _, v in pairs],
            "$class": plistlib.UID(class_uid)}


def basc(beats=8, root=48, key=2, top=4, bottom=4, file_type=1):
    return struct.pack(">IihhhhH", 1, beats, root, key, top, bottom, file_type) + bytes(64)


def text_field(s):
    b = s.encode()[:49]
    return b + bytes(50 - len(b))


def cate(descriptors, version=1):
    head = struct.pack(">I", version) + text_field("Bass") + text_field("Electric") + text_field("Funk")
    if version == 1:
        body = head + bytes(64) + struct.pack(">HH", 0, len(descriptors))
        slots = descriptors or [""]
        return body + b"".join(text_field(d) for d in slots)
    return head + bytes(322 - len(head)) + struct.pack(">H", len(descriptors)) + b"".join(
        text_field(d) for d in descriptors)


def aiff_transients(frames):
    out = struct.pack(">hhhHI", 1, 50, 0, 0, 0) + bytes(60) + struct.pack(">i", len(frames))
    for f in frames:
        out += struct.pack(">hHI", 1, 0, f) + bytes(16)
    return out


def caf_transients(frames):
    out = struct.pack(">IHHHhQ", 0, 1, 0, 0, 0, len(frames))
    for f in frames:
        out += struct.pack(">HHQ", 1, 0, f)
    return out


def strings_table(pairs):
    return struct.pack(">I", len(pairs)) + b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs)


def comment(text):
    t = text.encode()
    return struct.pack(">HIhH", 1, 0, 0, len(t)) + t + bytes(8)


def iff_chunk(cid, payload, big=True):
    size = struct.pack(">I" if big else "<I", len(payload))
    return cid.encode() + size + payload + (b"\0" if len(payload) % 2 else b"")


def aiff(chunks, form="AIFF"):
    comm = struct.pack(">hIh", 1, 8, 16) + bytes.fromhex("400EAC44000000000000")
    if form == "AIFC":
        comm += b"NONE" + b"\x0enot compressed\x00"
    ssnd = struct.pack(">II", 0, 0) + bytes(range(16))
    body = form.encode() + iff_chunk("COMM", comm) + b"".join(chunks) + iff_chunk("SSND", ssnd)
    return b"FORM" + struct.pack(">I", len(body)) + body


def wave(chunks):
    fmt = struct.pack("<HHIIHH", 1, 1, 44100, 88200, 2, 16)
    body = b"WAVE" + iff_chunk("fmt ", fmt, False) + b"".join(chunks) + iff_chunk("data", bytes(16), False)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def caf_chunk(cid, payload, size=None):
    return cid.encode() + struct.pack(">q", len(payload) if size is None else size) + payload


def caf(chunks, data_size=None):
    desc = struct.pack(">dIIIIII", 44100.0, 0x6C70636D, 0, 2, 1, 1, 16)
    data = bytes(4) + bytes(range(16))
    return (b"caff" + struct.pack(">HH", 1, 0) + caf_chunk("desc", desc) + b"".join(chunks) +
            caf_chunk("data", data, data_size))


def main():
    # Keyed archives: the combined tag data and a file-info dictionary.
    write("archive", "combined", keyed_archive([
        dictionary([(2, 3), (4, 5)], 6), "VorelLoopCombinedBasicTaggingData", basc(),
        "VorelLoopCombinedCategoryData", cate(["Dry"]), cls("NSDictionary")]))
    write("archive", "file-info", keyed_archive([
        dictionary([(2, 3), (4, 5)], 6), "NAME", "Groove", "AUTH", "Ann", cls("NSMutableDictionary")]))
    write("archive", "set-array-date", keyed_archive([
        {"NS.objects": [plistlib.UID(2), plistlib.UID(3)], "$class": plistlib.UID(5)}, "a",
        {"NS.objects": [plistlib.UID(2)], "$class": plistlib.UID(6)},
        {"NS.time": 1.5, "$class": plistlib.UID(7)}, cls("NSArray"), cls("NSSet"), cls("NSDate")]))

    payloads = {
        "basc": basc(), "cate-v1": cate(["Dry", "Clean"]), "cate-v2": cate(["Warm"], 2),
        "trns-aiff": aiff_transients([0, 22050]), "trns-caf": caf_transients([0, 44100]),
        "comment": comment(" Take one"),
        "strings": strings_table([("key signature", "F#"), ("key type", "minor"), ("time signature", "6/8"),
                                  ("beat count", "12"), ("descriptors", "Dry,Clean")]),
    }
    for name, data in payloads.items():
        write("payloads", name, data)

    loop_chunks = [iff_chunk("basc", basc()), iff_chunk("cate", cate(["Dry"])),
                   iff_chunk("trns", aiff_transients([0, 100])), iff_chunk("CHST", b"\x01\x02\x03"),
                   iff_chunk("AUTH", b"Ann"), iff_chunk("AUTH", b"Bob"), iff_chunk("NAME", b"Groove"),
                   iff_chunk("COMT", comment(" words"))]
    write("user-data", "loop.aif", aiff(loop_chunks))
    write("user-data", "loop.aifc", aiff(loop_chunks[:2], "AIFC"))
    write("user-data", "loop.wav", wave([iff_chunk("basc", basc(), False)]))
    uuid_items = [caf_chunk("uuid", UUIDS["basc"] + strings_table([("beat count", "4")])),
                  caf_chunk("uuid", UUIDS["trns"] + caf_transients([1, 2])),
                  caf_chunk("uuid", UUIDS["trns"]),
                  caf_chunk("uuid", UUIDS["CHST"] + b"\x07"),
                  caf_chunk("midi", b"MThd"), caf_chunk("midi", b"MThd"),
                  caf_chunk("info", strings_table([("title", "Groove"), ("album", "Kept")]))]
    write("user-data", "loop.caf", caf(uuid_items))
    write("user-data", "recording.caf", caf(uuid_items[:1], data_size=-1))


if __name__ == "__main__":
    main()
