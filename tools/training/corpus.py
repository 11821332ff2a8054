"""Reading the labelled corpus that tools/corpus writes, for the training scripts.

Layout: <root>/<split>/<song>/{mix.flac, stems/<stem>.flac, labels.json}; a split is
complete once its index.json exists. The root is $TB_CORPUS_DIR, else
~/.cache/tabulette/corpus.
"""
import json
import os
from math import gcd

import numpy as np
import soundfile
from scipy.signal import resample_poly

STEMS = ("vocals", "drums", "bass", "other")
RATE = 44100


def root(path=None):
    return path or os.environ.get("TB_CORPUS_DIR") or os.path.expanduser("~/.cache/tabulette/corpus")


def songs(split, corpus=None):
    """Folders of the songs of a finished split, in index order."""
    folder = os.path.join(root(corpus), split)
    index = os.path.join(folder, "index.json")
    if not os.path.exists(index):
        raise FileNotFoundError(f"{index} is missing: the {split} split is not finished")
    with open(index) as f:
        entries = json.load(f)
    if isinstance(entries, dict):
        entries = entries["songs"]
    return [os.path.join(folder, e["id"] if isinstance(e, dict) else e) for e in entries]


def labels(song):
    with open(os.path.join(song, "labels.json")) as f:
        return json.load(f)


def audio(path, rate=RATE, mono=False):
    """float32 samples of a corpus file as (channels, frames), resampled to `rate`."""
    data, native = soundfile.read(path, dtype="float32", always_2d=True)
    data = data.T
    if mono:
        data = data.mean(axis=0, keepdims=True)
    if native != rate:
        g = gcd(native, rate)
        data = resample_poly(data, rate // g, native // g, axis=1).astype(np.float32)
    return data


def mix(song, rate=RATE, mono=False):
    return audio(os.path.join(song, "mix.flac"), rate, mono)


def stem(song, name, rate=RATE, mono=False):
    return audio(os.path.join(song, "stems", name + ".flac"), rate, mono)
