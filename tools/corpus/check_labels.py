#!/usr/bin/python3
"""Holds a song's labels against its audio: onsets found in the stems against the labelled beats
and onsets, and the chroma of each chord span against the labelled chord.

  tools/corpus/check_labels.py DIR [DIR ...]     (song folders, or split folders)

Prints per song, for each stem, how many onsets found in its audio lie within 50 ms of a labelled
one and their distance (median and 95th percentile, ms); how many chord spans have their labelled
pitch classes dominating the chroma of the "other" stem; how many start on the labelled bass note.
The label test uses the same measures.
"""
import json
import os
import sys

import numpy as np

import render
import vocabulary

RATE = render.RATE


def detect_onsets(x, window_ms=10.0, rise=2.5, floor_db=-40.0):
    """Onset times (s) in stereo audio, blind to any label: where the envelope (the loudest sample
    of the last `window_ms`, long enough to ride over a low note's periods) grows `rise` times
    within 10 ms, placed at the first sample that doubles the level before the rise."""
    a = np.abs(x).max(axis=1) if x.ndim == 2 else np.abs(x)
    hop = RATE // 1000
    m = len(a) // hop
    if m == 0:
        return []
    frames = a[:m * hop].reshape(m, hop).max(axis=1)
    w = max(1, int(window_ms))
    env = np.lib.stride_tricks.sliding_window_view(np.concatenate([np.zeros(w - 1), frames]), w).max(axis=1)
    floor = env.max() * 10 ** (floor_db / 20.0)
    if floor <= 0:
        return []
    lag = 10
    prev = np.maximum(np.concatenate([np.full(lag, env[0]), env[:-lag]]), floor * 0.1)
    hit = (env >= rise * prev) & (env >= floor)
    onsets = []
    k = 0
    while k < m:
        if hit[k]:
            lo = max(0, (k - lag) * hop)
            j = np.nonzero(a[lo:(k + 1) * hop] >= 2.0 * prev[k])[0]
            t = (lo + (j[0] if len(j) else 0)) / RATE
            if not onsets or t - onsets[-1] > 0.03:
                onsets.append(t)
            while k < m and hit[k]:
                k += 1
        k += 1
    return onsets


def nearest_errors(found, labelled, reach):
    """For each found time within `reach` of a labelled one: found minus nearest labelled (s)."""
    labelled = np.asarray(sorted(labelled))
    out = []
    if len(labelled) == 0:
        return out
    for t in found:
        i = np.searchsorted(labelled, t)
        cands = [labelled[j] for j in (i - 1, i) if 0 <= j < len(labelled)]
        near = min(cands, key=lambda c: abs(c - t))
        if abs(near - t) <= reach:
            out.append(t - near)
    return out


