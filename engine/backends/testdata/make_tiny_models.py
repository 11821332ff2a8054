#!/usr/bin/python3
"""Writes the tiny translated-models folder the backends' tests and demos run.

Run with Debian's interpreter (python3-onnx): /usr/bin/python3 make_tiny_models.py
It writes translated-models/chords.onnx, rhythm.onnx, compiled.json (their digests
and contracts) and chord-decoder.json, and clicks.wav, a song for the demos. The outputs are committed; run this again only
when a graph or the decoder table here changes.

The graphs are toys with the real tensor names and shapes, in operators the network
runner reads. The rhythm graph reacts to onsets: a rise of the mel frames over all
bands raises the beat activation, a rise in the low bands the downbeat activation;
tempo (120 BPM) and beats per bar (4) are fixed classes. The chord graph passes the
segmentation on as its mask and gives the segments a few chord classes in turn.
"""
import hashlib
import json
import os
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "translated-models")

RHYTHM_FRAMES, MEL_COLUMNS, MEL_BANDS, LOW_BANDS = 4096, 131, 128, 16
TEMPO_CLASSES, TEMPO_BPM, BPB_CLASSES, BPB = 300, 120, 13, 4
WINDOW_SAMPLES, CHORD_FRAMES = 1323000, 2584
# Chord classes: 0 no chord, then C, F, G, Am, Dm, Em; each run of 8 segments takes
# the next of the first four.
CHORD_CLASSES, KEY_CLASSES = 7, 24


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def spec(name, dims):
    return {"name": name, "shape": dims, "dtype": "float32"}


