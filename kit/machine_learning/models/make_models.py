#!/usr/bin/python3
"""Writes the tiny compiled models of CWMachineLearning that stand in for the
networks, whose trained weights do not exist here.

Run with Debian's interpreter (python3-onnx): /usr/bin/python3 make_models.py
Each model is a folder "<name>.mlmodelc" holding "model.onnx", with the real
feature names and shapes and hand-set weights, in operators the network runner
reads. The folders are committed; run this again only when a model here changes.
Running it twice gives byte-identical files.

To add a model: write a function that returns its onnx.ModelProto (use graph()
and the helpers) and list it in MODELS with the folder it belongs in.
"""
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- DownbeatTrackerCondMPS ----
# Input "input_melspec" [1, frames, 131]: per frame 128 log-mel bands (27.5 Hz to
# 16 kHz, scaled to 0..1 by the tracker) and 3 hint values, which this model ignores.
# The beat activation follows the peaks of the frame energy over all bands; the
# downbeat activation those of the bands around the accented click of
# `kit_probe click` (ACCENT_HZ; the other clicks sound at CLICK_HZ, far below);
# tempo and beats-per-bar outputs are flat, leaving those choices to the decoders.
MEL_BANDS, MEL_COLUMNS, TEMPO_CLASSES, BPB_CLASSES = 128, 131, 251, 13
MEL_LOW_HZ, MEL_HIGH_HZ = 27.5, 16000.0
CLICK_HZ, ACCENT_HZ = 1000.0, 3000.0
# A frame's level against its neighbours two frames away: largest on the loudest
# frame of a short sound, zero on a steady one.
PEAK_KERNEL = [-0.5, 0.0, 1.0, 0.0, -0.5]
PEAK_GAIN, PEAK_BIAS = 32.0, -4.0  # logit = gain × peak + bias
# Peaks sum their bands over these: a click lights only a few bands.
BEAT_BAND_DIVISOR, ACCENT_BAND_DIVISOR = 16, 8


def mel(hz):
    """The mel scale of the tracker's filter bank: linear to 1 kHz, logarithmic above."""
    return hz * 3.0 / 200.0 if hz < 1000.0 else 15.0 + math.log(hz / 1000.0) * 27.0 / math.log(6.4)


def hz(m):
    return m * 200.0 / 3.0 if m < 15.0 else 1000.0 * math.exp((m - 15.0) * math.log(6.4) / 27.0)


def mel_centres():
    """Centre frequency of each of the 128 bands (the inner points of 130 mel-spaced edges)."""
    low, high = mel(MEL_LOW_HZ), mel(MEL_HIGH_HZ)
    edges = [hz(low + (high - low) * i / (MEL_BANDS + 1)) for i in range(MEL_BANDS + 2)]
    return np.array(edges[1:-1])


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def info(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def graph(name, nodes, inits, inputs, outputs):
    g = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], producer_name="make_models")
    onnx.checker.check_model(model)
    return model


