#!/usr/bin/python3
"""Writes the resampling fixtures: float WAV inputs and the reference outputs
of the polyphase resampler on them. Run once; the results are committed and
the tests read them without Python.

    /usr/bin/python3 make_resample_golden.py   (Debian python3-scipy)
"""
import os

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))


def signal(frames, channels, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    cols = [0.9 * rng.uniform(-1.0, 1.0, frames),
            0.7 * np.sin(2 * np.pi * (300.0 + 9000.0 * t) * t),
            0.5 * np.sign(np.sin(2 * np.pi * 1234.5 * t))]
    return np.stack(cols[:channels], axis=1).astype(np.float32)


def case(name, frames, channels, rate, new_rate, seed):
    x = signal(frames, channels, rate, seed)
    g = np.gcd(rate, new_rate)
    y = resample_poly(x, new_rate // g, rate // g, axis=0).astype(np.float32)
    wavfile.write(os.path.join(HERE, f"{name}_in.wav"), rate, x)
    wavfile.write(os.path.join(HERE, f"{name}_out.wav"), new_rate, y)
    print(name, x.shape, "->", y.shape)


case("stereo_48000_to_44100", 1999, 2, 48000, 44100, 1)
case("mono_44100_to_22050", 1501, 1, 44100, 22050, 2)
case("short_48000_to_44100", 5, 2, 48000, 44100, 3)
case("three_22050_to_48000", 301, 3, 22050, 48000, 4)
