#!/usr/bin/python3
"""Writes the pitch-shift fixtures: a short float WAV and its shifts by a few
semitones, computed here in double precision by an independent NumPy version
of the same method (2048-point STFT with hop 512, phase vocoder, Hann-windowed
sinc resampling). Run once; the results are committed and the tests read them
without Python.

    /usr/bin/python3 make_pitch_reference.py   (Debian python3-numpy, python3-scipy)
"""
import math
import os

import numpy as np
from scipy.io import wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
N, HOP = 2048, 512
WINDOW = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)


def stft(x):
    padded = np.pad(x, (N // 2, N // 2), mode="reflect")
    frames = 1 + len(x) // HOP
    return np.stack([np.fft.rfft(padded[f * HOP:f * HOP + N] * WINDOW) for f in range(frames)], axis=1)


def istft(spectrum, length):
    frames = spectrum.shape[1]
    total = N + HOP * (frames - 1)
    y, env = np.zeros(total), np.zeros(total)
    for f in range(frames):
        y[f * HOP:f * HOP + N] += np.fft.irfft(spectrum[:, f], N) * WINDOW
        env[f * HOP:f * HOP + N] += WINDOW ** 2
    y = y[N // 2:N // 2 + length] / env[N // 2:N // 2 + length]
    return np.pad(y, (0, length - len(y)))


def phase_vocoder(spectrum, rate):
    frames = spectrum.shape[1]
    advance = np.linspace(0, math.pi * HOP, spectrum.shape[0])[:, None]
    steps = (np.arange(math.ceil(frames / rate)) * rate).astype(np.float32).astype(np.float64)
    alphas = steps % 1.0
    phase0 = np.angle(spectrum[:, :1])
    spectrum = np.pad(spectrum, [(0, 0), (0, 2)])
    s0, s1 = spectrum[:, steps.astype(int)], spectrum[:, (steps + 1).astype(int)]
    phase = np.angle(s1) - np.angle(s0) - advance
    phase = phase - 2 * np.pi * np.round(phase / (2 * np.pi)) + advance
    acc = np.cumsum(np.concatenate([phase0, phase[:, :-1]], axis=1), axis=1)
    # Accumulated phases are kept in single precision by the method.
    acc = acc.astype(np.float32).astype(np.float64)
    return (alphas * np.abs(s1) + (1 - alphas) * np.abs(s0)) * np.exp(1j * acc)


def resample(x, orig, new):
    g = math.gcd(orig, new)
    orig, new = orig // g, new // g
    base = min(orig, new) * 0.99
    width = math.ceil(6 * orig / base)
    t = (np.arange(0, -new, -1)[:, None] / new + np.arange(-width, width + orig)[None, :] / orig) * base
    t = np.clip(t, -6, 6)
    window = np.cos(t * np.pi / 6 / 2) ** 2
    t = t * np.pi
    kernel = np.where(t == 0, 1.0, np.sin(t) / np.where(t == 0, 1.0, t)) * window * (base / orig)
    padded = np.pad(x, (width, width + orig))
    count = (len(padded) - kernel.shape[1]) // orig + 1
    out = np.stack([kernel @ padded[j * orig:j * orig + kernel.shape[1]] for j in range(count)]).reshape(-1)
    return out[:math.ceil(new * len(x) / orig)]


def pitch_shift(x, sr, semitones):
    rate = 2.0 ** (-semitones / 12)
    spectrum = stft(x)
    if rate != 1.0:
        spectrum = phase_vocoder(spectrum, rate)
    y = istft(spectrum, int(round(len(x) / rate)))
    if int(sr / rate) != sr:
        y = resample(y, int(sr / rate), sr)
    y = y[:len(x)]
    return np.pad(y, (0, len(x) - len(y)))


sr, frames = 8000, 6000
rng = np.random.default_rng(5)
t = np.arange(frames) / sr
x = (0.3 * np.sin(2 * np.pi * 437.0 * t) + 0.2 * np.sin(2 * np.pi * 1210.0 * t + 1.0)
     + 0.05 * rng.standard_normal(frames)).astype(np.float32)
wavfile.write(os.path.join(HERE, "pitch_in.wav"), sr, x)
for semitones in (2, -3, 12):
    y = pitch_shift(x.astype(np.float64), sr, semitones).astype(np.float32)
    wavfile.write(os.path.join(HERE, f"pitch_{semitones:+d}_out.wav"), sr, y)
    print(semitones, y.shape)