def rhythm_graph():
    nodes, inits = [], []

    def conv(src, dst, weight, bias):
        inits.append(const(dst + "_w", weight.astype(np.float32)))
        inits.append(const(dst + "_b", bias.astype(np.float32)))
        pads = [weight.shape[2] // 2, 0, weight.shape[2] // 2, 0]
        nodes.append(helper.make_node("Conv", [src, dst + "_w", dst + "_b"], [dst], pads=pads,
                                      kernel_shape=list(weight.shape[2:])))

    inits.append(const("image_shape", np.array([1, 1, RHYTHM_FRAMES, MEL_COLUMNS], np.int64)))
    nodes.append(helper.make_node("Reshape", ["input_melspec", "image_shape"], ["image"]))
    # Rise from the previous frame, over all bands and over the low bands.
    flux = np.zeros((2, 1, 3, MEL_COLUMNS))
    flux[0, 0, 0, :MEL_BANDS], flux[0, 0, 1, :MEL_BANDS] = -1, 1
    flux[1, 0, 0, :LOW_BANDS], flux[1, 0, 1, :LOW_BANDS] = -1, 1
    conv("image", "flux", flux, np.zeros(2))
    nodes.append(helper.make_node("Relu", ["flux"], ["rise"]))

    inits.append(const("head_shape", np.array([1, RHYTHM_FRAMES, 1], np.int64)))
    heads = {  # (weight of the rise over all bands, of the low bands, bias) before a sigmoid
        "output_beats": (1.5, 0.0, -3.0),
        "output_downbeats": (0.0, 4.0, -4.0),
        "output_beats_no_downbeats": (1.5, -4.0, -3.0),
    }
    for name, (a, b, c) in heads.items():
        conv("rise", name + "_logit", np.array([a, b]).reshape(1, 2, 1, 1), np.array([c]))
        nodes.append(helper.make_node("Sigmoid", [name + "_logit"], [name + "_p"]))
        nodes.append(helper.make_node("Reshape", [name + "_p", "head_shape"], [name]))

    for name, classes, chosen in (("output_tempo", TEMPO_CLASSES, TEMPO_BPM), ("output_bpb", BPB_CLASSES, BPB)):
        bias = np.full(classes, -6.0)
        bias[chosen] = 0.0
        conv("rise", name + "_logit", np.zeros((classes, 2, 1, 1)), bias)
        nodes.append(helper.make_node("Softmax", [name + "_logit"], [name + "_p"], axis=1))
        nodes.append(helper.make_node("Transpose", [name + "_p"], [name + "_t"], perm=[0, 2, 1, 3]))
        inits.append(const(name + "_shape", np.array([1, RHYTHM_FRAMES, classes], np.int64)))
        nodes.append(helper.make_node("Reshape", [name + "_t", name + "_shape"], [name]))

    outputs = [("output_beats", 1), ("output_beats_no_downbeats", 1), ("output_downbeats", 1),
               ("output_tempo", TEMPO_CLASSES), ("output_bpb", BPB_CLASSES)]
    inputs = [spec("input_melspec", [1, RHYTHM_FRAMES, MEL_COLUMNS])]
    outs = [spec(name, [1, RHYTHM_FRAMES, width]) for name, width in outputs]
    return graph(nodes, inits, "rhythm", inputs, outs), inputs, outs


def chord_graph():
    nodes, inits = [], []
    inputs = [spec("input", [1, WINDOW_SAMPLES]), spec("beats", [1, 2, CHORD_FRAMES]),
              spec("segmentation", [1, CHORD_FRAMES])]
    # The runner needs every input consumed: the beat rows and the first samples feed
    # the key scores, equally for every key, so they change no choice.
    nodes.append(helper.make_node("Relu", ["segmentation"], ["mask"]))
    inits.append(const("column_shape", np.array([CHORD_FRAMES, 1], np.int64)))
    nodes.append(helper.make_node("Reshape", ["segmentation", "column_shape"], ["segment_column"]))
    inits.append(const("beat_rows_shape", np.array([2, CHORD_FRAMES], np.int64)))
    nodes.append(helper.make_node("Reshape", ["beats", "beat_rows_shape"], ["beat_rows"]))
    nodes.append(helper.make_node("Transpose", ["beat_rows"], ["beat_columns"], perm=[1, 0]))
    inits.append(const("head_start", np.array([0, 0], np.int64)))
    inits.append(const("head_end", np.array([1, CHORD_FRAMES], np.int64)))
    nodes.append(helper.make_node("Slice", ["input", "head_start", "head_end"], ["head"]))
    nodes.append(helper.make_node("Reshape", ["head", "column_shape"], ["head_column"]))

    segment = np.arange(CHORD_FRAMES)
    chords = np.full((CHORD_FRAMES, CHORD_CLASSES), -3.0)
    chords[:, 0] = -6.0
    chords[segment, 1 + (segment // 8) % 4] = 0.0
    keys = np.full((CHORD_FRAMES, KEY_CLASSES), -3.0)
    keys[:, 0] = 0.0

    def lift(src, dst, rows, width):
        inits.append(const(dst + "_w", np.full((rows, width), 0.01, np.float32)))
        nodes.append(helper.make_node("MatMul", [src, dst + "_w"], [dst]))

    def finish(src, name, table):
        inits.append(const(name + "_base", table.astype(np.float32)))
        nodes.append(helper.make_node("Add", [src, name + "_base"], [name + "_rows"]))
        inits.append(const(name + "_shape", np.array([1, CHORD_FRAMES, table.shape[1]], np.int64)))
        nodes.append(helper.make_node("Reshape", [name + "_rows", name + "_shape"], [name]))

    lift("segment_column", "chord_lift", 1, CHORD_CLASSES)
    finish("chord_lift", "chord_type", chords)
    lift("beat_columns", "key_beats", 2, KEY_CLASSES)
    lift("head_column", "key_head", 1, KEY_CLASSES)
    nodes.append(helper.make_node("Add", ["key_beats", "key_head"], ["key_lift"]))
    finish("key_lift", "key", keys)

    outs = [spec("mask", [1, CHORD_FRAMES]), spec("chord_type", [1, CHORD_FRAMES, CHORD_CLASSES]),
            spec("key", [1, CHORD_FRAMES, KEY_CLASSES])]
    return graph(nodes, inits, "chords", inputs, outs), inputs, outs


def graph(nodes, inits, name, inputs, outputs):
    def info(s):
        return helper.make_tensor_value_info(s["name"], TensorProto.FLOAT, s["shape"])
    g = helper.make_graph(nodes, name, [info(s) for s in inputs], [info(s) for s in outputs], initializer=inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], producer_name="make_tiny_models")
    onnx.checker.check_model(model)
    return model


def chord_decoder():
    names = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
    sharps = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
    transitions = [[0.0 if a == b else -1.0 for b in range(CHORD_CLASSES)] for a in range(CHORD_CLASSES)]
    return {
        "chordTransitions": transitions,
        "transitionWeight": 1.0,
        "chordLookupTable": {"1": "0::0:", "2": "5::5:", "3": "7::7:", "4": "9:m:9:", "5": "2:m:2:",
                             "6": "4:m:4:"},
        "scaleLookupTable": {"Flat": {str(i): n for i, n in enumerate(names)},
                             "Sharp": {str(i): n for i, n in enumerate(sharps)}},
        "keyToScaleLookupTable": {"C": "Sharp", "G": "Sharp", "D": "Sharp", "F": "Flat"},
        "keyLookupTable": {str(i): (names[i % 12] + ("m" if i >= 12 else "")) for i in range(KEY_CLASSES)},
        "modelHopLengthInSamples": 1102500,
        "outputOverlapInFrames": 430,
    }


def clicks():
    """Three seconds at 22050 Hz: a click every half second, every fourth one with a low thump."""
    rate = 22050
    song = np.zeros(3 * rate)
    t = np.arange(int(0.05 * rate)) / rate
    for k, start in enumerate(range(0, len(song), rate // 2)):
        hit = 0.5 * np.exp(-t * 60) * np.sin(2 * np.pi * 2000 * t)
        if k % 4 == 0:
            hit += 0.4 * np.exp(-t * 30) * np.sin(2 * np.pi * 60 * t)
        end = min(len(song), start + len(t))
        song[start:end] += hit[: end - start]
    with wave.open(os.path.join(HERE, "clicks.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(song, -1, 1) * 32767).astype("<i2").tobytes())


def main():
    os.makedirs(OUT, exist_ok=True)
    contracts = {}
    for key, build in (("chords", chord_graph), ("rhythm", rhythm_graph)):
        model, inputs, outputs = build()
        data = model.SerializeToString()
        with open(os.path.join(OUT, key + ".onnx"), "wb") as f:
            f.write(data)
        contracts[key] = {"file": key + ".onnx", "sha256": hashlib.sha256(data).hexdigest(),
                          "inputs": inputs, "outputs": outputs}
    manifest = {"version": 1, "source": "original-mil", "models": contracts}
    with open(os.path.join(OUT, "compiled.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    with open(os.path.join(OUT, "chord-decoder.json"), "w", encoding="utf-8") as f:
        json.dump(chord_decoder(), f, indent=1)
        f.write("\n")
    clicks()


if __name__ == "__main__":
    main()