def spectrum(x, start, end, n_fft=16384, hop=4096):
    """Mean magnitude spectrum of a stretch of audio (mono), frames of n_fft samples."""
    mono = x.mean(axis=1) if x.ndim == 2 else x
    seg = mono[int(start * RATE):int(end * RATE)]
    if len(seg) < n_fft:            # one frame, windowed over what there is, then zero-padded
        return np.abs(np.fft.rfft(seg * np.hanning(len(seg)), n_fft))
    win = np.hanning(n_fft)
    acc = np.zeros(n_fft // 2 + 1)
    count = 0
    for s in range(0, len(seg) - n_fft + 1, hop):
        acc += np.abs(np.fft.rfft(seg[s:s + n_fft] * win))
        count += 1
    return acc / max(count, 1)


def pitch_chroma(mag, n_fft, low=28, high=96, notes=8, harmonics=8):
    """Chroma of the pitches found by harmonic summation, strongest first, each one's harmonics
    removed before the next is sought; a plain spectrum chroma would credit an instrument's third
    harmonic (a twelfth above the note) to a pitch class nobody plays."""
    df = RATE / n_fft
    mag = mag.copy()
    out = np.zeros(12)
    first = None
    for _ in range(notes):
        best = None
        for p in range(low, high + 1):
            f = 440.0 * 2 ** ((p - 69) / 12.0)
            s = 0.0
            for h in range(1, harmonics + 1):
                a, b = int(np.floor(h * f * 0.99 / df)), int(np.ceil(h * f * 1.01 / df))
                if b >= len(mag):
                    break
                s += mag[a:b + 1].max() * 0.85 ** (h - 1)
            if best is None or s > best[0]:
                best = (s, p, f)
        s, p, f = best
        first = first or s
        if s <= 0 or s < 0.1 * first:
            break
        out[p % 12] += s
        for h in range(1, harmonics + 1):
            mag[int(h * f * 0.98 / df):int(h * f * 1.02 / df) + 2] = 0
    return out


def chord_dominates(c, cls):
    """The chord's pitch classes hold the strongest bin and more than half of the chroma."""
    pcs = set(vocabulary.pitch_classes(cls))
    share = sum(c[p] for p in pcs) / (c.sum() or 1.0)
    return bool(int(np.argmax(c)) in pcs and share > 0.5), float(share)


def upper_chroma(other, start, end):
    return pitch_chroma(spectrum(other, start + 0.05, end - 0.05), 16384)


def bass_class(bass, start, end):
    """Pitch class of the bass at the start of a chord span (its first 0.4 s, finely interpolated:
    a semitone is 3 Hz down there)."""
    c = pitch_chroma(spectrum(bass, start + 0.02, min(end, start + 0.4), n_fft=32768), 32768, low=26, high=64,
                     notes=1)
    return int(np.argmax(c)) if c.any() else None


def check_song(folder):
    with open(os.path.join(folder, "labels.json")) as f:
        lab = json.load(f)
    out = {"id": lab["id"], "soundfont": lab["soundfont"]}
    beats = [b["t"] for b in lab["beats"]]
    stems = {}
    for s in ("drums", "bass", "other", "vocals"):
        stems[s] = render.read_audio(os.path.join(folder, "stems", s + ".flac"))
    for s in ("drums", "bass", "other"):
        labelled = [o["t"] for o in lab["onsets"] if o["stem"] == s]
        if not labelled:
            continue
        found = detect_onsets(stems[s], window_ms=10.0 if s == "drums" else 30.0)
        errs = np.abs(nearest_errors(found, labelled, 0.05)) * 1000
        out[s] = (len(errs), len(labelled), float(np.median(errs)) if len(errs) else None,
                  float(np.percentile(errs, 95)) if len(errs) else None)
    if lab["has_drums"]:
        found = detect_onsets(stems["drums"])
        step = np.median(np.diff(beats)) if len(beats) > 1 else 0.5
        errs = np.abs(nearest_errors(found, beats, step / 4)) * 1000
        out["drums_on_beats"] = (len(errs), len(beats), float(np.median(errs)), float(np.percentile(errs, 95)))
    good = bass_good = total = 0
    has_bass = bool(np.any(stems["bass"]))
    for c in lab["chords"]:
        if c["class"] == 0 or c["end"] - c["start"] < 0.5:
            continue
        ok, _ = chord_dominates(upper_chroma(stems["other"], c["start"], c["end"]), c["class"])
        good += int(ok)
        bass_good += int(has_bass and bass_class(stems["bass"], c["start"], c["end"]) == vocabulary.bass(c["class"]))
        total += 1
    out["chords"] = (good, total)
    if has_bass:
        out["bass_notes"] = (bass_good, total)
    return out


def main():
    folders = []
    for d in sys.argv[1:]:
        if os.path.exists(os.path.join(d, "labels.json")):
            folders.append(d)
        else:
            folders += sorted(os.path.join(d, x) for x in os.listdir(d) if os.path.exists(os.path.join(d, x, "labels.json")))
    for folder in folders:
        print(json.dumps(check_song(folder)))


if __name__ == "__main__":
    main()
