#!/usr/bin/python3
"""Writes the small ONNX graphs the network runner's tests load.

Run with Debian's interpreter (python3-onnx): /usr/bin/python3 make_graphs.py
The outputs are committed; run this again only when a graph here changes.
"""
import os

import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))


def save(model, name):
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name))


def two_inputs():
    # sum = a + b, scaled = a * 3: two named inputs, two outputs, a free last axis.
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 2, "n"])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 2, "n"])
    total = helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 2, "n"])
    scaled = helper.make_tensor_value_info("scaled", TensorProto.FLOAT, [1, 2, "n"])
    three = helper.make_tensor("three", TensorProto.FLOAT, [1], [3.0])
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["sum"]),
         helper.make_node("Mul", ["a", "three"], ["scaled"])],
        "two_inputs", [a, b], [total, scaled], initializer=[three])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "two_inputs.onnx")


def tiny_conv():
    # A 3x3 convolution from 3 to 4 channels over (80, n): a few hundred weights,
    # so one window is a tiny call and a long input a large one.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 80, "n"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 80, "n"])
    weights = helper.make_tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], [((i * 7) % 11 - 5) / 8.0 for i in range(108)])
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
        "tiny_conv", [x], [y], initializer=[weights])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "tiny_conv.onnx")


def wide_window():
    # One 4-channel convolution as wide as its (3, 80, 15) input: 14,400 weights
    # applied once each, a tiny call, though weights x input values is large.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 80, 15])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 1, 1])
    count = 4 * 3 * 80 * 15
    weights = helper.make_tensor("w", TensorProto.FLOAT, [4, 3, 80, 15], [((i * 7) % 11 - 5) / 64.0 for i in range(count)])
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[80, 15])],
        "wide_window", [x], [y], initializer=[weights])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "wide_window.onnx")


if __name__ == "__main__":
    two_inputs()
    tiny_conv()
    wide_window()
