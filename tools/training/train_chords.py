#!/usr/bin/python3
"""Trains the chord and key network on the labelled corpus and exports it for both routes.

Run with Debian's interpreter and python3-torch (CPU), niced, 2 threads (TB_TRAINING_THREADS):
  nice -n 10 /usr/bin/python3 tools/training/train_chords.py all --seed 56 \
      --steps 16000 --batch 12 --lr 2e-3 --every 2000 --valid-songs 40 \
      --alphas 0.1 0.2 0.35 0.5 0.75 1.0 1.5 2.0 3.0
(the cache step may first run in parallel: `cache --splits train valid test --shard I N` for
I < N, then `cache` to write the index).
Committed network: the corpus of seed 54 (train 900 songs, valid 120, test 60), 16000 steps
of 12 crops, a quarter of them the bass stem alone; on x86_64 with 8 cores and little else
running, TB_TRAINING_THREADS=6: cache 2 min in 6 processes, training 18 min (0.07-0.09 s a
step), tuning and export about a minute each.
The network before it took one crop in 12 of the bass alone, with the song's key as its key
target: on the valid split through the portable route it read the bass stem's note right 91.2 %
of the time (true stem; 88.5 % on the separated one), and the bass-aware chart scored 89.0
majmin+bass, 76.6 full and 86.7 key. A quarter of bass-only crops with that key target read
94.4 % (91.8 %) and scored 90.2 and 78.0, but the key fell to 82.5; without a key target for
them (today's script): 95.3 % (91.8 %), 90.3, 78.7 and key 85.8.
Tried, not shipped: bass-only crops from separated bass stems (`cache --separated`, `train
--separated-share`), so that the separator's sharper bass (its bass masks at temperature 1, not 2.5:
median SDR on the 120 valid songs 5.83 against 4.84 dB) would not cost the bass-aware chords. The
stems of all three splits made by that separator (the shipped graph with its bass at 1, through
tb_stems_worker, 6 processes, 15 min), cached beside the true stems; the committed recipe with
--separated-share 0.5 and 1.0 (TB_TRAINING_THREADS=4 each, side by side, 45 min), 2026-12-16. The
portable route on the valid split (scripts/accuracy --roads portable; majmin+bass / full / agreement
with the chords of the true bass stem), with the bass at 2.5 and at 1:
  committed network          89.85 / 78.75 / 96.51    87.06 / 76.48 / 94.13
  separated share 0.5        90.34 / 78.38 / 96.62    87.39 / 76.40 / 93.97
  separated share 1.0        89.31 / 77.34 / 96.64    85.10 / 74.43 / 93.44
With the bass at 2.0, share 0.5: 89.63 / 78.27 / 96.35 (the committed network there, measured on
2026-12-15: 89.67 / 78.30 / 96.17).
The sharp bass loses most in the 23 songs without a bass instrument (majmin+bass at 1 against 2.5
there: committed 72.2 / 81.6, share 0.5 70.7 / 83.7; in the other 97: 90.7 / 91.9, 91.4 / 92.0):
their labelled bass is the accompaniment's lowest note, which a sharp mask leaves in the other stem,
and no chord network reads what the stem does not hold. At 2.5, share 0.5 moves the chords by under
a point both ways (key 85.0 against 85.8) and share 1.0 loses 1.4 of the full vocabulary.
Steps (each may be run alone, in this order): cache, train, tune, export. The corpus is
$TB_CORPUS_DIR (default ~/.cache/tabulette/corpus); the work folder (front-end cache,
checkpoints) is $TB_TRAINING_DIR/chords (default ~/.cache/tabulette/training/chords).
Training sees the train split, tuning and checkpoint choice the valid split; the test
split is only scored at export, for the provenance record.

Reproducible from the seed: the same corpus and seed give the same weights (single
process, deterministic CPU kernels).
Its record: models/translated-models/chords.provenance.json (written by `export`).

The front end is fixed, so its output is cached per song (96 semitone bins, 6 spare on
each side for transposition) and only the learned part is trained; the exported graph
is the whole network, and `export` checks that its numbers match the cached path.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import chord_network as cn  # noqa: E402
import corpus  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "kit", "machine_learning", "chords"))
import make_chord_transitions as vocab  # noqa: E402

FPS = cn.RATE / cn.HOP
CROP = 861  # training crop: 20 s of frames
BASS_ONLY = 0.25  # share of training crops that hold the bass stem alone
THREADS = int(os.environ.get("TB_TRAINING_THREADS", "2"))
# Window grid of both routes (samples and frames at the network's rate).
WINDOW_HOP, WINDOW_HOP_FRAMES, OVERLAP_FRAMES = 1126400, 2200, 384


def work_dir():
    base = os.environ.get("TB_TRAINING_DIR") or os.path.expanduser("~/.cache/tabulette/training")
    return os.path.join(base, "chords")


# ---------------------------------------------------------------- labels and beats

def frame_of(t):
    """The nearest chord frame of a time, halves up (the roads' rounding)."""
    return np.floor(np.asarray(t, np.float64) * FPS + 0.5).astype(np.int64)


def frame_classes(lab, frames):
    """Chord class at every frame time; frames outside every span are No Chord."""
    out = np.zeros(frames, np.int16)
    for c in lab["chords"]:
        a, b = int(np.ceil(c["start"] * FPS)), int(np.ceil(c["end"] * FPS))
        out[max(a, 0):min(b, frames)] = c["class"]
    return out


def transpose_chord(classes, k):
    classes = np.asarray(classes)
    family, root = (classes - 1) // 12, (classes - 1) % 12
    return np.where(classes > 0, 1 + 12 * family + (root + k) % 12, 0)


def key_pitch(key_class):
    """(tonic pitch class, minor) of a key class, or None for No Key."""
    if key_class == 0:
        return None
    name = vocab.KEY_NAMES[key_class]
    minor = name.endswith("m")
    return vocab.pitch_class(name[:-1] if minor else name), minor


class KeyNames:
    """The corpus's own name for each tonic and mode (it writes one name per key)."""

    def __init__(self, labels):
        seen = {}
        for lab in labels:
            k = lab["key"]["class"]
            p = key_pitch(k)
            if p:
                seen.setdefault(p, {}).setdefault(k, 0)
                seen[p][k] += 1
        self.table = {}
        for pc in range(12):
            for minor in (False, True):
                names = seen.get((pc, minor))
                if names:
                    self.table[(pc, minor)] = max(names, key=lambda k: (names[k], -k))
                else:  # a key the corpus never names: the first class of that tonic and mode
                    self.table[(pc, minor)] = min(k for k in range(1, cn.KEYS) if key_pitch(k) == (pc, minor))

    def transpose(self, key_class, k):
        p = key_pitch(key_class)
        return 0 if p is None else self.table[((p[0] + k) % 12, p[1])]


def simulated_beats(beats, downbeats, rng, duration):
    """Beat and downbeat times as a beat tracker would hand them over: jittered, a few
    missing or extra, sometimes at half or double the tempo, a shifted bar phase."""
    beats = np.asarray(beats, np.float64)
    downs = np.asarray(downbeats, np.float64)
    if len(beats) > 4:
        u = rng.random()
        if u < 0.12:  # half tempo
            keep = beats[rng.integers(2)::2]
            downs = downs[np.isin(np.round(downs, 6), np.round(keep, 6))]
            beats = keep
        elif u < 0.22:  # double tempo
            beats = np.sort(np.concatenate([beats, (beats[1:] + beats[:-1]) / 2]))
    if rng.random() < 0.7:
        sigma = rng.uniform(0.0, 0.03)
        beats = beats + rng.normal(0.0, sigma, len(beats)) + rng.uniform(-0.03, 0.03)
        downs = downs + rng.normal(0.0, sigma, len(downs))
    if rng.random() < 0.5 and len(beats):
        beats = beats[rng.random(len(beats)) >= rng.uniform(0.0, 0.1)]
    if rng.random() < 0.3:
        beats = np.concatenate([beats, rng.uniform(0.0, duration, rng.poisson(1 + duration * 0.02))])
    if rng.random() < 0.15 and len(beats) > 2:  # the bar phase off by one beat
        step = np.median(np.diff(np.sort(beats)))
        downs = downs + step * rng.choice([-1.0, 1.0])
    if rng.random() < 0.1:
        downs = np.zeros(0)
    beats = np.sort(beats[(beats > -1.0) & (beats < duration + 1.0)])
    downs = np.sort(downs)
    if rng.random() < 0.5:  # the kit's clean-up: at least 0.1 s apart, gaps over 2 s halved
        beats = subdivide(deduplicate(beats), 2.0)
        downs = deduplicate(downs)
    return beats, downs


def deduplicate(times):
    kept = []
    for t in times:
        if not kept or t - kept[-1] >= 0.1:
            kept.append(t)
    return np.asarray(kept, np.float64)


def subdivide(times, gap):
    out, previous = [], 0.0

    def fill(a, b):
        while b - a > gap:
            m = (a + b) * 0.5
            fill(a, m)
            out.append(m)
            a = m

    for t in times:
        fill(previous, t)
        out.append(t)
        previous = t
    return np.asarray(out, np.float64)


def marks(beats, downbeats, start, frames):
    """The network's beat rows and segmentation of a stretch of `frames` frames from frame
    `start`: beats and their midpoints mark boundaries, frame 0 always does."""
    rows = np.zeros((2, frames), np.float32)
    seg = np.zeros(frames, np.float32)
    seg[0] = 1.0
    beats = np.asarray(beats, np.float64)
    mids = (beats[1:] + beats[:-1]) * 0.5 if len(beats) > 1 else np.zeros(0)
    for row, times in ((rows[0], beats), (rows[1], downbeats), (seg, beats), (seg, mids)):
        f = frame_of(times) - start
        row[f[(f >= 0) & (f < frames)]] = 1.0
    return rows, seg


# ---------------------------------------------------------------- cache

def cached_magnitudes(audio, low, bins):
    """The front end's magnitudes [bins, N // HOP + 1] of mono audio, each octave computed at
    the lowest power-of-two fraction of the rate that keeps it below a quarter of Nyquist:
    some 20 times faster than the graph's full-rate convolutions on a shared CPU, within 0.06
    of them in log magnitude (0.0014 on average). Only the cache uses it; the graph keeps
    the full-rate bank."""
    frames = len(audio) // cn.HOP + 1
    out = np.zeros((bins, frames), np.float32)
    levels = {1: np.asarray(audio, np.float32)}
    for octave in range(0, bins, 12):
        freqs = cn.octave_freqs(low, octave)
        d = 1
        while d < cn.HOP and cn.RATE / (2 * d) >= 4 * freqs[-1]:
            d *= 2
        while d not in levels:  # halve the rate step by step, keeping each level
            top = max(levels)
            levels[top * 2] = resample_poly(levels[top], 1, 2).astype(np.float32)
        hop = cn.HOP // d
        k = cn.octave_kernels(freqs, cn.RATE / d).astype(np.float32)
        size = k.shape[1]
        padded = np.pad(levels[d], (size // 2, size // 2 + hop * frames))
        windows = np.lib.stride_tricks.as_strided(padded, (frames, size), (hop * 4, 4))
        y = windows @ k.T
        out[octave:octave + 12] = np.sqrt(y[:, :12] ** 2 + y[:, 12:] ** 2).T
    return out


def front_end(file):
    """The cached front end of one audio file, with the margins that pitch shifts crop from."""
    return cached_magnitudes(corpus.audio(file, cn.RATE, True)[0], cn.LOW - cn.MARGIN,
                             cn.BINS + 2 * cn.MARGIN).astype(np.float16)


def cache_split(split, corpus_root, out, shard=(0, 1), separated=None):
    """Front-end output of every song of a split; with shard (i, n) only every n-th song from
    the i-th, so that n processes fill one cache side by side (a last unsharded run writes
    the index). With `separated`, also that of each song's separated bass stem, read from
    <separated>/<split>/<song>/bass.flac."""
    os.makedirs(out, exist_ok=True)
    index = []
    for number, song in enumerate(corpus.songs(split, corpus_root)):
        name = os.path.basename(song)
        path = os.path.join(out, name + ".npz")
        index.append(name)
        if os.path.exists(path) or number % shard[1] != shard[0]:
            continue
        lab = corpus.labels(song)
        mag, bass = front_end(os.path.join(song, "mix.flac")), front_end(os.path.join(song, "stems", "bass.flac"))
        frames = mag.shape[1]
        extra = {}
        if separated:
            sep = front_end(os.path.join(separated, split, name, "bass.flac"))
            extra["separated_bass"] = np.pad(sep[:, :frames], ((0, 0), (0, max(0, frames - sep.shape[1]))))
        np.savez(path + ".tmp.npz", mag=mag, bass=bass[:, :frames], chords=frame_classes(lab, frames), **extra,
                 beats=np.array([b["t"] for b in lab["beats"]]), downbeats=np.array(lab["downbeats"], np.float64),
                 key=lab["key"]["class"], duration=lab["duration_s"])
        os.replace(path + ".tmp.npz", path)
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump({"progression_id": lab.get("progression_id"), "soundfont": lab.get("soundfont")}, f)
    if shard[1] == 1:
        with open(os.path.join(out, "index.json"), "w") as f:
            json.dump(index, f)
        with open(os.path.join(out, "source.json"), "w") as f:
            json.dump({"corpus": corpus_root, "split": split, "songs": len(index), "separated_bass": separated}, f)
    return index


def source(cache):
    """The corpus split a cache was filled from."""
    path = os.path.join(cache, "source.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_split(cache):
    with open(os.path.join(cache, "index.json")) as f:
        names = json.load(f)
    songs = []
    for name in names:
        d = np.load(os.path.join(cache, name + ".npz"))
        songs.append({"name": name, "mag": d["mag"], "bass": d["bass"], "chords": d["chords"].astype(np.int64), "beats": d["beats"],
                      "downbeats": d["downbeats"], "key": int(d["key"]), "duration": float(d["duration"]),
                      "separated_bass": d["separated_bass"] if "separated_bass" in d else None})
    return songs


# ---------------------------------------------------------------- training

def batch(songs, rng, size, keynames, separated_share=0.0):
    logs, rows, segs, targets, weights, keys = [], [], [], [], [], []
    for _ in range(size):
        s = songs[rng.integers(len(songs))]
        frames = s["mag"].shape[1]
        start = int(rng.integers(-CROP // 4, max(1, frames - CROP * 3 // 4)))
        shift = int(rng.integers(-cn.MARGIN, cn.MARGIN + 1))
        lo, hi = max(start, 0), min(start + CROP, frames)
        # Now and then the bass line alone, as the portable route hands over its separated bass
        # stem: its chords must be rooted on the bass note, which is all that route reads of them.
        bass_only = rng.random() < BASS_ONLY
        part = "mag"
        if bass_only:
            # The separated stem itself, now and then: its leaks and gaps are what the route hears.
            part = "separated_bass" if separated_share and rng.random() < separated_share else "bass"
        mag = np.zeros((cn.BINS, CROP), np.float32)
        mag[:, lo - start:hi - start] = s[part][cn.MARGIN - shift:cn.MARGIN - shift + cn.BINS, lo:hi]
        gain = 10.0 ** (rng.uniform(-18.0, 6.0) / 20.0)
        logmag = np.log1p(cn.GAMMA * gain * mag).astype(np.float32)
        if rng.random() < 0.3:  # a noise floor
            logmag = np.log1p(cn.GAMMA * (gain * mag + rng.uniform(0, 3e-3) * rng.random(mag.shape))).astype(np.float32)
        beats, downs = simulated_beats(s["beats"], s["downbeats"], rng, s["duration"])
        r, seg = marks(beats, downs, start, CROP)
        cls = np.zeros(CROP, np.int64)
        cls[lo - start:hi - start] = s["chords"][lo:hi]
        cls = transpose_chord(cls, shift)
        if bass_only:
            cls = np.where(cls > 0, 1 + chord_parts(cls)[2], 0)  # the major chord on the bass note
        logs.append(logmag)
        rows.append(r)
        segs.append(seg)
        targets.append(cls)
        keys.append(-100 if bass_only else keynames.transpose(s["key"], shift))  # the bass alone tells no key
        weights.append(np.ones(CROP, np.float32))
    return (torch.from_numpy(np.stack(logs)).view(size, cn.BINS, 1, CROP), torch.from_numpy(np.stack(rows)),
            torch.from_numpy(np.stack(segs)), np.stack(targets), torch.tensor(keys))


def segment_targets(seg, classes, segments):
    """Per segment of each crop: the class over most of its frames, and its frame count."""
    b, t = seg.shape
    ids = np.cumsum(seg.numpy(), 1).astype(np.int64) - 1
    target = np.zeros((b, segments), np.int64)
    weight = np.zeros((b, segments), np.float32)
    for i in range(b):
        counts = np.zeros((segments, cn.CHORDS), np.int64)
        np.add.at(counts, (ids[i], classes[i]), 1)
        target[i] = counts.argmax(1)
        weight[i] = counts.sum(1)
    return torch.from_numpy(target), torch.from_numpy(weight)


def train(args):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    cache = os.path.join(work_dir(), "cache")
    songs = load_split(os.path.join(cache, "train"))
    if args.separated_share and any(s["separated_bass"] is None for s in songs):
        raise SystemExit("--separated-share needs the train split cached with --separated")
    keynames = KeyNames([{"key": {"class": s["key"]}} for s in songs])
    valid = None  # read at the first check: its cache may still be filling while training starts
    net = cn.ChordNet()
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps, pct_start=0.05)
    best, log, first, spent = -1.0, [], 1, 0.0
    # A run that stops (the machine is shared, sessions end) resumes from its last state,
    # with every random generator where it was, so the weights are those of one run.
    state_path = os.path.join(work_dir(), "state.pt")
    run_args = [args.seed, args.steps, args.batch, args.lr, args.separated_share]  # a saved state resumes only these
    if os.path.exists(state_path):
        state = torch.load(state_path)
        if state["args"] != run_args:
            raise SystemExit(f"{state_path} belongs to another run ({state['args']}); move it away to start afresh")
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        rng.bit_generator.state = state["rng"]
        torch.set_rng_state(state["torch_rng"])
        best, log, first, spent = state["best"], state["log"], state["step"] + 1, state["seconds"]
        print(f"resuming at step {first}", flush=True)
    started = time.time() - spent
    for step in range(first, args.steps + 1):
        net.train()
        x, rows, seg, classes, keys = batch(songs, rng, args.batch, keynames, args.separated_share)
        segments = int(seg.sum(1).max()) + 8
        target, weight = segment_targets(seg, classes, segments)
        _, chord, key = net(x, rows, seg, segments=segments)
        chord_loss = -(chord.gather(2, target.unsqueeze(2)).squeeze(2) * weight).sum() / weight.sum()
        key_loss = F.nll_loss(key[:, 0, :], keys)
        loss = chord_loss + 0.5 * key_loss
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        sched.step()
        if step % 50 == 0:
            print(f"step {step} loss {chord_loss.item():.3f} key {key_loss.item():.3f} "
                  f"{(time.time() - started) / step:.2f} s/step", flush=True)
        if step % args.every == 0 or step == args.steps:
            while not os.path.exists(os.path.join(cache, "valid", "index.json")):
                print("waiting for the valid split's cache", flush=True)
                time.sleep(60)
            valid = valid or load_split(os.path.join(cache, "valid"))[:args.valid_songs]
            m = evaluate(net, valid, keynames, decode=False)
            log.append({"step": step, **m})
            print("valid", step, json.dumps(m), flush=True)
            score = m["full"] + m["key"]
            if score > best:
                best = score
                torch.save(net.state_dict(), os.path.join(work_dir(), "best.pt"))
        if step % 25 == 0 or step == args.steps:
            torch.save({"args": run_args, "net": net.state_dict(),
                        "opt": opt.state_dict(), "sched": sched.state_dict(), "rng": rng.bit_generator.state,
                        "torch_rng": torch.get_rng_state(), "best": best, "log": log, "step": step,
                        "seconds": time.time() - started}, state_path + ".tmp")
            os.replace(state_path + ".tmp", state_path)
    with open(os.path.join(work_dir(), "train-log.json"), "w") as f:
        json.dump({"seed": args.seed, "steps": args.steps, "batch": args.batch, "lr": args.lr,
                   "separated_share": args.separated_share, "seconds": time.time() - started, "log": log}, f, indent=1)


# ---------------------------------------------------------------- whole songs, as the roads run them

def song_rows(net, song, beats, downbeats):
    """Chord and key rows of every taken segment of a song, windowed as the portable
    timeline does, with the segment start times."""
    mag = song["mag"][cn.MARGIN:cn.MARGIN + cn.BINS]
    frames = mag.shape[1]
    beats = np.asarray(beats, np.float64)
    positions = np.sort(np.concatenate([beats, (beats[1:] + beats[:-1]) * 0.5])) if len(beats) else beats
    chord_rows, key_rows, times = [], [], []
    edge = OVERLAP_FRAMES * 0.5 / FPS
    n = int(round(song["duration"] * cn.RATE))
    start = 0
    while start < max(n, 1):
        offset = start / cn.RATE
        f0 = start // cn.HOP
        last = start + cn.WINDOW >= n
        rel = positions - offset
        bounds = list(rel[(rel >= 0) & (rel < cn.WINDOW / cn.RATE)])
        if not bounds or bounds[0] > 1e-7:
            bounds.insert(0, 0.0)
        kept, previous = [], -1
        for t in bounds:
            f = int(frame_of(t))
            if f >= cn.FRAMES:
                break
            if f != previous:
                kept.append(t)
                previous = f
        window = np.zeros((cn.BINS, cn.FRAMES), np.float32)
        part = mag[:, f0:f0 + cn.FRAMES]
        window[:, :part.shape[1]] = part
        rows, seg = marks(beats - offset, np.asarray(downbeats) - offset, 0, cn.FRAMES)
        # Rows past the marks are empty and reach the counted rows through at most 7 rows of
        # segment context: a few of them give the same counted rows as all 2584.
        with torch.no_grad():
            mask, chord, key = net(cn.compress(torch.from_numpy(window)).view(1, cn.BINS, 1, cn.FRAMES),
                                   torch.from_numpy(rows).view(1, 2, cn.FRAMES), torch.from_numpy(seg).view(1, -1),
                                   segments=int(seg.sum()) + 8)
        count = min(int(mask.sum()), len(kept))
        lo = 0.0 if start == 0 else edge
        hi = np.inf if last else WINDOW_HOP / cn.RATE + edge
        for i in range(count):
            if lo <= kept[i] < hi:
                times.append(offset + kept[i])
                chord_rows.append(chord[0, i].numpy())
                key_rows.append(key[0, i].numpy())
        if last:
            break
        start += WINDOW_HOP
    return np.array(chord_rows), np.array(key_rows), np.array(times)


def viterbi(rows, transitions):
    if len(rows) == 0:
        return np.zeros(0, np.int64)
    trans = np.asarray(transitions, np.float32).T.copy()  # [to, from]
    dp = rows[0].astype(np.float32)
    back = np.zeros(rows.shape, np.int32)
    for t in range(1, len(rows)):
        cand = dp[None, :] + trans
        back[t] = cand.argmax(1)
        dp = cand[np.arange(len(dp)), back[t]] + rows[t]
    path = np.zeros(len(rows), np.int64)
    path[-1] = dp.argmax()
    for t in range(len(rows) - 1, 0, -1):
        path[t - 1] = back[t][path[t]]
    return path


def chord_parts(classes):
    """(root, major/minor or None, bass) of chord classes; No Chord gives root -1."""
    classes = np.asarray(classes)
    family, root = (classes - 1) // 12, (classes - 1) % 12
    quality = np.array([vocab.FAMILIES[f][0] for f in range(34)])[np.clip(family, 0, 33)]
    interval = np.array([vocab.FAMILIES[f][1] for f in range(34)])[np.clip(family, 0, 33)]
    majmin = np.where(quality == "", 0, np.where(quality == "m", 1, -1))
    root = np.where(classes > 0, root, -1)
    bass = np.where(classes > 0, (root + interval) % 12, -1)
    return root, np.where(classes > 0, majmin, -2), bass


def frame_scores(estimated, truth):
    """Agreement per frame: root, major/minor (frames whose truth is major, minor or No
    Chord), root and bass, full class."""
    er, em, eb = chord_parts(estimated)
    tr, tm, tb = chord_parts(truth)
    majmin_frames = tm != -1
    return {"root": er == tr, "majmin": (er == tr) & (em == tm), "majmin_frames": majmin_frames,
            "bass": (er == tr) & (em == tm) & (eb == tb), "full": estimated == truth}


def song_outputs(net, songs, beats_rng=None):
    """Each song's chord rows, key rows and segment times, with the labelled beats or, given
    a generator, with beats as a tracker would hand them over."""
    net.eval()
    out = []
    for s in songs:
        beats, downs = s["beats"], s["downbeats"]
        if beats_rng is not None:
            beats, downs = simulated_beats(beats, downs, beats_rng, s["duration"])
        out.append(song_rows(net, s, beats, downs))
    return out


def evaluate(net, songs, keynames, decode=True, transitions=None, alpha=None, beats_rng=None, outputs=None):
    """Duration-weighted chord scores and key accuracy over whole songs."""
    outputs = outputs if outputs is not None else song_outputs(net, songs, beats_rng)
    totals = {"root": 0, "majmin": 0, "bass": 0, "full": 0}
    frames_all = majmin_all = key_hits = 0
    for s, (chord_rows, key_rows, times) in zip(songs, outputs):
        if len(times) == 0:
            continue
        if decode:
            scale = 1.0 if alpha is None else alpha / float(net.alpha)
            path = viterbi(chord_rows * scale, transitions)
        else:
            path = chord_rows.argmax(1)
        key = int(key_rows.sum(0).argmax())
        key_hits += key == keynames.transpose(s["key"], 0)
        frames = len(s["chords"])
        est = np.zeros(frames, np.int64)
        starts = np.clip(np.ceil(times * FPS).astype(np.int64), 0, frames)
        for i, c in enumerate(path):
            est[starts[i]:starts[i + 1] if i + 1 < len(path) else frames] = c
        sc = frame_scores(est, s["chords"])
        for k in totals:
            totals[k] += int((sc[k] & sc["majmin_frames"]).sum()) if k == "majmin" else int(sc[k].sum())
        frames_all += frames
        majmin_all += int(sc["majmin_frames"].sum())
    return {"root": totals["root"] / frames_all, "majmin": totals["majmin"] / max(majmin_all, 1),
            "bass": totals["bass"] / frames_all, "full": totals["full"] / frames_all, "key": key_hits / len(songs),
            "songs": len(songs)}


# ---------------------------------------------------------------- steps

def cmd_cache(args):
    root = corpus.root(args.corpus)
    for split in args.splits:
        names = cache_split(split, root, os.path.join(work_dir(), "cache", split), tuple(args.shard), args.separated)
        print(split, len(names), "songs cached")


def load_net():
    net = cn.ChordNet()
    net.load_state_dict(torch.load(os.path.join(work_dir(), "best.pt")))
    return net.eval()


def cmd_tune(args):
    """The chord score scale against the transition table, on the valid split."""
    net = load_net()
    valid = load_split(os.path.join(work_dir(), "cache", "valid"))
    keynames = KeyNames([{"key": {"class": s["key"]}} for s in load_split(os.path.join(work_dir(), "cache", "train"))])
    table = vocab.transition_matrix()
    results = {}
    outputs = song_outputs(net, valid, np.random.default_rng(args.seed))
    for alpha in args.alphas:
        m = evaluate(net, valid, keynames, True, table, alpha, outputs=outputs)
        results[alpha] = m
        print("alpha", alpha, json.dumps(m), flush=True)
    best = max(results, key=lambda a: results[a]["full"] + results[a]["bass"])
    with open(os.path.join(work_dir(), "tune.json"), "w") as f:
        json.dump({"alpha": best, "results": {str(k): v for k, v in results.items()}}, f, indent=1)
    print("alpha", best)


def git(*args):
    return subprocess.run(["git", "-C", REPO] + list(args), capture_output=True, text=True).stdout.strip()


def graph_matches(path, net, song):
    """The exported graph through OpenCV's dnn (the runner's library) against the cached
    path on the first window of a song: the largest difference of the chord and key
    scores, and the share of segments whose best chord agrees."""
    import cv2
    import soundfile  # noqa: F401  (corpus audio)
    audio = corpus.mix(song["path"], cn.RATE, mono=True)[0][:cn.WINDOW]
    window = np.zeros((1, cn.WINDOW), np.float32)
    window[0, :len(audio)] = audio
    rows, seg = marks(song["beats"], song["downbeats"], 0, cn.FRAMES)
    runner = cv2.dnn.readNetFromONNX(path)
    for name, value in (("input", window), ("beats", rows.reshape(1, 2, -1)), ("segmentation", seg.reshape(1, -1))):
        runner.setInput(value, name)
    mask, chord, key = runner.forward(["mask", "chord_type", "key"])
    with torch.no_grad():
        whole = cn.Whole(net).eval()
        ref = whole(torch.from_numpy(window), torch.from_numpy(rows).view(1, 2, -1), torch.from_numpy(seg).view(1, -1))
        mag = np.zeros((cn.BINS, cn.FRAMES), np.float32)
        part = song["mag"][cn.MARGIN:cn.MARGIN + cn.BINS, :cn.FRAMES]
        mag[:, :part.shape[1]] = part
        cached = net(cn.compress(torch.from_numpy(mag)).view(1, cn.BINS, 1, -1), torch.from_numpy(rows).view(1, 2, -1),
                     torch.from_numpy(seg).view(1, -1))
        few = net(cn.compress(torch.from_numpy(mag)).view(1, cn.BINS, 1, -1), torch.from_numpy(rows).view(1, 2, -1),
                  torch.from_numpy(seg).view(1, -1), segments=int(seg.sum()) + 8)
    n = int(mask.sum())
    graph = chord.reshape(ref[1].shape)[0, :n]
    return {"segments": n, "mask_sum_matches": bool(mask.sum() == seg.sum() - 1),
            "graph_vs_torch_max_abs": float(np.abs(graph - ref[1][0, :n].numpy()).max()),
            "key_max_abs": float(np.abs(key.reshape(ref[2].shape) - ref[2].numpy()).max()),
            "graph_vs_cache_argmax_agree": float((graph.argmax(1) == cached[1][0, :n].numpy().argmax(1)).mean()),
            "few_rows_vs_all_max_abs": float(np.abs(few[1][0, :n].numpy() - cached[1][0, :n].numpy()).max())}


def cmd_export(args):
    net = load_net()
    with open(os.path.join(work_dir(), "tune.json")) as f:
        tuned = json.load(f)
    alpha = tuned["alpha"]
    net.alpha.fill_(alpha)
    cache = os.path.join(work_dir(), "cache")
    train_songs = load_split(os.path.join(cache, "train"))
    keynames = KeyNames([{"key": {"class": s["key"]}} for s in train_songs])
    table = vocab.transition_matrix()
    # The valid split's figures are the tuning's (tracked-like beats, the chosen scale).
    metrics = {"valid": {"tracked_like_beats": tuned["results"][str(alpha)]}}
    for split in ("test",):
        songs = load_split(os.path.join(cache, split))
        metrics[split] = {"true_beats": evaluate(net, songs, keynames, True, table),
                          "tracked_like_beats": evaluate(net, songs, keynames, True, table,
                                                         beats_rng=np.random.default_rng(args.seed))}
        print(split, json.dumps(metrics[split]), flush=True)
    portable = os.path.join(args.out, "translated-models")
    kit = os.path.join(args.out, "TBModelRuntimeResources.bundle", "Contents")
    compiled = os.path.join(kit, "Resources", "TBChordClassifier.mlmodelc")
    os.makedirs(portable, exist_ok=True)
    os.makedirs(compiled, exist_ok=True)
    target = os.path.join(portable, "chords.onnx")
    ops = cn.export(net, target)
    with open(target, "rb") as f:
        data = f.read()
    with open(os.path.join(compiled, "model.onnx"), "wb") as f:
        f.write(data)
    cn.export_front_end(os.path.join(HERE, "testdata", "chord-front-end.onnx"))
    root = corpus.root(args.corpus)
    first = load_split(os.path.join(cache, "valid"))[0]
    first["path"] = os.path.join(root, "valid", first["name"])
    check = graph_matches(target, net, first)
    print("graph check", json.dumps(check), flush=True)
    with open(os.path.join(root, "manifest.json")) as f:
        corpus_manifest = json.load(f)
    with open(os.path.join(work_dir(), "train-log.json")) as f:
        trained = json.load(f)
    record = {
        "network": "chord and key network: 409 chord classes and 35 keys per beat-half segment",
        "script": "tools/training/train_chords.py", "script_commit": git("rev-parse", "HEAD"),
        "script_changes_uncommitted": bool(git("status", "--porcelain", "--", "tools/training/*.py")),
        "corpus": {"root": root, "seed": corpus_manifest.get("seed"), "generator": corpus_manifest.get("generator"),
                   "splits": {k: {f: v.get(f) for f in ("songs", "seconds", "soundfonts")}
                              for k, v in corpus_manifest.get("splits", {}).items()}},
        "training": {"seed": trained["seed"], "steps": trained["steps"], "batch": trained["batch"], "lr": trained["lr"],
                     "separated_share": trained.get("separated_share", 0.0),
                     "seconds": round(trained["seconds"]), "threads": THREADS,
                     "machine": f"{platform.machine()} {os.cpu_count()} cores, {platform.platform()}",
                     "torch": torch.__version__},
        "scored_splits": {split: source(os.path.join(cache, split)) for split in ("valid", "test")},
        "training_split": source(os.path.join(cache, "train")),
        "chord_score_scale": alpha, "operators": sorted(ops), "bytes": len(data),
        "metrics_at_export": metrics, "graph_check": check,
        "metrics_note": "duration-weighted over whole songs, windowed and decoded as the portable route does "
                        "(the same network and table serve the kit); 'tracked_like_beats' perturbs the labelled beats "
                        "as the training does",
    }
    for path in (os.path.join(portable, "chords.provenance.json"), os.path.join(compiled, "provenance.json")):
        with open(path, "w") as f:
            json.dump(record, f, indent=1)
            f.write("\n")
    subprocess.run([sys.executable, os.path.join(HERE, "write_manifest.py"), portable], check=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("step", choices=["cache", "train", "tune", "export", "all"])
    p.add_argument("--corpus")
    p.add_argument("--shard", type=int, nargs=2, default=[0, 1], metavar=("I", "N"))
    p.add_argument("--splits", nargs="+", default=["train", "valid", "test"])
    p.add_argument("--seed", type=int, default=56)
    p.add_argument("--steps", type=int, default=6000)
    p.add_argument("--batch", type=int, default=12)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--every", type=int, default=500)
    p.add_argument("--valid-songs", type=int, default=40, help="valid songs scored at each check during training")
    p.add_argument("--alphas", type=float, nargs="+", default=[0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
    p.add_argument("--out", default=os.path.join(REPO, "models"))
    p.add_argument("--separated", help="cache: a folder of separated bass stems, <split>/<song>/bass.flac")
    p.add_argument("--separated-share", type=float, default=0.0,
                   help="train: share of the bass-only crops taken from the separated bass stem")
    args = p.parse_args()
    torch.set_num_threads(THREADS)
    os.makedirs(work_dir(), exist_ok=True)
    steps = ["cache", "train", "tune", "export"] if args.step == "all" else [args.step]
    for step in steps:
        {"cache": cmd_cache, "train": train, "tune": cmd_tune, "export": cmd_export}[step](args)


if __name__ == "__main__":
    main()
