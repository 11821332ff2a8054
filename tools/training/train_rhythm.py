#!/usr/bin/python3
"""Trains the rhythm network (beats, downbeats, tempo, beats per bar) on the labelled corpus
and exports it for both routes.

Run with Debian's interpreter and python3-torch (CPU), niced, at most 4 threads:
  nice /usr/bin/python3 tools/training/train_rhythm.py all --seed 55
Steps (each may be run alone, in this order): cache, train, bar, export. The corpus is
$TB_CORPUS_DIR (default ~/.cache/tabulette/corpus); the work folder (feature cache, click
tracks, checkpoints) is $TB_TRAINING_DIR/rhythm (default ~/.cache/tabulette/training/rhythm).
Training sees the train split (and click tracks made here), the checkpoint is chosen on
the valid split; the test split is only scored at export, for the provenance record.
Needs tb_backends_tool built (see features.py): the features are the portable route's own.

Reproducible from the seed: the same corpus, seed and settings give the same weights
(single process, CPU). The committed network (record: models/translated-models/rhythm.json)
is two trunks in one graph: the beats and downbeats of one chain of runs, the tempo head of
another (`export --tempo-from`), and a bar head fitted on both (`bar`, `export --bar-head`).
A shared trunk weighing the tempo loss fully learns the tempo but loses the downbeats; the
trunks' own bar heads hardly learn the metre (the bar head, rhythm_network.BarHead, reads
it from how the downbeats repeat instead). Today's beat trunk is bmore7 (below), trained on
from bmore5, bmore3, bmore1, cut1 and that from the chain's last (full8); the bar head is the
chain's, and the tempo trunk the chain's grown to 64 channels and trained on (wide1, then
more1 to more5, more7h, more8 and more9, below).

Beats, downbeats, bars: the first two runs at commit 57a5e17 (tempo and bar losses weighted
0.2 on every frame, tempo targets 1.5 classes wide, 2-D convolutions; today: --tempo-weight
0.2 --bpb-weight 0.2 --tempo-width 0), then today's script (1-D convolutions, every 8th
frame for the class heads, whole short songs among the windows, the downbeat loss doubled):
  train --seed 55 --run full2 --epochs 24 --steps 50 --batch 6 --lr 2e-3 --channels 40
        --valid-corpus ~/.cache/tabulette/corpus-small                      51.6 min
  train --seed 55 --run full3 --start full2 --epochs 8 --steps 50 --batch 6 --lr 1e-3
        --channels 40 --valid-corpus ~/.cache/tabulette/corpus-small        16.4 min
  train --seed 55 --run full4 --start full3 --epochs 40 --steps 150 --batch 8 --lr 1e-3
        --channels 40 --valid-songs 30 --tempo-weight 0.2 --bpb-weight 0.2 --tempo-width 0
        --down-weight 2 --short-share 0.2                13.9 min (stopped after epoch 8)
  train --seed 59 --run full6 --start full4 --epochs 12 --steps 150 --batch 8 --lr 6e-4
        (the rest as full4)                                                  23.4 min
  train --seed 61 --run full7 --start full6 --epochs 4 --steps 150 --batch 8 --lr 3e-4
        --click-share 0.15 --threads 5 (the rest as full4)                   6.1 min
  train --seed 62 --run full8 --start full7 --epochs 3 --steps 150 --batch 8 --lr 3e-4
        --click-share 0.3 --threads 6 (the rest as full4)                    3.0 min
  select --run full8 --candidates epoch-002,epoch-003,full7/epoch-004   (epoch-003: the best
        beat F + downbeat F on the valid split; full6 and full7 were chosen the same way,
        epoch-012 and epoch-004)
Tempo: from full3, the tempo and bar heads weighted 1.0 on every 8th frame, targets 3 % of
the tempo wide (today's defaults), the third stage with whole short songs:
  train --seed 55 --run long2 --start full3 --epochs 6 --steps 200 --batch 12 --lr 2e-3
        --channels 40 --valid-songs 40                                       34.5 min
  train --seed 56 --run tempo3 --start long2 --epochs 20 --steps 150 --batch 8 --lr 1e-3
        --channels 40 --valid-songs 30 --short-share 0.3                     42.4 min
  train --seed 60 --run tempo4 --start tempo3 --epochs 8 --steps 150 --batch 8 --lr 5e-4
        --channels 40 --valid-songs 30 --short-share 0.3                     18.0 min
  (tempo3 ran before 953d5bf: its click tracks were seed 56's labels over seed 55's
  features, which taught it no tempo on clicks; tempo4, with its own seed's, undid that.
  Run today, tempo3 reads its own seed's features.)
  Then the graph's tempo trunk (tempo4's epoch 7) grown to 64 channels, answering as before,
  and trained on (the tempo trunk shipped today):
  train --start-graph tempo --widen 64 --channels 64 --seed 78 --run wide1 --epochs 16
        --steps 150 --batch 8 --lr 5e-4 --short-share 0.3 --valid-songs 40 --threads 3
        (the graph of 90b0f30)                                               43.4 min
Bar head: the linear layer of BarHead over the frozen graph's windows of the train split and
of the click tracks of seeds 55, 59 and 60 (seed 62's scored only, as users' click tracks),
the weight decay chosen on the valid split's songs:
  bar --seed 64 --run full8 --tempo-from tempo4/epoch-007 --bar-run bar5
      --bar-clicks 55,59,60,62 --threads 4             7.8 min (most of it the features)
  export --run full8 --tempo-from tempo4/epoch-007 --bar-head bar5   (epoch-007: the best
        tempo figures on the valid split, whole songs then their first 20 s)
on the corpus of seed 54 (900 train songs), an AMD EPYC of 8 cores shared with other jobs,
3 torch threads unless given, torch 1.13 (Debian 12).

cut1, the beat trunk trained on below, for recordings that start on a beat: trained on from the
graph's beat trunk above (full8's; its own tempo and bar heads, not in the graph, left out of
the loss), with a fifth of the song windows the first window of 300 train songs cut to start on
a downbeat (`--cut-songs`; features made from the cut files):
  train --seed 77 --run cut1 --start-graph beats --channels 40 --epochs 6 --steps 150 --batch 8
        --lr 3e-4 --click-share 0.3 --slow-clicks 0.5 --zero-starts 0.3 --beat-starts 0.15
        --cut-songs 300 --cut-share 0.2 --tempo-weight 0 --bpb-weight 0 --tempo-width 0
        --down-weight 2 --short-share 0.2 --valid-songs 40 --threads 6            8.7 min
  select --run cut1 --candidates epoch-004,epoch-005,epoch-006 --select-by beat_f+downbeat_f
        (epoch-004)
  export --run cut1 --tempo-from graph --bar-head graph   (the graph of 685545b: full8's beats,
        tempo4's tempo, bar5)
on the corpus of seed 54 (1800 train songs), 2026-12-15, 8 cores (AMD EPYC), torch 1.13.
Then that one's tempo trunk replaced by wide1's last checkpoint, its beat trunk and bar head
kept (the graph of 90b0f30; corpus of seed 54, 900 train songs, 2026-12-16, 8 cores):
  export --run graph --tempo-from wide1/last --bar-head graph
Then both trunks of that one trained on with 1800 more songs of the train pool and
fonts, made with another corpus seed (the tempo trunk knew the 900 training songs' tempi by
heart), its bar head kept:
  tools/corpus/make_corpus.py --split train --songs 1800 --seed 55 --out ~/.cache/tabulette/corpus-s55
        (43 min, 6 jobs; the stems were deleted after, as this script reads only the mixes)
  train --seed 91 --run bmore1 --start-graph beats --channels 40 --epochs 12 (the rest as cut1)
        --threads 3 --more-train ~/.cache/tabulette/corpus-s55                    12.6 min
  train --start-graph tempo --channels 64 --seed 90 --run more1 --epochs 16 --steps 150 --batch 8
        --lr 5e-4 --short-share 0.3 --valid-songs 40 --threads 4 --more-train ~/.cache/tabulette/corpus-s55
                                                                                   20.4 min
  export --run bmore1 --checkpoint last --tempo-from more1/last --bar-head graph   (the graph of 1263ce9)
  train --start more1 --channels 64 --seed 92 --run more2 --epochs 16 --steps 150 --batch 8 --lr 2.5e-4
        --short-share 0.3 --valid-songs 40 --threads 3 --more-train ~/.cache/tabulette/corpus-s55  31.9 min
  export --run bmore1 --checkpoint last --tempo-from more2/last --bar-head graph   (the graph of dab12ce)
(corpus of seed 54 and the train split of seed 55, 2026-12-16, 8 cores).
Then that one's tempo trunk trained on with the train splits of two more corpus seeds:
  tools/corpus/make_corpus.py --split train --songs 1200 --seed 56 --out ~/.cache/tabulette/corpus-s56
        (about 30 min, 6 jobs)
  train --start-graph tempo --channels 64 --seed 96 --run more3 --epochs 16 --steps 150 --batch 8
        --lr 2.5e-4 --short-share 0.3 --valid-songs 40 --threads 4 --more-train ~/.cache/tabulette/corpus-s56
                                                                                   22.3 min
  train --start more3 --channels 64 --seed 97 --run more4 --lr 1.25e-4 (the rest as more3)      29.8 min
  tools/corpus/make_corpus.py --split train --songs 1500 --seed 57 --jobs 4 --out ~/.cache/tabulette/corpus-s57
        (about 60 min beside training; about 17 MB a song, 13 of them stems that rhythm training never reads)
  train --start more4 --channels 64 --seed 98 --run more5 --lr 2.5e-4 (the rest as more3)
        --more-train ~/.cache/tabulette/corpus-s56,~/.cache/tabulette/corpus-s57          23.7 min
  export --run graph --tempo-from more5/last --bar-head graph   (the graph of eb63df6)
(corpus of seed 54 and the train splits of seeds 56 and 57, 2026-12-16, 8 cores).
Then both trunks of that one trained on with a fifth corpus seed's train split too:
  tools/corpus/make_corpus.py --split train --songs 1500 --seed 58 --out ~/.cache/tabulette/corpus-s58
        (about 40 min, 6 jobs; a loop beside it deleted each finished song's stems)
  train --start more5 --channels 64 --seed 103 --run more7h --epochs 16 --steps 150 --batch 8 --lr 5e-4
        --short-share 0.3 --valid-songs 40 --threads 2
        --more-train ~/.cache/tabulette/corpus-s56,~/.cache/tabulette/corpus-s57,~/.cache/tabulette/corpus-s58
                                                                                   35.8 min
  train --start more7h --channels 64 --seed 104 --run more8 --epochs 5 --lr 1.25e-4 --click-share 0.15
        --threads 7 (the rest as more7h)                                            8.6 min
        (more7h read a 100 BPM click track in 4/4 at 50 BPM; more8, with clicks in 15 % of the windows, does not)
  train --seed 102 --run bmore3 --start-graph beats --channels 40 --epochs 12 (the rest as bmore1)
        --threads 3 --more-train (as more7h)                                       19.7 min
  export --run bmore3 --checkpoint last --tempo-from more8/last --bar-head graph   (the graph of 2084844)
(corpus of seed 54 and the train splits of seeds 56, 57 and 58, 2026-12-16, 8 cores).
Then the tempo trunk of that one (the graph of 2084844, read by --start-graph; a new
machine kept no checkpoints) trained on with a sixth corpus seed's train split beside seed 54's:
  tools/corpus/make_corpus.py --split train --songs 1500 --seed 59 --out ~/.cache/tabulette/corpus-s59
        (about 60 min beside the other splits and a build; a loop beside it deleted finished songs' stems)
  train --start-graph tempo --channels 64 --seed 106 --run more9 --epochs 10 --steps 150 --batch 8
        --lr 2.5e-4 --short-share 0.3 --click-share 0.15 --valid-songs 40 --threads 4
        --more-train ~/.cache/tabulette/corpus-s59                                   28.5 min
  export --run graph --tempo-from more9/last --bar-head graph   (the graph of 047c446)
(corpus of seed 54 and the train split of seed 59, 2026-12-17, 8 cores). The beat trunk trained on
beside it (bmore4) lost the 60 BPM click tracks' first downbeat: rhythm-runs.txt.
Today's graph: the beat trunk of that one (bmore3's, read by --start-graph) trained on with a seventh
corpus seed's train split beside seeds 54's and 59's, the slow click tracks drawn more often:
  tools/corpus/make_corpus.py --split train --songs 1500 --seed 60 --out ~/.cache/tabulette/corpus-s60
        (about 30 min, 6 jobs; a loop beside it deleted finished songs' stems)
  train --seed 110 --run bmore5 --start-graph beats --channels 40 --epochs 12 --steps 150 --batch 8
        --lr 3e-4 --click-share 0.3 --slow-clicks 0.7 --zero-starts 0.3 --beat-starts 0.15
        --cut-songs 300 --cut-share 0.2 --tempo-weight 0 --bpb-weight 0 --tempo-width 0
        --down-weight 2 --short-share 0.2 --valid-songs 40 --threads 3
        --more-train ~/.cache/tabulette/corpus-s59,~/.cache/tabulette/corpus-s60    17 min with its cut songs
  train --seed 112 --run bmore7 --start bmore5 --epochs 2 --lr 1e-4 --click-share 0.5 --slow-clicks 0.9
        --zero-starts 1.0 --threads 6 (the rest as bmore5 but --start-graph)  about 3.5 min with its click set
        (bmore5 placed the first click of a 60 BPM track in 4/4 17 ms late on the portable road; bmore7,
        with every click track starting on its first click, does not)
  export --run bmore7 --checkpoint last --tempo-from graph --bar-head graph   (today's graph: 047c446's
        tempo trunk (more9) and bar head)
(corpus of seed 54 and the train splits of seeds 59 and 60, 2026-12-17, 8 cores, beside two tempo runs that were
not shipped: rhythm-runs.txt).
Every other run, tried, withdrawn or shipped before, with its figures, and where the errors are:
rhythm-runs.txt beside this script.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

# Threads that wait by sleeping: on a machine shared with other jobs, spinning ones
# cost more than they save. Set before torch starts its thread pool.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
import clicks  # noqa: E402
import corpus  # noqa: E402
import features  # noqa: E402
import provenance  # noqa: E402
import rhythm_network as rn  # noqa: E402
from clicks import f_measure  # noqa: E402

FPS = 100
THREADS = 3
WINDOW, STEP, TRIM = 4096, 3584, 256  # the routes' rhythm windows (frames)
MODELS = os.path.join(provenance.REPO, "models")



def work(*parts):
    """A path in this network's training work folder."""
    return os.path.join(features.work_dir("rhythm"), *parts)


