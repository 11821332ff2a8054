#!/usr/bin/python3
"""Writes compiled.json, the manifest of a translated-models folder, from the networks in it.

Run with Debian's interpreter (python3-onnx):
  /usr/bin/python3 tools/training/write_manifest.py [FOLDER]
FOLDER defaults to models/translated-models. Every "<name>.onnx" there (chords, rhythm)
gets an entry under its name: the file, its SHA-256, and its inputs and outputs (name,
shape, element type) as the graph declares them. Run it after any network there changes.
"""
import hashlib
import json
import os
import sys

import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT = os.path.join(HERE, "..", "..", "models", "translated-models")
NETWORKS = ("chords", "rhythm")  # the manifest's entries, in this order
DTYPES = {onnx.TensorProto.FLOAT: "float32"}


def specs(values):
    out = []
    for v in values:
        t = v.type.tensor_type
        dims = [d.dim_value for d in t.shape.dim]
        if any(d <= 0 for d in dims) or t.elem_type not in DTYPES:
            raise SystemExit(f"{v.name}: the manifest needs fixed shapes of float32, got {dims}")
        out.append({"name": v.name, "shape": dims, "dtype": DTYPES[t.elem_type]})
    return out


def main():
    folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT)
    models = {}
    for name in NETWORKS:
        path = os.path.join(folder, name + ".onnx")
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: the manifest names both networks")
        with open(path, "rb") as f:
            data = f.read()
        graph = onnx.load_from_string(data).graph
        weights = {i.name for i in graph.initializer}
        models[name] = {"file": name + ".onnx", "sha256": hashlib.sha256(data).hexdigest(),
                        "inputs": specs(i for i in graph.input if i.name not in weights),
                        "outputs": specs(graph.output)}
    with open(os.path.join(folder, "compiled.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "source": "original-mil", "models": models}, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