def downbeat_tracker():
    nodes, inits = [], []
    centres = mel_centres()
    accent = (centres > ACCENT_HZ / 1.2) & (centres < ACCENT_HZ * 1.2)

    inits.append(const("image_shape", np.array([1, 1, -1, MEL_COLUMNS], np.int64)))
    nodes.append(helper.make_node("Reshape", ["input_melspec", "image_shape"], ["image"]))
    # Two level peaks per frame: channel 0 over all bands, channel 1 over the accent bands.
    weight = np.zeros((2, 1, len(PEAK_KERNEL), MEL_COLUMNS), np.float32)
    for k, w in enumerate(PEAK_KERNEL):
        weight[0, 0, k, :MEL_BANDS] = w / BEAT_BAND_DIVISOR
        weight[1, 0, k, :MEL_BANDS][accent] = w / ACCENT_BAND_DIVISOR
    half = len(PEAK_KERNEL) // 2
    inits += [const("peak_w", weight), const("peak_b", np.zeros(2, np.float32))]
    nodes.append(helper.make_node("Conv", ["image", "peak_w", "peak_b"], ["peak"], kernel_shape=[len(PEAK_KERNEL), MEL_COLUMNS],
                                  pads=[half, 0, half, 0]))
    nodes.append(helper.make_node("Relu", ["peak"], ["rise"]))  # [1, 2, frames, 1]

    inits.append(const("column_shape", np.array([1, -1, 1], np.int64)))
    heads = {  # (weight of the peak over all bands, of the accent bands) before the gain
        "output_beats": (1.0, 0.5),
        "output_downbeats": (0.0, 1.0),
        "output_beats_no_downbeats": (1.0, -2.0),
    }
    for name, (a, b) in heads.items():
        w = np.array([a, b], np.float32).reshape(1, 2, 1, 1) * PEAK_GAIN
        inits += [const(name + "_w", w), const(name + "_b", np.array([PEAK_BIAS], np.float32))]
        nodes.append(helper.make_node("Conv", ["rise", name + "_w", name + "_b"], [name + "_logit"], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Sigmoid", [name + "_logit"], [name + "_p"]))
        nodes.append(helper.make_node("Reshape", [name + "_p", "column_shape"], [name]))

    # Flat class outputs: zero weights, so every class of every frame is equally likely.
    for name, classes in (("output_tempo", TEMPO_CLASSES), ("output_bpb", BPB_CLASSES)):
        inits += [const(name + "_w", np.zeros((classes, 2, 1, 1), np.float32)),
                  const(name + "_b", np.zeros(classes, np.float32))]
        nodes.append(helper.make_node("Conv", ["rise", name + "_w", name + "_b"], [name + "_logit"], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Softmax", [name + "_logit"], [name + "_p"], axis=1))
        nodes.append(helper.make_node("Transpose", [name + "_p"], [name + "_t"], perm=[0, 2, 1, 3]))
        inits.append(const(name + "_shape", np.array([1, -1, classes], np.int64)))
        nodes.append(helper.make_node("Reshape", [name + "_t", name + "_shape"], [name]))

    inputs = [info("input_melspec", [1, "frames", MEL_COLUMNS])]
    outputs = [info("output_beats", [1, "frames", 1]), info("output_downbeats", [1, "frames", 1]),
               info("output_beats_no_downbeats", [1, "frames", 1]), info("output_tempo", [1, "frames", TEMPO_CLASSES]),
               info("output_bpb", [1, "frames", BPB_CLASSES])]
    return graph("DownbeatTrackerCondMPS", nodes, inits, inputs, outputs)


# ---- OnsetDetectionCNN ----
# Input "input1" [3, 80, 15]: three 80-band mel spectra compressed to log10(1 + x)
# (transform lengths 512, 1024 and 2048 samples), 15 frames of 10 ms centred on
# frame 7, the frame to rate. Output "output1" [1, 1]: its onset activation.
# The model sums the compressed bands' rise of the shortest spectrum (the
# sharpest in time) from two frames before to the centre frame, and maps
# log(1 + rise) through a sigmoid: near 0 on silence and steady sound, near 1
# where a click starts. The rise is taken on the compressed scale, so that it
# is relative: tones sharing a band beat, and on a linear scale a loud held
# chord rises and falls as much as a click starts.
ONSET_CHANNELS, ONSET_BANDS, ONSET_FRAMES = 3, 80, 15
ONSET_CENTRE, ONSET_BEFORE = 7, 5
ONSET_GAIN, ONSET_BIAS = 3.0, -4.0
ONSET_STRIP_FRAMES = 270  # the strip graph OnsetDetectionCNNStrip: 256 windows per call


def onset_detection(frames=None):
    """The window graph, or with `frames` the strip graph: input1 [1, 3, 80, frames] rated at
    frames 7 .. frames - 8 at once, output1 [1, frames - 14] (the same arithmetic per window)."""
    strip = frames is not None
    frames = frames or ONSET_FRAMES
    windows = frames - ONSET_FRAMES + 1
    nodes, inits = [], []
    image = "input1"
    if not strip:
        inits.append(const("image_shape", np.array([1, ONSET_CHANNELS, ONSET_BANDS, ONSET_FRAMES], np.int64)))
        nodes.append(helper.make_node("Reshape", ["input1", "image_shape"], ["image"]))
        image = "image"
    # The rise of each band of the first spectrum; the others are weighed 0.
    weight = np.zeros((1, ONSET_CHANNELS, 1, ONSET_FRAMES), np.float32)
    weight[0, 0, 0, ONSET_CENTRE] = 1.0
    weight[0, 0, 0, ONSET_BEFORE] = -1.0
    inits += [const("rise_w", weight), const("rise_b", np.zeros(1, np.float32))]
    nodes.append(helper.make_node("Conv", [image, "rise_w", "rise_b"], ["rise"], kernel_shape=[1, ONSET_FRAMES]))
    nodes.append(helper.make_node("Relu", ["rise"], ["band_rise"]))  # [1, 1, 80, windows]
    inits += [const("sum_w", np.ones((1, 1, ONSET_BANDS, 1), np.float32)), const("sum_b", np.ones(1, np.float32))]
    nodes.append(helper.make_node("Conv", ["band_rise", "sum_w", "sum_b"], ["total_plus_one"], kernel_shape=[ONSET_BANDS, 1]))
    nodes.append(helper.make_node("Log", ["total_plus_one"], ["log_total"]))
    inits += [const("head_w", np.full((1, 1, 1, 1), ONSET_GAIN, np.float32)),
              const("head_b", np.array([ONSET_BIAS], np.float32))]
    nodes.append(helper.make_node("Conv", ["log_total", "head_w", "head_b"], ["logit"], kernel_shape=[1, 1]))
    nodes.append(helper.make_node("Sigmoid", ["logit"], ["p"]))
    inits.append(const("output_shape", np.array([1, windows], np.int64)))
    nodes.append(helper.make_node("Reshape", ["p", "output_shape"], ["output1"]))
    shape = [1, ONSET_CHANNELS, ONSET_BANDS, frames] if strip else [ONSET_CHANNELS, ONSET_BANDS, ONSET_FRAMES]
    inputs = [info("input1", shape)]
    outputs = [info("output1", [1, windows])]
    return graph("OnsetDetectionCNNStrip" if strip else "OnsetDetectionCNN", nodes, inits, inputs, outputs)


def onset_detection_strip():
    return onset_detection(ONSET_STRIP_FRAMES)


# ---- ChordModel (shipped as TBChordClassifier in the model bundle) ----
# Inputs "input" [1, 1323000] (60 s at 22050 Hz), "beats" [1, 2, 2584] and
# "segmentation" [1, 2584]. Outputs: "mask" [1, 1], the number of segments of the
# window (marked boundaries less the closing one); "key" [1, 2584, 35] and
# "chord_type" [1, 2584, 409], the same row at every position: key class
# CHORD_KEY_CLASS and chord class CHORD_CLASS score highest, so the decoded key and
# chords are known. Audio and beats pass through zero weights (every input is used).
CHORD_FRAMES, CHORD_SAMPLES, CHORD_HOP = 2584, 1323000, 512
KEY_CLASSES, CHORD_CLASSES = 35, 409
CHORD_KEY_CLASS, CHORD_CLASS = 1, 1  # "C" and C major


def chord_model():
    nodes, inits = [], []
    inits.append(const("seg_shape", np.array([1, 1, 1, CHORD_FRAMES], np.int64)))
    nodes.append(helper.make_node("Reshape", ["segmentation", "seg_shape"], ["seg4"]))
    inits.append(const("beats_shape", np.array([1, 2, 1, CHORD_FRAMES], np.int64)))
    nodes.append(helper.make_node("Reshape", ["beats", "beats_shape"], ["beats4"]))
    inits.append(const("audio_shape", np.array([1, 1, 1, CHORD_SAMPLES], np.int64)))
    nodes.append(helper.make_node("Reshape", ["input", "audio_shape"], ["audio4"]))
    # mask: the sum of the boundary marks less one
    inits += [const("count_w", np.ones((1, 1, 1, CHORD_FRAMES), np.float32)),
              const("count_b", np.array([-1.0], np.float32)),
              const("mask_shape", np.array([1, 1], np.int64))]
    nodes.append(helper.make_node("Conv", ["seg4", "count_w", "count_b"], ["count"], kernel_shape=[1, CHORD_FRAMES]))
    nodes.append(helper.make_node("Reshape", ["count", "mask_shape"], ["mask"]))
    # the audio as one value per hop (the last hop padded), beside the marks
    inits.append(const("hop_w", np.zeros((1, 1, 1, CHORD_HOP), np.float32)))
    nodes.append(helper.make_node("Conv", ["audio4", "hop_w"], ["audio_hops"],
                                  kernel_shape=[1, CHORD_HOP], strides=[1, CHORD_HOP], pads=[0, 0, 0, CHORD_HOP]))
    nodes.append(helper.make_node("Concat", ["seg4", "beats4", "audio_hops"], ["features"], axis=1))
    for name, classes, best in (("key", KEY_CLASSES, CHORD_KEY_CLASS), ("chord_type", CHORD_CLASSES, CHORD_CLASS)):
        bias = np.zeros(classes, np.float32)
        bias[best] = 1.0
        inits += [const(name + "_w", np.zeros((classes, 4, 1, 1), np.float32)), const(name + "_b", bias),
                  const(name + "_shape", np.array([1, classes, CHORD_FRAMES], np.int64))]
        nodes.append(helper.make_node("Conv", ["features", name + "_w", name + "_b"], [name + "_scores"],
                                      kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Reshape", [name + "_scores", name + "_shape"], [name + "_rows"]))
        nodes.append(helper.make_node("Transpose", [name + "_rows"], [name], perm=[0, 2, 1]))
    inputs = [info("input", [1, CHORD_SAMPLES]), info("beats", [1, 2, CHORD_FRAMES]),
              info("segmentation", [1, CHORD_FRAMES])]
    outputs = [info("mask", [1, 1]), info("key", [1, CHORD_FRAMES, KEY_CLASSES]),
               info("chord_type", [1, CHORD_FRAMES, CHORD_CLASSES])]
    return graph("ChordModel", nodes, inits, inputs, outputs)


# (folder relative to this file, model name, builder)
MODELS = [
    (".", "DownbeatTrackerCondMPS", downbeat_tracker),
    (".", "OnsetDetectionCNN", onset_detection),
    (".", "OnsetDetectionCNNStrip", onset_detection_strip),
    ("../../testkit/models/TBModelRuntimeResources.bundle/Contents/Resources", "TBChordClassifier", chord_model),
]


def main():
    for folder, name, build in MODELS:
        target = os.path.join(HERE, folder, name + ".mlmodelc")
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, "model.onnx"), "wb") as f:
            f.write(build().SerializeToString())


if __name__ == "__main__":
    main()