# ---------------------------------------------------------------- labels

def mark_beat(beat, down, f, is_down):
    """A beat's targets at frame f: 1 there, 0.5 on either side (inside the arrays)."""
    for off, v in ((-1, 0.5), (0, 1.0), (1, 0.5)):
        if 0 <= f + off < len(beat):
            beat[f + off] = max(beat[f + off], v)
            if is_down:
                down[f + off] = max(down[f + off], v)


class Song:
    """One song's cached features and its frame targets."""

    def __init__(self, song, cache):
        self.id = os.path.basename(song)
        self.x = features.rhythm(cache, song)
        lab = corpus.labels(song)
        n = len(self.x)
        self.frames = n
        self.beat = np.zeros(n, np.float32)
        self.down = np.zeros(n, np.float32)
        times = np.array([b["t"] for b in lab["beats"]], np.float64)
        first = np.array([b["position"] == 1 for b in lab["beats"]], bool)
        self.beat_times, self.down_times = times, times[first]
        for t, d in zip(times, first):
            mark_beat(self.beat, self.down, int(np.floor(t * FPS + 0.5)), d)
        self.bpb = int(lab["beats_per_bar"])
        # Chord changes, for --change-weight: marked as beats are.
        self.change = np.zeros(n, np.float32)
        chords = lab.get("chords") or []
        for a, b in zip(chords, chords[1:]):
            if a["class"] != b["class"]:
                mark_beat(self.change, self.change, int(np.floor(b["start"] * FPS + 0.5)), False)
        self.drums = bool(lab.get("has_drums", True))
        self.bpm = float(lab["tempo_bpm"])
        # Local tempo at every frame, from the tempo at each beat; frames well outside the
        # beats carry no tempo or metre target.
        curve = lab.get("tempo_curve") or [{"t": t, "bpm": self.bpm} for t in times]
        ct = np.array([c["t"] for c in curve]) if curve else times
        cb = np.array([c["bpm"] for c in curve]) if curve else np.full(len(times), self.bpm)
        grid = np.arange(n) / FPS
        self.tempo = np.clip(np.round(np.interp(grid, ct, cb)), 1, rn.TEMPO_CLASSES - 1).astype(np.int64)
        self.mask = np.zeros(n, np.float32)
        if len(times):
            lo, hi = int((times[0] - 1.0) * FPS), int((times[-1] + 1.0) * FPS)
            self.mask[max(lo, 0):max(hi, 0)] = 1.0


def load_songs(folders, cache):
    return [Song(s, cache) for s in folders]


# ---------------------------------------------------------------- the roads' scaling

def scale(x, low, high):
    """rhythm_inputs: (x - L) / (high - L), L = low + 1e-6 (1.0 everywhere for a flat run)."""
    lo = low + 1e-6
    if high - lo == 0:
        return np.ones_like(x)
    return ((x.astype(np.float64) - lo) / (high - lo)).astype(np.float32)


def windows(n):
    """Window starts of the routes for a song of n frames."""
    starts, start = [], 0
    while start < n:
        starts.append(start)
        if start + WINDOW >= n:
            break
        start += STEP
    return starts


def window_inputs(x):
    """The network inputs [1, WINDOW, 131] of a song's windows as both routes cut and scale
    them (the scale's range grows window by window), each with its count of song frames."""
    low = high = None
    for start in windows(len(x)):
        w = np.asarray(x[start:start + WINDOW])
        low = float(w.min()) if low is None else min(low, float(w.min()))
        high = float(w.max()) if high is None else max(high, float(w.max()))
        inp = np.zeros((1, WINDOW, rn.COLUMNS), np.float32)
        inp[0, :len(w), :rn.BANDS] = scale(w, low, high)
        yield torch.from_numpy(inp), len(w)


def predict_song(net, x):
    """The five outputs of a whole song, windowed, scaled and stitched as both routes do."""
    chunks = None
    for inp, frames in window_inputs(x):
        with torch.no_grad():
            beat, tempo, bpb = net.logits(inp)
        beat = torch.softmax(beat, 1)[0].numpy()
        outs = [beat[1] + beat[2], beat[1], beat[2], torch.softmax(tempo, 1)[0].numpy().T,
                torch.softmax(bpb, 1)[0].numpy().T]
        outs = [o[:frames] for o in outs]
        if chunks is None:
            chunks = [[o] for o in outs]
        else:
            for c, o in zip(chunks, outs):
                c[-1] = c[-1][:-TRIM]
                c.append(o[TRIM:])
    return [np.concatenate(c) for c in chunks]


# ---------------------------------------------------------------- augmentation (feature domain)

