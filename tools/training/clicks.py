"""Metronome tracks for training, and the beat F-measure the training scripts tune with.

The corpus holds music only; a user also hands in bare click tracks to check a tempo.
click_tracks makes such tracks (into the training work folder, never into the corpus):
one click a beat, the bar's first beat accented by pitch, level or both, at the tempi
and metres the corpus covers, with labels in the corpus's format (beats with their
positions, tempo, beats per bar).
"""
import json
import os

import numpy as np
import soundfile

COUNT = 160
RATE = 44100


def click_tracks(seed, count=COUNT, zero_starts=0.0):
    """Folders of `count` click tracks (made once) in $TB_TRAINING_DIR/clicks (default
    ~/.cache/tabulette/training/clicks), each mix.wav + labels.json. With `zero_starts`, that
    share of the tracks has its first click at 0 s, its first half cut off by the file's
    start (the others start within the first 2 s)."""
    base = os.environ.get("TB_TRAINING_DIR") or os.path.expanduser("~/.cache/tabulette/training")
    folder = os.path.join(base, "clicks", click_set(seed, zero_starts))
    songs = []
    for i in range(count):
        rng = np.random.default_rng([seed, i])  # one stream a track: made alone, made alike
        song = os.path.join(folder, f"click-{i:04d}")
        bpm = float(np.exp(rng.uniform(np.log(50), np.log(230))))
        bar = int(rng.choice([2, 3, 4, 5, 6, 7], p=[0.1, 0.25, 0.35, 0.1, 0.12, 0.08]))
        seconds = float(rng.uniform(20, 50))
        start = float(rng.uniform(0, 2))
        hz = float(np.exp(rng.uniform(np.log(400), np.log(2500))))
        accent = int(rng.integers(3))  # 0 pitch, 1 level, 2 both
        accent_hz = hz * float(rng.uniform(1.5, 4)) if accent != 1 else hz
        level = float(10 ** (rng.uniform(-20, -3) / 20))
        accent_gain = float(10 ** (rng.uniform(3, 9) / 20)) if accent != 0 else float(10 ** (rng.uniform(0, 3) / 20))
        length = float(rng.uniform(0.01, 0.04))
        noisy = bool(rng.random() < 0.3)
        floor = float(10 ** (rng.uniform(-70, -40) / 20)) if rng.random() < 0.3 else 0.0
        if zero_starts and rng.random() < zero_starts:  # drawn only when asked: earlier sets stay as made
            start = 0.0
        labels_file = os.path.join(song, "labels.json")
        songs.append(song)
        if os.path.exists(labels_file):
            continue
        x = np.zeros(int(seconds * RATE), np.float64)
        beats = []
        n = int(length * RATE)
        j = np.arange(-(n // 2), n // 2)
        env = 0.5 + 0.5 * np.cos(np.pi * j / (n / 2))
        for k in range(100000):
            t = start + k * 60 / bpm
            if t >= seconds - 0.05:
                break
            first = k % bar == 0
            beats.append({"t": round(t, 6), "position": k % bar + 1})
            tone = np.sin(2 * np.pi * (accent_hz if first else hz) * j / RATE)
            burst = env * tone * (rng.standard_normal(len(j)) if noisy else 1.0)
            at = int(round(t * RATE)) + j
            ok = (at >= 0) & (at < len(x))
            x[at[ok]] += (level * (accent_gain if first else 1.0)) * burst[ok]
        if floor:
            x += floor * rng.standard_normal(len(x))
        os.makedirs(song, exist_ok=True)
        soundfile.write(os.path.join(song, "mix.wav"), np.clip(x, -1, 1).astype(np.float32), RATE, subtype="PCM_16")
        labels = {"id": os.path.basename(song), "beats_per_bar": bar, "tempo_bpm": bpm, "beats": beats,
                  "tempo_curve": [{"t": b["t"], "bpm": bpm} for b in beats], "duration_s": seconds,
                  "onsets": [{"t": b["t"], "pitch": 0, "stem": "other"} for b in beats]}
        with open(labels_file + ".part", "w") as fh:
            json.dump(labels, fh)
        os.replace(labels_file + ".part", labels_file)
    return songs


def click_set(seed, zero_starts=0.0):
    """The name of a set of click tracks (their folder, their features' cache)."""
    return f"seed-{seed}" + (f"-zero-{zero_starts:g}" if zero_starts else "")


def f_measure(found, truth, window=0.07):
    """F-measure of event times: a found time within `window` s of a true one is a hit,
    each true time matched at most once (to its nearest unmatched found time)."""
    found, truth = np.asarray(found, float), np.asarray(truth, float)
    if len(truth) == 0 and len(found) == 0:
        return 1.0
    if len(truth) == 0 or len(found) == 0:
        return 0.0
    used = np.zeros(len(found), bool)
    hits = 0
    for t in truth:
        d = np.abs(found - t)
        d[used] = np.inf
        i = int(np.argmin(d))
        if d[i] <= window:
            used[i] = True
            hits += 1
    if hits == 0:
        return 0.0
    p, r = hits / len(found), hits / len(truth)
    return 2 * p * r / (p + r)
