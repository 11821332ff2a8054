#!/usr/bin/python3
"""Writes a tiny stem separator model folder for the tests: htdemucs.onnx and htdemucs.yaml.

The graph maps one segment of the normalised mix, shape (1, channels, frames),
to four sources, shape (1, 4, channels, frames): each source is the mix times
a fixed gain, and the gains add up to 1, so the sources add up to the mix.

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


if __name__ == "__main__":
    graph()
    description()