BAND_SHIFT = 0  # augment(): move the bands by up to this many, up or down (--band-shift)


def augment(x, rng):
    """Gain, equalisation and noise on the mel energies behind log(1 + e) features: exact
    for gain and for an equaliser smooth across a band, close for added noise. With
    BAND_SHIFT, the bands move too (roughly a change of key and timbre, which leaves the
    rhythm as it was), the edge band repeated."""
    if BAND_SHIFT:
        shift = int(rng.integers(-BAND_SHIFT, BAND_SHIFT + 1))
        x = np.take(x, np.clip(np.arange(rn.BANDS) - shift, 0, rn.BANDS - 1), axis=1)
    e = np.expm1(x.astype(np.float64))
    gain_db = rng.uniform(-15, 6)
    bands = np.arange(rn.BANDS) / (rn.BANDS - 1)
    eq_db = rng.uniform(-6, 6) * (bands - 0.5)  # tilt
    for _ in range(rng.integers(0, 3)):  # bumps
        eq_db += rng.uniform(-8, 8) * np.exp(-0.5 * ((bands - rng.uniform()) / rng.uniform(0.03, 0.2)) ** 2)
    e = e * 10 ** ((gain_db + eq_db) / 10)
    if rng.random() < 0.4:
        level = np.mean(e) * 10 ** (-rng.uniform(15, 45) / 10)
        shape = 10 ** (rng.uniform(-10, 0) * bands / 10)
        e = e + level * shape * rng.gamma(4.0, 0.25, size=e.shape)
    return np.log1p(e).astype(np.float32)


# ---------------------------------------------------------------- batches

