#!/usr/bin/python3
"""Writes two tiny stem separator model folders for the tests.

htdemucs.onnx and htdemucs.yaml: a waveform graph that maps one segment of the
normalised mix, shape (1, channels, frames), to four sources, shape
(1, 4, channels, frames): each source is the mix times a fixed gain, and the
gains add up to 1, so the sources add up to the mix.

mask/: a spectrogram-mask model (n_fft 512, hop 128, 32 bands of 8 bins) whose
graph reads the band magnitudes and answers fixed masks: the lowest band
(below 689 Hz) is all bass, every other band all other. Its graph uses the
operators of the trained separator (Conv, Reshape, Softmax).

Run with Debian's interpreter (python3-onnx): /usr/bin/python3 make_separator.py
The outputs are committed; run this again only when the model here changes.
"""
import os

import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = ["drums", "bass", "other", "vocals"]
GAINS = [0.1, 0.2, 0.3, 0.4]
SAMPLERATE = 44100
CHANNELS = 2


def graph():
    mix = helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, CHANNELS, "frames"])
    out = helper.make_tensor_value_info("sources", TensorProto.FLOAT, [1, len(SOURCES), CHANNELS, "frames"])
    nodes = [helper.make_node("Unsqueeze", ["mix", "axis1"], ["mix4"])]
    inits = [helper.make_tensor("axis1", TensorProto.INT64, [1], [1])]
    for name, gain in zip(SOURCES, GAINS):
        inits.append(helper.make_tensor("gain_" + name, TensorProto.FLOAT, [1], [gain]))
        nodes.append(helper.make_node("Mul", ["mix4", "gain_" + name], [name]))
    nodes.append(helper.make_node("Concat", SOURCES, ["sources"], axis=1))
    g = helper.make_graph(nodes, "gain_separator", [mix], [out], initializer=inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, "htdemucs.onnx"))


def description():
    with open(os.path.join(HERE, "htdemucs.yaml"), "w") as f:
        f.write("# Test separator: each source is the mix times a fixed gain "
                + ", ".join("%s %g" % p for p in zip(SOURCES, GAINS)) + ".\n")
        f.write("graph: htdemucs.onnx\n")
        f.write("samplerate: %d\n" % SAMPLERATE)
        f.write("audio_channels: %d\n" % CHANNELS)
        f.write("sources: [%s]\n" % ", ".join(SOURCES))


MASK_FFT = 512
MASK_HOP = 128
MASK_BAND_WIDTH = 8
MASK_BANDS = MASK_FFT // 2 // MASK_BAND_WIDTH


def mask_fixture():
    import numpy as np
    folder = os.path.join(HERE, "mask")
    os.makedirs(folder, exist_ok=True)
    outputs = len(SOURCES) * CHANNELS * MASK_BANDS
    logits = np.zeros((len(SOURCES), CHANNELS, MASK_BANDS), np.float32)
    logits[SOURCES.index("bass"), :, 0] = 30.0
    logits[SOURCES.index("other"), :, 1:] = 30.0
    inits = [
        helper.make_tensor("w", TensorProto.FLOAT, [outputs, CHANNELS, MASK_BANDS, 1],
                           np.zeros(outputs * CHANNELS * MASK_BANDS, np.float32)),
        helper.make_tensor("b", TensorProto.FLOAT, [outputs], logits.reshape(-1)),
        helper.make_tensor("shape", TensorProto.INT64, [4], [1, len(SOURCES), CHANNELS * MASK_BANDS, -1]),
    ]
    nodes = [
        helper.make_node("Conv", ["magnitude", "w", "b"], ["logits"], kernel_shape=[MASK_BANDS, 1]),
        helper.make_node("Reshape", ["logits", "shape"], ["grouped"]),
        helper.make_node("Softmax", ["grouped"], ["masks"], axis=1),
    ]
    g = helper.make_graph(
        nodes, "band_mask_separator",
        [helper.make_tensor_value_info("magnitude", TensorProto.FLOAT, [1, CHANNELS, MASK_BANDS, "frames"])],
        [helper.make_tensor_value_info("masks", TensorProto.FLOAT, [1, len(SOURCES), CHANNELS * MASK_BANDS, "frames"])],
        initializer=inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "mask.onnx"))
    with open(os.path.join(folder, "htdemucs.yaml"), "w") as f:
        f.write("# Test mask separator: below 689 Hz all bass, above all other.\n")
        f.write("graph: mask.onnx\n")
        f.write("samplerate: %d\n" % SAMPLERATE)
        f.write("audio_channels: %d\n" % CHANNELS)
        f.write("sources: [%s]\n" % ", ".join(SOURCES))
        f.write("spectrogram:\n")
        f.write("  n_fft: %d\n  hop_length: %d\n  frame_multiple: 8\n" % (MASK_FFT, MASK_HOP))
        f.write("  bands: [[0, %d]]\n" % MASK_BAND_WIDTH)


if __name__ == "__main__":
    graph()
    description()
    mask_fixture()