def pick_window(n, rng, short_share):
    """Where a training window lies in a song of n frames: (whole short song?, start, end)."""
    clip = short_share > 0 and n > WINDOW // 8 and rng.random() < short_share
    if clip:
        length = int(rng.integers(WINDOW // 8, min(n, WINDOW) + 1))
        start = 0 if rng.random() < 0.5 else int(rng.integers(0, n - length + 1))
        return True, start, start + length
    if n <= WINDOW:
        start = 0
    elif rng.random() < 0.15:
        start = n - int(rng.integers(WINDOW // 8, WINDOW))  # a last, short window
    else:
        start = int(rng.integers(0, n - WINDOW + 1))
    return False, start, min(n, start + WINDOW)


def crop(song, rng, hints_share, short_share=0.0, stretch=None, from_beat=False, from_start=False):
    """One training input as the routes would give it: a 4096-frame window scaled with the
    extremes of everything up to its end, zero rows after the song's end; with the targets.
    A `short_share` of the windows are a whole short song: a clip of 5 to 41 s, from the
    song's start or from within it, scaled by its own extremes, zero rows after it.
    With `stretch` (share, widest factor), that share of the windows come from the song
    played faster or slower (see stretched_crop). With `from_start`, the window is the
    song's first 4096 frames (a cut song: see cut_songs)."""
    if from_start:
        clip, start, end = True, 0, min(song.frames, WINDOW)
    elif stretch and rng.random() < stretch[0]:
        return stretched_crop(song, rng, hints_share, short_share, stretch[1])
    elif from_beat:
        # A track that starts on one of its beats, as a user's click track starts on its
        # first click: the network sees no lead-in before that beat.
        start = min(int(np.floor(song.beat_times[int(rng.integers(len(song.beat_times)))] * FPS + 0.5)),
                    song.frames - 1)
        clip, end = True, min(song.frames, start + WINDOW)
    else:
        clip, start, end = pick_window(song.frames, rng, short_share)
    first = start if clip else 0  # where the extremes are taken from
    seen = augment(np.asarray(song.x[first:end]), rng)
    inp = np.zeros((WINDOW, rn.COLUMNS), np.float32)
    inp[:end - start, :rn.BANDS] = scale(seen[start - first:], float(seen.min()), float(seen.max()))
    m = end - start
    beat = np.zeros(WINDOW, np.float32)
    down = np.zeros(WINDOW, np.float32)
    tempo = np.zeros(WINDOW, np.int64)
    mask = np.zeros(WINDOW, np.float32)
    beat[:m], down[:m] = song.beat[start:end], song.down[start:end]
    tempo[:m], mask[:m] = song.tempo[start:end], song.mask[start:end]
    change = np.zeros(WINDOW, np.float32)
    change[:m] = song.change[start:end]
    if rng.random() < hints_share:
        # A few of the true beats as the kit's tracker's hints: 1 on the hinted frame.
        inside = song.beat_times[(song.beat_times * FPS >= start) & (song.beat_times * FPS < end)]
        downs = set(np.round(song.down_times * FPS).astype(int).tolist())
        for t in rng.choice(inside, size=min(len(inside), int(rng.integers(1, 9))), replace=False) if len(inside) else []:
            f = int(np.floor(t * FPS + 0.5))
            if start <= f < end:
                d = f in downs
                inp[f - start, rn.BANDS:] = (1.0, 1.0 if d else 0.0, 0.0 if d else 1.0)
    return inp, beat, down, tempo, mask, song.bpb, change


STRETCH_TEMPI = (40.0, 240.0)  # a stretched song's tempo stays in this range


def stretch_rate(song, rng, widest):
    """A tempo factor, log-uniform within 1/widest .. widest, that keeps the song's tempo
    within STRETCH_TEMPI."""
    low = max(1.0 / widest, STRETCH_TEMPI[0] / song.bpm)
    high = min(widest, STRETCH_TEMPI[1] / song.bpm)
    if low >= high:
        return 1.0
    return float(np.exp(rng.uniform(np.log(low), np.log(high))))


def stretched_crop(song, rng, hints_share, short_share, widest):
    """crop() of the song played `rate` times as fast, for tempi the trunk has not learnt
    by heart: frame j of the stretched song is the song's frame j * rate, read between
    frames (the log-mel features of a time-stretched song, close enough at rates near 1:
    the onsets keep their shape within a frame). Beats, downbeats and the tempo (times
    rate) follow; the scale's extremes are the song's own, which reading between frames
    cannot pass."""
    rate = stretch_rate(song, rng, widest)
    clip, start, end = pick_window(int(song.frames / rate), rng, short_share)
    m = end - start
    first = start if clip else 0
    source = np.arange(start, end) * rate  # the song's frame of each window frame
    lo, hi = int(first * rate), min(song.frames, int(np.ceil(source[-1])) + 2)
    seen = augment(np.asarray(song.x[lo:hi]), rng)
    at = np.clip(source - lo, 0, len(seen) - 1)
    below = np.floor(at).astype(int)
    above = np.minimum(below + 1, len(seen) - 1)
    frac = (at - below)[:, None].astype(np.float32)
    window = seen[below] * (1 - frac) + seen[above] * frac
    inp = np.zeros((WINDOW, rn.COLUMNS), np.float32)
    inp[:m, :rn.BANDS] = scale(window, float(seen.min()), float(seen.max()))
    beat = np.zeros(WINDOW, np.float32)
    down = np.zeros(WINDOW, np.float32)
    tempo = np.zeros(WINDOW, np.int64)
    mask = np.zeros(WINDOW, np.float32)
    downs = set(song.down_times.tolist())
    hinted = []
    for t in song.beat_times:
        f = int(np.floor(t * FPS / rate + 0.5)) - start
        if not 0 <= f < m:
            continue
        d = t in downs
        hinted.append((f, d))
        mark_beat(beat[:m], down[:m], f, d)
    nearest = np.minimum(np.round(source).astype(int), song.frames - 1)
    tempo[:m] = np.clip(np.round(song.tempo[nearest] * rate), 1, rn.TEMPO_CLASSES - 1)
    mask[:m] = song.mask[nearest]
    change = np.zeros(WINDOW, np.float32)
    change[:m] = song.change[nearest]
    if hinted and rng.random() < hints_share:
        for i in rng.choice(len(hinted), size=min(len(hinted), int(rng.integers(1, 9))), replace=False):
            f, d = hinted[i]
            inp[f, rn.BANDS:] = (1.0, 1.0 if d else 0.0, 0.0 if d else 1.0)
    return inp, beat, down, tempo, mask, song.bpb, change


SLOW_CLICKS_BPM = 80.0  # --slow-clicks draws from the click tracks below this tempo


def batch(songs, metronome, rng, size, click_share, hints_share, short_share=0.0, stretch=None, slow_clicks=0.0,
          beat_starts=0.0, cut=(), cut_share=0.0):
    items = []
    slow = [s for s in metronome if s.bpm < SLOW_CLICKS_BPM] if slow_clicks else []
    for _ in range(size):
        pool = metronome if metronome and rng.random() < click_share else songs
        # Drawn only when asked for: earlier runs' batches stay as they were.
        if pool is metronome and slow and rng.random() < slow_clicks:
            pool = slow
        from_beat = pool is not songs and beat_starts > 0 and rng.random() < beat_starts
        if pool is songs and cut and rng.random() < cut_share:
            items.append(crop(cut[int(rng.integers(len(cut)))], rng, hints_share, from_start=True))
            continue
        items.append(crop(pool[int(rng.integers(len(pool)))], rng, hints_share, short_share, stretch, from_beat))
    cols = list(zip(*items))
    inp = torch.from_numpy(np.stack(cols[0]))
    beat, down = torch.from_numpy(np.stack(cols[1])), torch.from_numpy(np.stack(cols[2]))
    tempo, mask = torch.from_numpy(np.stack(cols[3])), torch.from_numpy(np.stack(cols[4]))
    bpb = torch.tensor(cols[5], dtype=torch.int64)
    return inp, beat, down, tempo, mask, bpb, torch.from_numpy(np.stack(cols[6]))


def tempo_targets(tempo, width):
    """Soft tempo targets [b, classes, T] of the classes [b, T]: a Gaussian around the true
    class, `width` of the tempo wide (at least 1.5 classes), so that a near miss costs
    little at every tempo."""
    k = torch.arange(rn.TEMPO_CLASSES, dtype=torch.float32)
    g = torch.exp(-0.5 * ((k.view(1, -1) - k.view(-1, 1)) / torch.clamp(width * k.view(-1, 1), min=1.5)) ** 2)
    table = g / g.sum(1, keepdim=True)  # row c: the targets of class c
    return table[tempo].transpose(1, 2)


EDGE_FRAMES = 3  # --edge-weight weighs the beat losses on a window's first frames


def loss_of(net, b, weights=(0.2, 0.2, 0.0, 1.0), change_head=None, change_weight=0.0, edge_weight=1.0):
    """The summed loss and its parts; `weights` are the tempo and bar heads' weights, the
    tempo targets' relative width (0: the 1.5-class width of the first runs) and the
    downbeat loss's weight. With `change_head` (a 1x1 convolution over the trunk's
    features, not exported), the loss of finding the chord changes, `change_weight` times.
    `edge_weight` weighs the beat losses on each window's first EDGE_FRAMES frames: every
    recording has a start, yet a window of 4096 frames holds only a few of its frames."""
    inp, beat, down, tempo, mask, bpb, change = b
    # Tempo and metre change slowly: their losses on every 8th frame cost an eighth.
    if change_head is not None:
        lb, lt, lm, skip = net.logits(inp, every=8, with_skip=True)
    else:
        lb, lt, lm = net.logits(inp, every=8)
    tempo, mask = tempo[:, ::8], mask[:, ::8]
    lse = torch.logsumexp(lb, 1)
    log_beat = torch.logsumexp(lb[:, 1:], 1) - lse
    log_none = lb[:, 0] - lse
    log_down = lb[:, 2] - lse
    log_not_down = torch.logsumexp(lb[:, :2], 1) - lse
    log_plain = lb[:, 1] - lse
    log_not_plain = torch.logsumexp(lb[:, [0, 2]], 1) - lse
    plain = torch.clamp(beat - down, 0, 1)
    w = torch.ones(beat.shape[1])
    w[:EDGE_FRAMES] = edge_weight
    l_beat = -((beat * log_beat + (1 - beat) * log_none) * w).mean()
    l_down = -((down * log_down + (1 - down) * log_not_down) * w).mean()
    l_plain = -((plain * log_plain + (1 - plain) * log_not_plain) * w).mean()
    msum = mask.sum().clamp(min=1)
    l_tempo = -(tempo_targets(tempo, weights[2]) * F.log_softmax(lt, 1)).sum(1).mul(mask).sum() / msum
    l_bpb = F.cross_entropy(lm, bpb.view(-1, 1).expand(-1, lm.shape[2]).clamp(max=rn.BPB_CLASSES - 1),
                            reduction="none").mul(mask).sum() / msum
    total = l_beat + weights[3] * l_down + 0.5 * l_plain + weights[0] * l_tempo + weights[1] * l_bpb
    if change_head is None:
        return total, (l_beat, l_down, l_tempo, l_bpb)
    l_change = F.binary_cross_entropy_with_logits(change_head(skip)[:, 0], change)
    return total + change_weight * l_change, (l_beat, l_down, l_tempo, l_bpb, l_change)


# ---------------------------------------------------------------- metrics (validation)

def peaks(a, threshold):
    """Frames that are the maximum within +-7 frames and above the threshold, as seconds."""
    from scipy.ndimage import maximum_filter1d
    m = maximum_filter1d(a, 15)
    return np.flatnonzero((a == m) & (a > threshold)) / FPS


def histogram_peak(classes, count):
    return int(np.bincount(classes, minlength=count).argmax())


def tempo_right(estimate, bpm, factors=(1,)):
    """Whether a tempo is within 4 % of the label's tempo times one of `factors`."""
    return any(abs(estimate - f * bpm) <= 0.04 * f * bpm for f in factors)


def evaluate(net, songs):
    """Network-level figures: beat and downbeat F of the peaks of the activations, the share
    of songs whose most frequent tempo class is within 4 % of the truth (and at double or
    half), the share whose most frequent bar class is right, and the tempo share again on
    each song's first 20 s alone."""
    was_training = net.training
    net.eval()
    fb, fd, t4, t2, mb, t20, tr, tr2 = [], [], [], [], [], [], [], []
    for s in songs:
        beat, _, down, tempo, bpb = predict_song(net, s.x)
        fb.append(f_measure(peaks(beat, 0.3), s.beat_times))
        fd.append(f_measure(peaks(down, 0.3), s.down_times))
        est = histogram_peak(tempo.argmax(1), rn.TEMPO_CLASSES)
        t4.append(tempo_right(est, s.bpm))
        t2.append(tempo_right(est, s.bpm, (0.5, 1, 2, 1 / 3, 3)))
        est = densest_tempo(tempo.argmax(1))
        tr.append(tempo_right(est, s.bpm))
        tr2.append(tempo_right(est, s.bpm, (0.5, 1, 2)))
        mb.append(histogram_peak(bpb.argmax(1), rn.BPB_CLASSES) == s.bpb)
        # The song's first 20 s alone, as a short song would come.
        tempo = predict_song(net, s.x[:2000])[3]
        est = histogram_peak(tempo.argmax(1), rn.TEMPO_CLASSES)
        t20.append(tempo_right(est, s.bpm))
    net.train(was_training)
    return {"tempo_acc_20s": float(np.mean(t20)), "beat_f": float(np.mean(fb)), "downbeat_f": float(np.mean(fd)), "tempo_acc": float(np.mean(t4)),
            "tempo_acc_octave": float(np.mean(t2)), "metre_acc": float(np.mean(mb)),
            "tempo_route": float(np.mean(tr)), "tempo_route_octave": float(np.mean(tr2)), "songs": len(songs)}


# ---------------------------------------------------------------- steps

def split_songs(split, root=None, partial=False):
    """The songs of a split; with `partial`, a split still being made gives the songs
    finished so far (their labels.json written), in id order."""
    try:
        return corpus.songs(split, root)
    except FileNotFoundError:
        if not partial:
            raise
        folder = os.path.join(corpus.root(root), split)
        return sorted(os.path.join(folder, d) for d in os.listdir(folder)
                      if os.path.exists(os.path.join(folder, d, "labels.json")))


def cached_songs(split, root=None, partial=False):
    """Loaded songs of a split, their features computed first where missing."""
    folders = split_songs(split, root, partial)
    features.dump_rhythm(folders, features.cache_folder("rhythm", split, root))
    return load_songs(folders, features.cache_folder("rhythm", split, root))


def step_cache(args):
    os.makedirs(work(), exist_ok=True)
    for split in ("train", "valid", "test"):
        folders = split_songs(split)
        features.dump_rhythm(folders, features.cache_folder("rhythm", split))
        print(f"{split}: {len(folders)} songs cached", flush=True)
    print(f"clicks: {len(click_songs(args.seed))} tracks cached", flush=True)


def step_cut(args):
    """Songs of --split cut to start on a downbeat, as a corpus root of their own: run the
    roads on them with TB_CORPUS_DIR set to the root this prints."""
    songs = cut_songs(args.seed, args.cut_songs, args.split)
    print(f"{len(songs)} songs in {cut_root(args.seed, args.cut_songs, args.split)}", flush=True)


def click_songs(seed, zero_starts=0.0):
    """The click tracks of `seed`, their features computed first where missing (cached per
    set: every seed makes other tracks under the same names)."""
    tracks = clicks.click_tracks(seed, zero_starts=zero_starts)
    cache = work("features", "clicks", clicks.click_set(seed, zero_starts))
    features.dump_rhythm(tracks, cache)
    return load_songs(tracks, cache)


CUT_SECONDS = 45.0  # a cut song keeps this much after its cut: more than one window


def cut_songs(seed, count, split="train"):
    """`count` songs of `split`, each cut to start exactly on one of its downbeats (after the
    first 2 s): a recording that starts on its first bar. The mix from that beat on is
    written with its labels moved to the cut (made once, in the work folder), and its
    features are computed from the cut file, as the routes would see it; a train cut's
    file is dropped once its features are cached. A split other than train is written as
    a corpus root of its own (`cut_root`), for the roads."""
    import soundfile
    rng = np.random.default_rng(seed)
    folders = split_songs(split)
    picks = rng.choice(len(folders), size=min(count, len(folders)), replace=False)
    name = cut_name(seed, count, split)
    out = work("cut", name) if split == "train" else os.path.join(cut_root(seed, count, split), split)
    cache = work("features", "cut", name)
    songs, pending = [], []

    def cache_pending():
        features.dump_rhythm(pending, cache)
        if split == "train":
            # Training reads only the features: 300 cut mixes would hold about 4 GB.
            for folder in pending:
                if os.path.exists(os.path.join(folder, "mix.wav")):
                    os.remove(os.path.join(folder, "mix.wav"))
        pending.clear()

    for k in sorted(int(i) for i in picks):
        if len(pending) >= 32:  # every pending cut is written by now
            cache_pending()
        song, lab = folders[k], corpus.labels(folders[k])
        downs = [b["t"] for b in lab["beats"] if b["position"] == 1 and b["t"] >= 2.0]
        if len(downs) < 4:
            continue
        cut = downs[int(rng.integers(len(downs) // 2))]
        folder = os.path.join(out, os.path.basename(song))
        songs.append(folder)
        pending.append(folder)
        if os.path.exists(os.path.join(folder, "labels.json")):
            continue
        data, rate = soundfile.read(features.mix_path(song), dtype="float32", always_2d=True)
        first = int(round(cut * rate))
        os.makedirs(folder, exist_ok=True)
        soundfile.write(os.path.join(folder, "mix.wav"), data[first:first + int(CUT_SECONDS * rate)], rate,
                        subtype="FLOAT")
        moved = dict(lab, duration_s=min(CUT_SECONDS, len(data) / rate - cut))
        moved["beats"] = [dict(b, t=b["t"] - cut) for b in lab["beats"] if cut - 1e-6 <= b["t"] < cut + CUT_SECONDS]
        moved["downbeats"] = [t - cut for t in lab["downbeats"] if cut - 1e-6 <= t < cut + CUT_SECONDS]
        if lab.get("tempo_curve"):
            moved["tempo_curve"] = [dict(c, t=c["t"] - cut) for c in lab["tempo_curve"]
                                    if cut - 1e-6 <= c["t"] < cut + CUT_SECONDS]
        with open(os.path.join(folder, "labels.json.part"), "w") as fh:
            json.dump({key: v for key, v in moved.items() if key not in ("onsets", "chords", "segments")}, fh)
        os.replace(os.path.join(folder, "labels.json.part"), os.path.join(folder, "labels.json"))
    if split != "train":
        with open(os.path.join(out, "index.json"), "w") as fh:
            json.dump([os.path.basename(f) for f in songs], fh)
    cache_pending()
    return load_songs(songs, cache)


def cut_name(seed, count, split):
    """The folder name of the songs cut_songs cuts (and of their features)."""
    return f"seed-{seed}-{count}" if split == "train" else f"{split}-seed-{seed}-{count}"


def cut_root(seed, count, split):
    """The corpus root of a split other than train cut by cut_songs."""
    return work("cut", cut_name(seed, count, split))


def make_net(args):
    return rn.RhythmNetwork(channels=args.channels, levels=args.levels, kernel=args.kernel, dropout=args.dropout)


def step_train(args):
    rng = provenance.seeded(args.seed, THREADS)
    global BAND_SHIFT
    BAND_SHIFT = args.band_shift
    train = cached_songs("train", partial=args.partial)
    # More songs of the train pool and fonts, made from other corpus seeds: the tempo trunk
    # learns the training songs' tempi by heart long before the valid split's.
    more = [os.path.expanduser(root) for root in args.more_train.split(",")] if args.more_train else []
    for root in more:
        train += cached_songs("train", root, partial=args.partial)
    # Songs without drums hold most tempo errors (the octave is hardest to hear there).
    train += [s for s in train if not s.drums] * (args.no_drums_repeat - 1)
    # The metres other than 4 beats a bar, whose downbeats the bar head reads less well.
    train += [s for s in train if s.bpb != 4] * (args.metre_repeat - 1)
    valid = cached_songs("valid", args.valid_corpus)[:args.valid_songs]
    metronome = click_songs(args.seed, args.zero_starts) if args.click_share > 0 else []
    cut = cut_songs(args.seed, args.cut_songs) if args.cut_songs else []
    net = make_net(args)
    base_stages = None  # a run started from the graph: the graph's record of that trunk's runs
    if args.start:
        net.load_state_dict(torch.load(work(args.start, "last.pt")))
    elif args.start_graph:
        whole = graph_net(args.from_graph).net
        net = (whole.tempo_net if args.start_graph == "tempo" else whole.net).train()
        record = graph_record(args.from_graph)
        base_stages = record["tempo_from"]["stages"] if args.start_graph == "tempo" else record["stages"]
        if args.widen:
            net = rn.widened(net, args.widen).train()
        args.channels = net.front[0].out_channels  # what the run's checkpoints are loaded at
    print(f"{sum(p.numel() for p in net.parameters())} parameters; {len(train)} train, {len(valid)} valid songs, "
          f"{len(metronome)} click tracks", flush=True)
    stretch = tuple(float(v) for v in args.stretch.split(",")) if args.stretch else None
    trained = net.parameters()
    if args.beat_head_only:
        # The trunk stays as it is (and without dropout): only the beat head's 1x1 layer learns.
        net.eval()
        for q in net.parameters():
            q.requires_grad_(False)
        trained = list(net.beat.parameters())
        for q in trained:
            q.requires_grad_(True)
    change_head = None
    if args.change_weight > 0:
        change_head = torch.nn.Conv1d(net.front[0].out_channels, 1, 1)
        trained = list(trained) + list(change_head.parameters())
    opt = torch.optim.Adam(trained, lr=args.lr)
    total = args.epochs * args.steps
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=total, pct_start=0.1)
    out = work(args.run)
    os.makedirs(out, exist_ok=True)
    best, history, started = -1.0, [], time.time()
    for epoch in range(args.epochs):
        sums = 0.0
        for _ in range(args.steps):
            loss, parts = loss_of(net, batch(train, metronome, rng, args.batch, args.click_share, args.hints_share,
                                             args.short_share, stretch, args.slow_clicks, args.beat_starts, cut,
                                             args.cut_share),
                                  (args.tempo_weight, args.bpb_weight, args.tempo_width, args.down_weight),
                                  change_head, args.change_weight, args.edge_weight)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_([q for q in net.parameters() if q.requires_grad], 5.0)
            opt.step()
            sched.step()
            sums = sums + np.array([loss.item()] + [p.item() for p in parts])  # as many parts as loss_of gives
        figures = evaluate(net, valid)
        score = figures["beat_f"] + figures["downbeat_f"] + figures["tempo_acc"] + figures["metre_acc"]
        history.append({"epoch": epoch + 1, "loss": (sums / args.steps).round(4).tolist(), "valid": figures,
                        "minutes": round((time.time() - started) / 60, 1)})
        print(json.dumps(history[-1]), flush=True)
        torch.save(net.state_dict(), os.path.join(out, "last.pt"))
        torch.save(net.state_dict(), os.path.join(out, f"epoch-{epoch + 1:03d}.pt"))
        if score > best:
            best = score
            torch.save(net.state_dict(), os.path.join(out, "best.pt"))
    with open(os.path.join(out, "run.json"), "w") as fh:
        json.dump({"args": vars(args), "base_stages": base_stages, "train_songs": len(train),
                   "more_train": [provenance.corpus_record(root) for root in more],
                   "valid_songs": len(valid), "history": history, "minutes": round((time.time() - started) / 60, 1),
                   "machine": provenance.machine(THREADS)}, fh, indent=1)


def _score_checkpoint(job):
    path, settings = job
    torch.set_num_threads(1)
    net = make_net(argparse.Namespace(**settings))
    net.load_state_dict(torch.load(path))
    return evaluate(net, cached_songs("valid"))


def step_select(args):
    """Early stopping on the valid split of the corpus, after training: scores the
    checkpoints named by --candidates (this run's epoch checkpoints by default; "RUN/NAME"
    names another run's) on the whole valid split, one process each, and makes the best
    one this run's best.pt. Training may have watched a smaller valid split (one still
    being made when it started)."""
    from concurrent.futures import ProcessPoolExecutor
    out = work(args.run)
    with open(os.path.join(out, "run.json")) as fh:
        run = json.load(fh)
    names = args.candidates.split(",") if args.candidates else \
        sorted(f[:-3] for f in os.listdir(out) if f.startswith("epoch-") and f.endswith(".pt"))
    paths = [work(n + ".pt") if "/" in n else os.path.join(out, n + ".pt") for n in names]
    cached_songs("valid")  # features first, once
    with ProcessPoolExecutor(THREADS) as pool:
        scores = dict(zip(names, pool.map(_score_checkpoint, [(p, run["args"]) for p in paths])))
    for name in names:
        print(name, json.dumps(scores[name]), flush=True)

    def total(f):
        if args.select_by:  # the named figures (or sums, a+b), the first deciding, the next breaking ties
            return tuple(sum(f[p] for p in k.split("+")) for k in args.select_by.split(","))
        return f["beat_f"] + f["downbeat_f"] + f["tempo_acc"] + f["metre_acc"]
    chosen = max(names, key=lambda n: total(scores[n]))
    shutil.copyfile(paths[names.index(chosen)], os.path.join(out, "best.pt"))
    run["selected"] = {"checkpoint": chosen, "valid": scores}
    with open(os.path.join(out, "run.json"), "w") as fh:
        json.dump(run, fh, indent=1)
    print("chosen", chosen, flush=True)


def run_stages(name):
    """The runs a run started from, first to last: each one's settings and run time (a run
    started from a committed graph: the graph's record of that trunk's runs first)."""
    stages = []
    while name:
        with open(work(name, "run.json")) as fh:
            r = json.load(fh)
        stages.insert(0, {"run": name, "settings": {k: v for k, v in r["args"].items() if k != "step"},
                          "train_songs": r.get("train_songs"), "minutes": r["minutes"]})
        if r.get("more_train"):
            stages[0]["more_train"] = r["more_train"]
        name = r["args"].get("start")
        if not name and r.get("base_stages"):
            stages[:0] = r["base_stages"]
    return stages


def shipped_net(args, checkpoint="best", bar_head=True):
    """--run's network at `checkpoint`, with --tempo-from's tempo head (and bar head with
    --bar-with-tempo) and --bar-head's bar head: the run's record and settings, the
    network, the tempo run's stages. --run graph is the network of --from-graph, its
    tempo trunk replaced by --tempo-from's, its record the graph's own."""
    if args.run == "graph":
        record = graph_record(args.from_graph)
        whole, tempo_stages = graph_net(args.from_graph), record["tempo_from"]["stages"]
        if args.tempo_from and args.tempo_from != "graph":  # graph: its own tempo trunk
            tempo_run, tempo_checkpoint = args.tempo_from.split("/")
            _, _, whole.net.tempo_net = provenance.load_run(work(tempo_run), make_net, tempo_checkpoint)
            tempo_stages = run_stages(tempo_run)
        if bar_head and args.bar_head and args.bar_head != "graph":
            whole.bar = fitted_bar_head(args.bar_head)
        net = whole if bar_head else whole.net
        return record, argparse.Namespace(**record["settings"]), net.eval(), tempo_stages
    run, saved, net = provenance.load_run(work(args.run), make_net, checkpoint)
    tempo_stages = None
    # The committed graph, read once, for the parts of it kept under a beat trunk trained again.
    graph = graph_net(args.from_graph) if "graph" in (args.tempo_from, args.bar_head) else None
    if args.tempo_from == "graph":
        tempo_net = graph.net.tempo_net
        tempo_stages = graph_record(args.from_graph)["tempo_from"]["stages"]
        net = rn.TempoFrom(net, tempo_net, args.bar_with_tempo).eval()
    elif args.tempo_from:
        tempo_run, tempo_checkpoint = args.tempo_from.split("/")
        _, _, tempo_net = provenance.load_run(work(tempo_run), make_net, tempo_checkpoint)
        net, tempo_stages = rn.TempoFrom(net, tempo_net, args.bar_with_tempo).eval(), run_stages(tempo_run)
    if bar_head and args.bar_head == "graph":  # the committed graph's bar head, as it is
        net = rn.WithBarHead(net, graph.bar).eval()
    elif bar_head and args.bar_head:
        net = rn.WithBarHead(net, fitted_bar_head(args.bar_head)).eval()
    return run, saved, net, tempo_stages


def fitted_bar_head(name):
    """The BarHead the bar step wrote under `name`."""
    with open(work(name, "run.json")) as fh:
        head = rn.BarHead(json.load(fh)["args"].get("bar_hidden", 0))
    head.load_state_dict(torch.load(work(name, "bar.pt")))
    return head


def window_bar_features(net, songs):
    """BarHead features of every window the routes would cut from each song: [n, 34], the
    songs' bar classes [n] and song indices [n]."""
    net.eval()  # a network being trained has its dropout on
    head = rn.BarHead()
    rows, classes, index = [], [], []
    for i, s in enumerate(songs):
        for inp, _ in window_inputs(s.x):
            with torch.no_grad():
                beat, tempo, _ = net.logits(inp)
                rows.append(head.features(torch.softmax(beat, 1).unsqueeze(3), tempo.unsqueeze(3))[0])
            classes.append(s.bpb)
            index.append(i)
    return torch.stack(rows), torch.tensor(classes), np.array(index)


def song_accuracy(scores, classes, index):
    """Share of songs whose most frequent window class is right."""
    guess = scores.argmax(1).numpy()
    right = [np.bincount(guess[index == i], minlength=rn.BPB_CLASSES).argmax() == int(classes[index == i][0])
             for i in np.unique(index)]
    return float(np.mean(right))


def step_bar(args):
    """Fits the BarHead's linear layer on the frozen network's windows of the train split
    and of the click tracks of --bar-clicks but the last seed (full batch, cross-entropy),
    the weight decay chosen on the valid split's songs; the last seed's click tracks are
    scored only, as users' click tracks."""
    provenance.seeded(args.seed, THREADS)
    started = time.time()
    seeds = [int(seed) for seed in args.bar_clicks.split(",")] if args.bar_clicks else []
    held = seeds.pop() if seeds else None
    # The features of a network and click seeds, kept: refits with other settings reuse them.
    key = "-".join([args.run, (args.tempo_from or "").replace("/", "-"), "bar" if args.bar_with_tempo else "",
                    args.bar_clicks or ""] + ([args.checkpoint] if args.checkpoint != "best" else []))
    cache = work("bar-features", key + ".pt")
    if os.path.exists(cache):
        x, y, index, vx, vy, vindex, cx, cy, cindex = torch.load(cache)
    else:
        _, _, net, _ = shipped_net(args, args.checkpoint, bar_head=False)
        x, y, index = window_bar_features(net, cached_songs("train") + [s for seed in seeds for s in click_songs(seed)])
        vx, vy, vindex = window_bar_features(net, cached_songs("valid"))
        cx, cy, cindex = window_bar_features(net, click_songs(held)) if held is not None else (None, None, None)
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        torch.save((x, y, index, vx, vy, vindex, cx, cy, cindex), cache)
    mean, std = x.mean(0), x.std(0) + 1e-6
    fits = {}
    for decay in (1e-4, 1e-3, 1e-2, 1e-1):
        torch.manual_seed(args.seed)
        linear = rn.BarHead(args.bar_hidden).linear
        opt = torch.optim.Adam(linear.parameters(), lr=1e-2, weight_decay=decay)
        for _ in range(2000):
            loss = F.cross_entropy(linear((x - mean) / std), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
        with torch.no_grad():
            figures = {"train_loss": round(loss.item(), 4),
                       "train_songs": song_accuracy(linear((x - mean) / std), y, index),
                       "valid_songs": song_accuracy(linear((vx - mean) / std), vy, vindex)}
            if held is not None:
                figures["held_out_clicks"] = song_accuracy(linear((cx - mean) / std), cy, cindex)
        print(decay, json.dumps(figures), flush=True)
        fits[decay] = (figures, linear)
    decay = max(fits, key=lambda d: fits[d][0]["valid_songs"])
    linear = fits[decay][1]
    head = rn.BarHead(args.bar_hidden)
    head.linear.load_state_dict(linear.state_dict())
    first = head.linear if not args.bar_hidden else head.linear[0]
    with torch.no_grad():  # the standardisation folded into the first layer
        first.weight.copy_(first.weight / std)
        first.bias.copy_(first.bias - first.weight @ mean)
        check = song_accuracy(head.linear(vx), vy, vindex)
    out = work(args.bar_run)
    os.makedirs(out, exist_ok=True)
    torch.save(head.state_dict(), os.path.join(out, "bar.pt"))
    with open(os.path.join(out, "run.json"), "w") as fh:
        json.dump({"args": vars(args), "windows": {"train": len(y), "valid": len(vy)},
                   "fits": {str(d): f for d, (f, _) in fits.items()}, "chosen_decay": decay,
                   "valid_songs_folded": check, "minutes": round((time.time() - started) / 60, 1),
                   "machine": provenance.machine(THREADS)}, fh, indent=1)
    print("chosen", decay, "valid songs", check, flush=True)


def bar_record(name):
    with open(work(name, "run.json")) as fh:
        r = json.load(fh)
    return {"run": name, "settings": {k: v for k, v in r["args"].items() if k != "step"}, "windows": r["windows"],
            "fits": r["fits"], "chosen_decay": r["chosen_decay"], "minutes": r["minutes"]}


def step_export(args):
    torch.set_num_threads(THREADS)
    run, saved, net, tempo_stages = shipped_net(args, args.checkpoint)
    valid = evaluate(net, cached_songs("valid"))
    test = evaluate(net, cached_songs("test"))
    over_graph = args.run == "graph"
    stages = run["stages"] if over_graph else run_stages(args.run)
    portable = os.path.join(MODELS, "translated-models", "rhythm.onnx")
    kit = os.path.join(MODELS, "kit", "DownbeatTrackerCondMPS.mlmodelc", "model.onnx")
    os.makedirs(os.path.dirname(portable), exist_ok=True)
    os.makedirs(os.path.dirname(kit), exist_ok=True)
    ops = rn.export(net, portable)
    shutil.copyfile(portable, kit)
    digest = provenance.sha256(portable)
    record = {
        "network": "rhythm (DownbeatTrackerCondMPS)",
        "files": ["translated-models/rhythm.onnx", "kit/DownbeatTrackerCondMPS.mlmodelc/model.onnx"],
        "sha256": digest,
        "parameters": sum(p.numel() for p in net.parameters()),
        "operators": ops,
        "script": "tools/training/train_rhythm.py",
        "script_commit": provenance.git_commit(),
        "seed": saved.seed,
        "beats_from": "the committed graph's beat trunk and bar head (their record below)" if over_graph else None,
        "settings": {k: v for k, v in vars(saved).items() if k not in ("step",)},
        "corpus": provenance.corpus_record(),
        # The train splits of other seeds' corpora that any stage learnt from (--more-train).
        "more_train": list({c["root"]: c for stage in stages + (tempo_stages or [])
                            for c in stage.get("more_train", [])}.values()),
        "click_tracks": clicks.COUNT if saved.click_share > 0 else 0,
        "training_minutes": round(sum(stage["minutes"] for stage in stages + (tempo_stages or [])), 1),
        "machine": run["machine"], "stages": stages,
        "selected": run["selected"] if over_graph else (run.get("selected", {}).get("checkpoint")
                                                        if args.checkpoint == "best" else args.checkpoint),
        "tempo_from": {"checkpoint": args.tempo_from, "bar_head_too": args.bar_with_tempo,
                       "stages": tempo_stages} if args.tempo_from else None,
        "bar_head": run["bar_head"] if over_graph else graph_record(args.from_graph)["bar_head"]
        if args.bar_head == "graph" else bar_record(args.bar_head) if args.bar_head else None,
        "metrics_at_export": {"valid": valid, "test": test,
                              "note": "network-level: peaks of the activations (threshold 0.3, +-70 ms), most "
                                      "frequent tempo and bar class; the roads' figures are in the README"},
    }
    for path in (os.path.join(MODELS, "translated-models", "rhythm.json"),
                 os.path.join(MODELS, "kit", "DownbeatTrackerCondMPS.json")):
        with open(path, "w") as fh:
            json.dump(record, fh, indent=1)
            fh.write("\n")
    print(json.dumps({"valid": valid, "test": test}, indent=1))


# ---------------------------------------------------------------- tempo head (octave errors)

TEMPO_EVERY = 16  # the tempo head's loss and figures read every 16th frame


def graph_record(path):
    """The provenance record committed beside an exported graph."""
    with open(os.path.splitext(path)[0] + ".json") as fh:
        return json.load(fh)


def graph_net(path):
    """The network of a committed rhythm graph as torch modules (the bar head's and both
    trunks' weights read from its initializers): the starting point when the runs behind it
    are not on this machine."""
    import onnx
    from onnx import numpy_helper
    weights = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in onnx.load(path).graph.initializer}
    # Each trunk's width from its first layer: the two need not match.
    width = {trunk: weights[f"net.net.{trunk}.front.0.weight"].shape[0] for trunk in ("net", "tempo_net")}
    net = rn.WithBarHead(rn.TempoFrom(rn.RhythmNetwork(channels=width["net"]),
                                      rn.RhythmNetwork(channels=width["tempo_net"])), rn.BarHead())
    state = net.state_dict()
    # The graph keeps only the heads it uses; the others stay as made.
    state.update({k: weights["net." + k] for k in state if "net." + k in weights})
    net.load_state_dict(state)
    return net.eval()


def densest_tempo(classes):
    """The routes' tempo rule: the peak of the frame classes' histogram, each class scored by
    its neighbours from 2/3 to 1.5 times it, weighted 1 / (distance + 1); a later class must
    beat the integer part of the best score so far."""
    hist = np.bincount(np.clip((np.asarray(classes) * 251 / 250.0).astype(int), 0, 250), minlength=251)
    peak, best = 0, 0
    for c in range(rn.TEMPO_CLASSES):
        low, high = max(1, int(2.0 * c / 3.0)), min(250, int(1.5 * c))
        if low > high:
            continue
        w = 1.0 / (np.abs(np.arange(low, high + 1) - c) + 1)
        score = (hist[low:high + 1] * w).sum() / w.sum()
        if score > best:
            peak, best = c, int(score)
    return peak


def window_tempo_data(net, songs):
    """Per window the routes cut: the TempoHead's features [inputs, 251], the frozen tempo
    scores at every TEMPO_EVERY-th frame, their targets and mask, and which of those frames
    the routes keep when they stitch the windows; per song its windows and tempo."""
    head = rn.TempoHead()
    rows = {"x": [], "scores": [], "tempo": [], "mask": [], "kept": []}
    index = []
    at = np.arange(0, WINDOW, TEMPO_EVERY)
    for s in songs:
        starts = windows(s.frames)
        for i, (inp, frames) in enumerate(window_inputs(s.x)):
            with torch.no_grad():
                beat, tempo, _ = net.logits(inp)
                rows["x"].append(head.features(torch.softmax(beat, 1).unsqueeze(3), tempo.unsqueeze(3))[0, :, :, 0])
            rows["scores"].append(tempo[0, :, ::TEMPO_EVERY].half())
            inside = at < frames
            target, mask = np.zeros(len(at), np.int64), np.zeros(len(at), np.float32)
            target[inside], mask[inside] = s.tempo[starts[i] + at[inside]], s.mask[starts[i] + at[inside]]
            rows["tempo"].append(torch.from_numpy(target))
            rows["mask"].append(torch.from_numpy(mask))
            low, high = TRIM if i else 0, frames - TRIM if i < len(starts) - 1 else frames
            rows["kept"].append(torch.from_numpy((at >= low) & (at < high)))
        index.append((len(starts), s.bpm))
    return {k: torch.stack(v) for k, v in rows.items()}, index


def route_tempo_figures(data, index, bias=None):
    """Tempo within 4 % (and at double or half) of the routes' rule on each song's stitched
    frame classes, and the right songs by label tempo (<80, 80-140, >=140 BPM)."""
    scores = data["scores"].float() + (0 if bias is None else bias.unsqueeze(2))
    classes = scores.argmax(1).numpy()
    right, octave, bands, first = [], [], {"<80": [], "80-140": [], ">=140": []}, 0
    for count, bpm in index:
        kept = data["kept"][first:first + count].numpy()
        peak = densest_tempo(np.repeat(classes[first:first + count][kept], TEMPO_EVERY))
        first += count
        right.append(tempo_right(peak, bpm))
        octave.append(tempo_right(peak, bpm, (0.5, 1, 2)))
        bands["<80" if bpm < 80 else "80-140" if bpm < 140 else ">=140"].append(right[-1])
    return {"tempo_acc": round(float(np.mean(right)), 4), "tempo_acc_octave": round(float(np.mean(octave)), 4),
            "right_by_tempo": {k: f"{sum(v)}/{len(v)}" for k, v in bands.items()}}


def step_tempo(args):
    """Fits a TempoHead on the frozen graph's windows of the train split (the frame loss of
    the tempo trunk, with the head's bias added to every frame's scores), settings chosen on
    the valid split's songs by the routes' own tempo rule."""
    provenance.seeded(args.seed, THREADS)
    started = time.time()
    net = graph_net(args.from_graph)
    train, train_index = window_tempo_data(net, cached_songs("train", partial=args.partial))
    valid, valid_index = window_tempo_data(net, cached_songs("valid"))
    mean, std = train["x"].mean((0, 2), keepdim=True), train["x"].std((0, 2), keepdim=True) + 1e-6
    x, scores = (train["x"] - mean) / std, train["scores"][:, :, ::4].float()  # the loss on every 64th frame
    targets, mask = tempo_targets(train["tempo"][:, ::4], 0.03), train["mask"][:, ::4]
    figures = {"frozen": {"train": route_tempo_figures(train, train_index),
                          "valid": route_tempo_figures(valid, valid_index)}}
    print("frozen", json.dumps(figures["frozen"]), flush=True)
    heads = {}
    for hidden in (8, 16, 32):
        for decay in (1e-3, 1e-2):
            torch.manual_seed(args.seed)
            head = rn.TempoHead(hidden)
            opt = torch.optim.Adam(head.net.parameters(), lr=3e-3, weight_decay=decay)
            for _ in range(300):
                bias = head.net(x.unsqueeze(3)).reshape(len(x), rn.TEMPO_CLASSES, 1)
                loss = -(targets * F.log_softmax(scores + bias, 1)).sum(1).mul(mask).sum() / mask.sum()
                opt.zero_grad()
                loss.backward()
                opt.step()
            with torch.no_grad():
                first = head.net[0]  # the standardisation folded into the first layer
                first.weight.copy_(first.weight / std.reshape(1, -1, 1, 1))
                first.bias.copy_(first.bias - (first.weight * mean.reshape(1, -1, 1, 1)).sum((1, 2, 3)))
                bias = head.net(valid["x"].unsqueeze(3)).reshape(-1, rn.TEMPO_CLASSES)
            name = f"hidden {hidden}, decay {decay:g}"
            figures[name] = {"train_loss": round(loss.item(), 4),
                             "valid": route_tempo_figures(valid, valid_index, bias)}
            print(name, json.dumps(figures[name]), flush=True)
            heads[name] = head
    chosen = max(heads, key=lambda n: figures[n]["valid"]["tempo_acc"] + figures[n]["valid"]["tempo_acc_octave"])
    out = work(args.tempo_run)
    os.makedirs(out, exist_ok=True)
    torch.save(heads[chosen].state_dict(), os.path.join(out, "tempo.pt"))
    with open(os.path.join(out, "run.json"), "w") as fh:
        json.dump({"args": vars(args), "windows": {"train": len(x), "valid": len(valid["x"])},
                   "songs": {"train": len(train_index), "valid": len(valid_index)}, "figures": figures,
                   "chosen": chosen, "minutes": round((time.time() - started) / 60, 1),
                   "machine": provenance.machine(THREADS)}, fh, indent=1)
    print("chosen", chosen, json.dumps(figures[chosen]["valid"]), flush=True)


# ---------------------------------------------------------------- the roads (tuning on valid)

def road_scores(doc, lab):
    """Beat and downbeat F (+-70 ms), tempo within 4 % (and at double or half), metre."""
    beats = [b["t"] for b in doc.get("beats", [])]
    downs = [b["t"] for b in doc.get("downbeats", [])]
    truth = [b["t"] for b in lab["beats"]]
    # As the harness reads it: the median beat interval (the kit's "Tempo" is a map, one
    # entry a beat, so its first entry is only the first interval).
    gaps = np.diff(beats)
    gaps = gaps[gaps > 0]
    tempo = 60.0 / float(np.median(gaps)) if len(gaps) else (doc.get("Tempo") or [{}])[0].get("tempo", 0.0)
    sig = (doc.get("time_signatures") or [{}])[0].get("signature", "0/0")
    bpm = lab["tempo_bpm"]
    first = lab["downbeats"][0] if lab["downbeats"] else None
    return {"beat_f": f_measure(beats, truth), "downbeat_f": f_measure(downs, lab["downbeats"]),
            "first_downbeat": float(first is not None and any(abs(d - first) <= 0.07 for d in downs)),
            "tempo_acc": float(tempo_right(tempo, bpm)),
            "tempo_acc_octave": float(tempo_right(tempo, bpm, (0.5, 1, 2))),
            "metre_acc": float(int(sig.split("/")[0]) == lab["beats_per_bar"])}


def step_roads(args):
    """Both roads on the first --songs songs of --split with this run's network: the
    portable one (tb_backends_tool rhythm on a models folder made here, with the test
    folder's stand-in chord network) and the kit's (TBRhythmAnalysis on the build's test
    kit, whose framework resources get this network). Tuning only: the build's resource
    holds this network until the build lays out its own again."""
    from concurrent.futures import ThreadPoolExecutor
    torch.set_num_threads(THREADS)
    out = work(args.run)
    net = shipped_net(args, args.checkpoint)[2]
    if args.tempo_from:
        out = os.path.join(out, "with-" + args.tempo_from.replace("/", "-") + ("-bar" if args.bar_with_tempo else ""))
    if args.bar_head:
        out = os.path.join(out, "bar-" + args.bar_head)
    models = os.path.join(out, "roads", "models")
    folder = os.path.join(models, "translated-models")
    os.makedirs(folder, exist_ok=True)
    rn.export(net, os.path.join(folder, "rhythm.onnx"))
    stand_ins = os.path.join(provenance.REPO, "engine", "backends", "testdata", "translated-models")
    for name in ("chords.onnx", "chord-decoder.json"):
        shutil.copyfile(os.path.join(stand_ins, name), os.path.join(folder, name))
    subprocess.run([sys.executable, os.path.join(HERE, "write_manifest.py"), folder], check=True)
    build = os.environ.get("TB_BUILD_DIR") or os.path.join(provenance.REPO, "build-release")
    resource = os.path.join(build, "frameworks", "TBModelRuntime.framework", "Versions", "A", "Resources",
                            "DownbeatTrackerCondMPS.mlmodelc")
    if "kit" in args.road_list:
        if os.path.islink(resource):
            # A build without the tests links the folder to models/kit: writing through the link
            # would replace the committed network. The build's own folder takes this one, and
            # the build's next run links models/kit again (its stamp is gone).
            os.unlink(resource)
            os.makedirs(resource)
            stamp = os.path.join(build, "kit", "machine_learning", "DownbeatTrackerCondMPS.linked")
            if os.path.exists(stamp):
                os.remove(stamp)
        shutil.copyfile(os.path.join(folder, "rhythm.onnx"), os.path.join(resource, "model.onnx"))
    songs = split_songs(args.split)[:args.songs]
    env = dict(os.environ, TABULETTE_MODELS_DIR=models)
    results = os.path.join(out, "roads", args.split)
    os.makedirs(results, exist_ok=True)

    def one(song):
        lab = corpus.labels(song)
        row = {}
        for road, cmd in (("portable", [features.tool("tb_backends_tool"), "rhythm", "--audio", features.mix_path(song),
                                        "--out"]),
                          ("kit", [os.path.join(build, "bin", "TBRhythmAnalysis"), os.path.join(build, "testkit"),
                                   features.mix_path(song)])):
            if road not in args.road_list:
                continue
            path = os.path.join(results, f"{os.path.basename(song)}.{road}.json")
            r = subprocess.run(cmd + [path], env=env, capture_output=True, text=True)
            doc = json.load(open(path)) if r.returncode == 0 and os.path.exists(path) else {}
            row[road] = road_scores(doc, lab)
        return row

    with ThreadPoolExecutor(3) as pool:
        rows = list(pool.map(one, songs))
    summary = {road: {k: round(float(np.mean([r[road][k] for r in rows])), 4) for k in rows[0][road]}
               for road in rows[0]}
    print(json.dumps({"split": args.split, "songs": len(rows), "roads": summary}, indent=1))


def main():
    global THREADS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("step", choices=["cache", "train", "select", "bar", "tempo", "export", "all", "roads",
                                         "cut"])
    p.add_argument("--seed", type=int, default=55)
    p.add_argument("--run", default="run", help="checkpoint folder name under the work folder")
    p.add_argument("--epochs", type=int, default=40)
    p.add_argument("--steps", type=int, default=100, help="steps per epoch")
    p.add_argument("--batch", type=int, default=6)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--channels", type=int, default=32)
    p.add_argument("--levels", type=int, default=11)
    p.add_argument("--kernel", type=int, default=5)
    p.add_argument("--dropout", type=float, default=0.1)
    p.add_argument("--click-share", type=float, default=0.06, help="share of training windows from click tracks")
    p.add_argument("--slow-clicks", type=float, default=0.0,
                   help="train: share of the click windows from tracks below %g BPM" % SLOW_CLICKS_BPM)
    p.add_argument("--zero-starts", type=float, default=0.0,
                   help="train: share of the click tracks whose first click is at 0 s")
    p.add_argument("--beat-starts", type=float, default=0.0,
                   help="train: share of the click windows that start on one of the track's beats")
    p.add_argument("--cut-songs", type=int, default=0,
                   help="train: this many train songs cut to start on a downbeat (see cut_songs)")
    p.add_argument("--cut-share", type=float, default=0.0,
                   help="train: share of the song windows that are a cut song's first window")
    p.add_argument("--hints-share", type=float, default=0.2, help="share of training windows given hint columns")
    p.add_argument("--tempo-weight", type=float, default=1.0, help="weight of the tempo head's loss")
    p.add_argument("--bpb-weight", type=float, default=1.0, help="weight of the bar head's loss")
    p.add_argument("--tempo-width", type=float, default=0.03,
                   help="tempo targets' width, a share of the tempo (0: 1.5 classes)")
    p.add_argument("--down-weight", type=float, default=1.0, help="weight of the downbeat loss")
    p.add_argument("--edge-weight", type=float, default=1.0,
                   help="train: weight of the beat losses on a window's first %d frames" % EDGE_FRAMES)
    p.add_argument("--short-share", type=float, default=0.0,
                   help="share of training windows that are a whole short song (a clip of 5 to 41 s)")
    p.add_argument("--partial", action="store_true",
                   help="train on the songs of a train split still being made")
    p.add_argument("--valid-corpus", help="take the valid split from this corpus root")
    p.add_argument("--more-train", help="train: also the train splits of these corpus roots (comma-separated), "
                   "made with other seeds")
    p.add_argument("--valid-songs", type=int, help="train: watch only the first N valid songs "
                   "(select scores the whole split)")
    p.add_argument("--start", help="train: start from this run's last checkpoint")
    p.add_argument("--beat-head-only", action="store_true",
                   help="train: only the beat head (beats and downbeats) learns; the trunk stays frozen")
    p.add_argument("--start-graph", choices=["beats", "tempo"],
                   help="train: start from this trunk of --from-graph (at its own width, or --widen's)")
    p.add_argument("--widen", type=int, help="train --start-graph: grow the trunk to this many channels first "
                   "(it answers as before)")
    p.add_argument("--band-shift", type=int, default=0, help="train: move the mel bands of each window by up to "
                   "this many, up or down")
    p.add_argument("--no-drums-repeat", type=int, default=1, help="train: draw songs without drums this many "
                   "times as often")
    p.add_argument("--change-weight", type=float, default=0.0, help="train: weight of a loss on finding the chord "
                   "changes, through a head of its own that is not exported (click tracks and cut songs have no "
                   "chords: no changes)")
    p.add_argument("--metre-repeat", type=int, default=1, help="train: draw songs not in 4 beats a bar this many "
                   "times as often")
    p.add_argument("--stretch", help="train: SHARE,WIDEST: that share of the windows from songs played up to "
                   "WIDEST times faster or slower, e.g. 0.8,1.4")
    p.add_argument("--tempo-from", help="export, roads, bar: the tempo head of this checkpoint (RUN/NAME, or graph: "
                   "--from-graph's), the rest of --run's")
    p.add_argument("--bar-with-tempo", action="store_true",
                   help="export, roads: the bar head from the --tempo-from checkpoint too")
    p.add_argument("--bar-head", help="export, roads: the BarHead fitted by the bar step under this name (graph: "
                   "--from-graph's)")
    p.add_argument("--bar-run", default="bar", help="bar: the name to write the fitted BarHead under")
    p.add_argument("--bar-hidden", type=int, default=0, help="bar: a hidden layer of this width (0: none)")
    p.add_argument("--bar-clicks", help="bar: click-track seeds, e.g. 55,59,62: all but the last join the fit, "
                   "the last is scored")
    p.add_argument("--from-graph", default=os.path.join(MODELS, "translated-models", "rhythm.onnx"),
                   help="tempo, train --start-graph, export --run graph: the network of this exported graph")
    p.add_argument("--tempo-run", default="tempo-head", help="tempo: the name to write the fitted TempoHead under")
    p.add_argument("--checkpoint", default="best", help="roads, bar, export: best or last")
    p.add_argument("--candidates", help="select: epoch checkpoints to score, e.g. epoch-010,epoch-012")
    p.add_argument("--select-by", help="select: the figures to choose by, in order, e.g. tempo_route,"
                   "tempo_route_octave, or beat_f+downbeat_f (default: beat F + downbeat F + tempo + metre)")
    p.add_argument("--split", default="valid", help="roads: the split to run (valid; test only at export)")
    p.add_argument("--songs", type=int, default=1000, help="roads: at most this many songs")
    p.add_argument("--roads", default="portable,kit", help="roads: which roads")
    p.add_argument("--threads", type=int, default=THREADS, help="torch threads (a shared machine: 2 or 3)")
    args = p.parse_args()
    THREADS = args.threads
    args.road_list = args.roads.split(",")
    if args.step == "roads":
        step_roads(args)
    if args.step == "cut":
        step_cut(args)
    if args.step in ("cache", "all"):
        step_cache(args)
    if args.step in ("train", "all"):
        step_train(args)
    if args.step == "select":
        step_select(args)
    if args.step == "bar":
        step_bar(args)
    if args.step == "tempo":
        step_tempo(args)
    if args.step in ("export", "all"):
        step_export(args)


if __name__ == "__main__":
    main()
