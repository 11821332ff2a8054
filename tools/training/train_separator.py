#!/usr/bin/python3
"""Trains the stem separator and writes its model folder (models/demucs).

The network is a spectrogram-mask model: the song is cut into 7 s segments, each
segment's STFT magnitude (n_fft 4096, hop 1024, periodic Hann, zero-padded
centred frames, both channels) is summed into 512 frequency bands and goes, as a
two-channel (band, frame) image, through a small 2-D U-Net that convolves over
frequency and time; the network answers one soft mask per source, channel and
frequency band (a softmax over the sources, so the stems add up to the mix). The
masks scale the mixture's complex STFT (its phase is reused) and the inverse
STFT gives each source. The STFT and its inverse run outside the graph (the separator's C++),
so the graph holds only operators the network runner reads.

Graph contract (written to htdemucs.yaml beside it):
  input  "magnitude"  float32 (1, channels, bands, frames), frames a multiple of 16
  output "masks"      float32 (1, sources, channels * bands, frames), channel-major
The Nyquist bin is left out of the input and takes the mask of the last band.
Bands: bins [0, 256) one each, [256, 1024) four each, [1024, 2048) sixteen each.

Training: random 3 to 6 s excerpts of the training split, with the stems of one
excerpt drawn from different songs half of the time (remixing), random gains per
stem and random channel swaps; the loss is the L1 distance between the masked
mixture band magnitudes and each source's band magnitudes (--loss sdr: each source's
SDR in the band domain; --loss complex: its SDR on the masked mixture's complex spectrum, the
excerpts read from the songs' files and the mixture the sum of their STFTs). Songs are normalised
as the separator normalises them (mean and standard deviation of the channel
average). The validation split picks the best checkpoint; the test split is
measured once, at export, and only recorded.

Run (Debian's interpreter, python3-torch, CPU):
  nice /usr/bin/python3 tools/training/train_separator.py --corpus ~/.cache/tabulette/corpus-small --seed 57
Writes <out>/htdemucs.yaml, <out>/separator.onnx and <out>/provenance.json.

The shipped graph (models/demucs, its record provenance.json) is run 53 of the recorded runs, its
convolutions in 8 bits, made by this chain, each run from the one before; the frame network (--arch
frames --hidden 256 --local, 4.40M parameters; 6.65M with --head 512) with --batch 12 --eq 0.3
--ema 0.995 --valid-songs 16 --valid-seconds 20 --test-songs 24 --test-seconds 20 throughout, nice:
  run 12  seed 81 --steps 2100 --lr 1.5e-3 --valid-every 350 --threads 3 --max-seconds 4300, from
          scratch on the 900 training songs the corpus then held (today: --train-songs 900) 2203 s
  run 14  seed 83 --init run12/checkpoint.pt --steps 2800 --lr 7e-4 --valid-every 700 --threads 3
          --max-seconds 3400 (stopped at step 2392), the same songs                        3438 s
  run 18  seed 87 --init-graph <run14>/separator.onnx --loss sdr --train-songs 900 --steps 4000
          --lr 3e-4 --valid-every 1000 --threads 7 --max-seconds 4500                     4130 s
  run 19  seed 88 --init-graph <run18>/separator.onnx --threads 6 --max-seconds 4800 (stopped at
          step 3903), the rest as run 18                                                  4843 s
  run 20  seed 89 --init-graph <run19>/separator.onnx --steps 3500 --max-seconds 4400, the rest as
          run 19 (exported: step 3000)                                                    3869 s
  run 21  seed 90 --init-graph <run20>/separator.onnx --hits 0.25 --steps 2700 --valid-every 900
          --max-seconds 3300, the rest as run 19; its last weights exported (--export-checkpoint) 2640 s
  run 22  seed 91 --init-graph <run21>/separator.onnx --steps 2400 --valid-every 800
          --max-seconds 3200, the rest as run 21                                          3161 s
  --temper <run22>/separator.onnx --temperature 1.5 --out <run22-t1.5> --valid-songs 40 --threads 8
                                                                                           118 s
  run 36  seed 96 --init-graph <run22-t1.5>/separator.onnx --head 512 --steps 3600 --valid-every 1200
          --threads 7 --max-seconds 4500, the rest as run 22                              3562 s
  run 37  seed 97 --init-graph <run36>/separator.onnx --head 512 --steps 2400 --max-seconds 2500, the
          rest as run 36 (stopped at step 2231)                                           2537 s
  run 38  seed 98 --init-graph <run37>/separator.onnx --head 512 --lr 1.5e-4 --steps 3000 --valid-every
          1000 --threads 4 --max-seconds 3400, the rest as run 37 (stopped at step 1656)  3431 s
  run 39  seed 99 --init-graph <run38>/separator.onnx --head 512 --lr 7.5e-5 --steps 2400 --valid-every
          1200 --threads 7 --max-seconds 2400, the rest as run 38 (stopped at step 2180)  2440 s
  run 40  seed 100 --init-graph <run39>/separator.onnx --head 512 --lr 5e-5 --steps 2400 --valid-every
          1200 --threads 7 --max-seconds 3000, the rest as run 39                         2930 s
  --temper <run40>/separator.onnx --temperature 1.5 --out <run40-t1.5> --valid-songs 40 --threads 8
                                                                                           124 s
  --bag <run40-t1.5>/separator.onnx --temperatures drums=1,vocals=3.33,bass=2.5 --wiener-power 1
        --masked-sources bass --out <run40-b2.5> --valid-songs 40 --threads 8          397 s
  --unbag <run40-b2.5>/separator.onnx --role main --out <run40-main> (the tempered graph)    1 s
  run 46  seed 105 --init-graph <run40-main>/separator.onnx --hidden 256 --widen 512 --lr 7.5e-5
          --steps 1600 --valid-every 400 --threads 7 --max-seconds 3600 (stopped at step 1369), the rest
          as run 40 (17.34M parameters)                                                   3637 s
  run 47  seed 106 --init-graph <run46>/separator.onnx --hidden 512 --lr 5e-5 --steps 2000
          --valid-every 1000 --threads 8 --max-seconds 4700, the rest as run 46 (exported: step 1000)
                                                                                           4103 s
  run 53  seed 108 --init-graph <run47>/separator.onnx --hidden 512 --loss complex --lr 5e-5 --steps 2000
          --valid-every 700 --threads 8 --max-seconds 3900, the rest as run 47 (stopped at step 1513;
          exported: step 1400)                                                            3935 s
  --temper <run53>/separator.onnx --temperature 1.5 --out <run53-t1.5>, then --bag <run53-t1.5>/
        separator.onnx as run 40's but bass=2.75 and --bass-against other into <run53-ag>, then
        --quantize <run53-ag>/separator.onnx --out <run53-q8> (copied to models/demucs); each judged
        on one song's first 5 s only, --threads 8                                          20 s
on the corpus of seed 54, an x86_64 AMD EPYC of 8 cores shared with other jobs, torch 1.13 (Debian
12); runs 12 and 14 on 2026-12-14, runs 18 to 22 on 2026-12-15, runs 36 to 40 on 2026-12-17, runs 46,
47 and 53 and the last steps on 2026-12-18. Runs 12 to 40 took every stem of an excerpt at its own place
of its song (mended in commit 69b4212; runs 46 to 53 took them at one place): to make the chain again,
run each step with the script commit its record names.
Every recorded run, with its whole command, its figures and why it was or was not shipped, and what
was measured without training: separator-runs.txt beside this script.
"""
import argparse
import copy
import functools
import json
import math
import multiprocessing
import os
import platform
import queue
import random
import shutil
import sys
import tempfile
import threading
import time
import zlib

import numpy as np
import scipy.fft
import scipy.signal
import soundfile
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import provenance  # noqa: E402

SOURCES = ("drums", "bass", "other", "vocals")
RATE = 44100
CHANNELS = 2
N_FFT = 4096
HOP = 1024
BINS = N_FFT // 2
# (first bin, bins per band) of each stretch; the last stretch runs to BINS.
BAND_LAYOUT = ((0, 1), (256, 4), (1024, 16))
# Halvings of the band and frame axes in the network; frames come padded to a multiple of 2 ** LEVELS.
LEVELS = 4
FRAME_MULTIPLE = 2 ** LEVELS
SEGMENT_SECONDS = 7.0
OVERLAP = 0.1


def band_of_bin():
    """Band index of each of the BINS bins."""
    index, band = [], 0
    for k, (start, width) in enumerate(BAND_LAYOUT):
        end = BAND_LAYOUT[k + 1][0] if k + 1 < len(BAND_LAYOUT) else BINS
        for b in range(start, end, width):
            index.extend([band] * min(width, end - b))
            band += 1
    return np.asarray(index, dtype=np.int64), band


BAND_INDEX, BANDS = band_of_bin()


class Separator(nn.Module):
    """A 2-D U-Net over the (band, frame) image of both channels' log band
    magnitudes: two 3x3 convolutions (BatchNorm, ReLU) per level, `levels`
    halvings of both axes by strided 2x2 convolutions and doublings by nearest
    upsampling and a 3x3 convolution, skip connections by concatenation, and a 1x1 convolution to
    one mask logit per source and channel, a softmax over the sources. Frames
    run along the last axis throughout; the only reshape is the final constant
    one, so the runner reads the graph for any frame count that is a multiple
    of 2 ** levels."""

    def __init__(self, width=16, levels=LEVELS, widest=128):
        super().__init__()

        def block(cin, cout, convs=2):
            layers = []
            for k in range(convs):
                layers += [nn.Conv2d(cin if k == 0 else cout, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout),
                           nn.ReLU()]
            return nn.Sequential(*layers)

        def norm(layer, cout):
            return nn.Sequential(layer, nn.BatchNorm2d(cout), nn.ReLU())

        widths = [min(widest, width * 2 ** k) for k in range(levels + 1)]
        # One convolution at full resolution, where each costs most.
        self.enc = nn.ModuleList([block(CHANNELS if k == 0 else widths[k], widths[k], 1 if k == 0 else 2)
                                  for k in range(levels + 1)])
        self.down = nn.ModuleList([norm(nn.Conv2d(widths[k], widths[k + 1], 2, 2, bias=False), widths[k + 1])
                                   for k in range(levels)])
        # Nearest doubling and a 3x3 convolution: torch's CPU transposed convolution is several times slower.
        self.up = nn.ModuleList([nn.Sequential(nn.Upsample(scale_factor=2, mode="nearest"),
                                               *norm(nn.Conv2d(widths[k + 1], widths[k], 3, padding=1, bias=False),
                                                     widths[k]))
                                 for k in range(levels)])
        self.dec = nn.ModuleList([block(2 * widths[k], widths[k], 1 if k == 0 else 2) for k in range(levels)])
        self.out = nn.Conv2d(widths[0], len(SOURCES) * CHANNELS, 1)
        # A fixed batch makes the final reshape a constant one (the runner reads no shape arithmetic).
        self.batch = None

    def forward(self, magnitude):
        batch = self.batch or magnitude.shape[0]
        h, skips = torch.log(magnitude + 1.0), []             # (B, channels, BANDS, T)
        for enc, down in zip(self.enc, self.down):
            h = enc(h)
            skips.append(h)
            h = down(h)
        h = self.enc[-1](h)
        for up, dec in reversed(list(zip(self.up, self.dec))):
            h = dec(torch.cat([up(h), skips.pop()], 1))
        # (B, sources * channels, BANDS, T) holds the same order as (B, sources, channels * BANDS, T).
        y = self.out(h)
        return torch.softmax(y.reshape(batch, len(SOURCES), CHANNELS * BANDS, -1), 1)


class FrameSeparator(nn.Module):
    """The earlier network (--arch frames; runs 1 to 3, the one shipped first): a
    U-Net over frames only. A per-frame projection of both channels' band
    magnitudes, three halvings and doublings of the frame rate with skip
    connections, and a per-frame projection to one mask per source, channel and
    band. Frames run along the last axis throughout, so the graph needs no
    reshape but the first and the last (and the 2-D stage's own, with `refine`)."""

    def __init__(self, hidden=128, levels=3, kernel=5, local=False, refine=0, head=0):
        super().__init__()

        def conv(cin, cout, k, stride=1):
            pad = (0, k // 2 if stride == 1 else 0)
            return nn.Sequential(nn.Conv2d(cin, cout, (1, k), (1, stride), pad, bias=False),
                                 nn.BatchNorm2d(cout), nn.ReLU())

        self.inp = nn.Sequential(nn.Conv2d(CHANNELS * BANDS, hidden, 1, bias=False), nn.BatchNorm2d(hidden), nn.ReLU())
        self.enc = nn.ModuleList([conv(hidden, hidden, kernel) for _ in range(levels + 1)])
        self.down = nn.ModuleList([conv(hidden, hidden, 2, 2) for _ in range(levels)])
        self.up = nn.ModuleList([nn.Sequential(nn.ConvTranspose2d(hidden, hidden, (1, 2), (1, 2), bias=False),
                                               nn.BatchNorm2d(hidden), nn.ReLU()) for _ in range(levels)])
        self.dec = nn.ModuleList([conv(hidden, hidden, kernel) for _ in range(levels)])
        self.out = nn.Conv2d(hidden, len(SOURCES) * CHANNELS * BANDS, 1)
        # The frame summary is too narrow to place every band's mask by itself: with `local`,
        # each mask logit also hears its own band's log magnitude over three frames.
        self.local = None
        if local:
            logits = len(SOURCES) * CHANNELS * BANDS
            self.local = nn.Conv2d(logits, logits, (1, 3), padding=(0, 1), groups=logits)
        # The last projection is linear, so every frame's mask logits lie in a space of `hidden`
        # dimensions: with `head` channels, a hidden layer beside it adds a nonlinear correction.
        # Its last layer starts at zero, as the 2-D stage's does.
        self.head = None
        if head:
            self.head = nn.Sequential(nn.Conv2d(hidden, head, 1), nn.ReLU(),
                                      nn.Conv2d(head, len(SOURCES) * CHANNELS * BANDS, 1))
            nn.init.zeros_(self.head[-1].weight)
            nn.init.zeros_(self.head[-1].bias)
        # Nor can it draw the fine shapes of a mask across neighbouring bands (a hit's edge, a
        # partial's track): with `refine` channels, a small 2-D network over the (band, frame)
        # image of the mask logits and the log magnitudes adds a correction to every logit. Its
        # last layer starts at zero, so a network loaded from a graph without it starts unchanged.
        self.refine = None
        if refine:
            planes = len(SOURCES) * CHANNELS
            self.refine = nn.Sequential(
                nn.Conv2d(planes + CHANNELS, refine, 3, padding=1), nn.ReLU(),
                nn.Conv2d(refine, refine, 3, padding=2, dilation=2), nn.ReLU(),
                nn.Conv2d(refine, refine, 3, padding=4, dilation=4), nn.ReLU(),
                nn.Conv2d(refine, planes, 1))
            nn.init.zeros_(self.refine[-1].weight)
            nn.init.zeros_(self.refine[-1].bias)
        # A fixed batch makes the final reshape a constant one (the runner reads no shape arithmetic).
        self.batch = None

    def forward(self, magnitude):
        batch = self.batch or magnitude.shape[0]
        # Both channels' bands as the channels of a one-row image: a 1x1 convolution
        # is a plain matrix product (a (bands, 1) kernel takes a much slower path).
        x = torch.log(magnitude + 1.0).reshape(batch, CHANNELS * BANDS, 1, -1)
        h0 = self.inp(x)                                   # (B, hidden, 1, T)
        h, skips = h0, []
        for enc, down in zip(self.enc, self.down):
            h = enc(h)
            skips.append(h)
            h = down(h)
        h = self.enc[-1](h)
        for up, dec in zip(self.up, self.dec):
            h = dec(up(h) + skips.pop())
        h = h + h0
        y = self.out(h)
        if self.head is not None:
            y = y + self.head(h)
        if self.local is not None:
            y = y + self.local(torch.cat([x] * len(SOURCES), 1))
        if self.refine is not None:
            image = y.reshape(batch, len(SOURCES) * CHANNELS, BANDS, -1)
            y = image + self.refine(torch.cat([image, x.reshape(batch, CHANNELS, BANDS, -1)], 1))
        return torch.softmax(y.reshape(batch, len(SOURCES), CHANNELS * BANDS, -1), 1)


class FrozenBatchNorm2d(nn.BatchNorm2d):
    """A batch norm that always normalises with its stored statistics."""

    def train(self, mode=True):
        return super().train(False)


def load_graph(model, path):
    """Loads an exported FrameSeparator graph's weights into `model` (same --hidden and --local).
    The export folded each convolution's batch norm into it: those convolutions take the
    folded weights, and their norms become frozen identities carrying the folded bias, so
    the network computes what the graph does and trains on from there. A tempered graph
    (--temper; the main graph of a bagged one, --unbag) gives the network it was tempered
    from; a graph without the 2-D stage or the hidden head leaves the model's (--refine, --head) at its
    start, adding nothing."""
    import onnx
    from onnx import numpy_helper
    graph = onnx.load(path).graph
    weights = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in graph.initializer}
    scale = weights.pop("mask_temperature_scale", None)
    refined = any(k.startswith("refine.") for k in weights)
    if scale is not None and refined:
        raise SystemExit(f"{path}: a tempered graph with the 2-D stage: load the graph it was tempered from")
    # The folded convolutions in the graph's (the forward pass's) order; folding leaves their
    # weights unnamed, while the parts exported as trained keep their parameters' names.
    folded = [n.input[1:] for n in graph.node if n.op_type == "Conv" and n.input[1].startswith("onnx::")]
    blocks = [model.inp]
    for enc, down in zip(model.enc, model.down):
        blocks += [enc, down]
    blocks += [model.enc[-1], *model.dec]
    if len(folded) != len(blocks):
        raise SystemExit(f"{path}: {len(folded)} folded convolutions, the network has {len(blocks)}")
    for block, (weight, bias) in zip(blocks, folded):
        conv, norm = block[0], block[1]
        if conv.weight.shape != weights[weight].shape:
            raise SystemExit(f"{path}: {weight} is {tuple(weights[weight].shape)}, not {tuple(conv.weight.shape)}")
        frozen = FrozenBatchNorm2d(norm.num_features, eps=norm.eps)
        with torch.no_grad():
            conv.weight.copy_(weights[weight])
            frozen.weight.fill_(1.0)
            frozen.bias.copy_(weights[bias])
            frozen.running_mean.zero_()
            frozen.running_var.fill_(1.0 - norm.eps)
        block[1] = frozen
    named = {k: v for k, v in weights.items() if not k.startswith("onnx::")}
    state = model.state_dict()
    # The graph's optional parts (the 2-D stage, the hidden head) must be whole as well.
    parts = {"up", "out", "local"} | {k.split(".")[0] for k in named}
    missing = [k for k in state if k.split(".")[0] in parts and k not in named
               and not k.endswith("num_batches_tracked")]
    if missing or any(k not in state for k in named):
        raise SystemExit(f"{path} does not match the network: {missing or sorted(set(named) - set(state))}")
    state.update(named)
    model.load_state_dict(state)


def widen(model, hidden):
    """A copy of `model` (a FrameSeparator, as load_graph leaves it) with `hidden` channels that gives the
    same masks. The new channels hear everything, as a fresh network's would, but their outgoing
    weights start at zero, so training starts where the graph stands and the new room fills from there."""
    old = model.inp[0].out_channels
    if hidden <= old:
        raise SystemExit(f"--widen {hidden}: the graph already has {old} channels")
    wide = FrameSeparator(hidden, local=model.local is not None,
                          refine=model.refine[0].out_channels if model.refine is not None else 0,
                          head=model.head[0].out_channels if model.head is not None else 0)
    for block in [wide.inp, *wide.enc, *wide.down, *wide.dec]:
        block[1] = FrozenBatchNorm2d(hidden, eps=block[1].eps)
    narrow = dict(model.named_modules())
    with torch.no_grad():
        for name, module in wide.named_modules():
            source = narrow[name]
            if isinstance(module, nn.BatchNorm2d):
                for key in ("weight", "bias", "running_mean", "running_var"):
                    value = getattr(source, key)
                    getattr(module, key)[:value.shape[0]].copy_(value)
                if isinstance(module, FrozenBatchNorm2d):
                    module.weight.fill_(1.0)
                    module.bias[old:].zero_()
                    module.running_mean.zero_()
                    module.running_var.fill_(1.0 - module.eps)
            elif isinstance(module, (nn.Conv2d, nn.ConvTranspose2d)):
                w, v = module.weight, source.weight
                # A transposed convolution's weight is (in, out, ...): its old outputs are the second axis.
                if isinstance(module, nn.ConvTranspose2d):
                    w[:v.shape[0], :v.shape[1]].copy_(v)
                    w[v.shape[0]:, :v.shape[1]].zero_()
                else:
                    w[:v.shape[0], :v.shape[1]].copy_(v)
                    w[:v.shape[0], v.shape[1]:].zero_()
                if module.bias is not None:
                    module.bias[:source.bias.shape[0]].copy_(source.bias)
    return wide


WINDOW = torch.hann_window(N_FFT, periodic=True)
BAND_TENSOR = torch.from_numpy(BAND_INDEX)
# The band of each of the BINS + 1 bins of a spectrum: the Nyquist bin goes with the last band.
BIN_BAND = np.append(BAND_INDEX, BAND_INDEX[-1])
BIN_BAND_TENSOR = torch.from_numpy(BIN_BAND)


def stft(x):
    """(..., samples) -> complex (..., BINS + 1, frames), zero-padded centred frames."""
    shape = x.shape
    spectrum = torch.stft(x.reshape(-1, shape[-1]), N_FFT, HOP, window=WINDOW, center=True, pad_mode="constant",
                          return_complex=True)
    return spectrum.reshape(*shape[:-1], spectrum.shape[-2], spectrum.shape[-1])


def istft(spectrum, length):
    shape = spectrum.shape
    x = torch.istft(spectrum.reshape(-1, shape[-2], shape[-1]), N_FFT, HOP, window=WINDOW, center=True, length=length)
    return x.reshape(*shape[:-2], length)


def band_magnitude(spectrum):
    """complex (..., BINS + 1, frames) -> (..., BANDS, frames): the square root of
    each band's power (the Nyquist bin is left out)."""
    power = spectrum[..., :BINS, :].abs() ** 2
    bands = torch.zeros(*power.shape[:-2], BANDS, power.shape[-1])
    return torch.sqrt(bands.index_add_(power.dim() - 2, BAND_TENSOR, power))


def band_sum(x):
    """(..., BINS + 1, frames) -> (..., BANDS, frames), the Nyquist bin in the last band."""
    bands = torch.zeros(*x.shape[:-2], BANDS, x.shape[-1])
    return bands.index_add_(x.dim() - 2, BIN_BAND_TENSOR, x)


def bin_masks(masks):
    """(batch, sources, channels * BANDS, frames) -> (batch, sources, channels, BINS + 1, frames);
    the Nyquist bin takes the last band's mask."""
    b, s, _, t = masks.shape
    m = masks.reshape(b, s, CHANNELS, BANDS, t)
    return m.index_select(3, BIN_BAND_TENSOR)


def padded_frames(frames):
    return -(-frames // FRAME_MULTIPLE) * FRAME_MULTIPLE


# Above 0: the separator's Wiener step after the masks (--wiener-power; written to htdemucs.yaml),
# and the sources that keep their masked estimates (--masked-sources).
WIENER_POWER = 0.0
MASKED_SOURCES = ()
RIDGE_ABS, RIDGE_REL = 1e-10, 1e-6


def wiener(spectrum, masks, power, masked=()):
    """The separator's Wiener step (sound_utils_wiener.h): complex (C, BINS + 1, T) and bin masks
    (S, C, BINS + 1, T) -> complex (S, C, BINS + 1, T). The `masked` sources keep their masked
    estimates; for the others, each source's variance is the mean over channels of its masked power
    raised to power / 2, its spatial covariance per bin is summed over the segment, and each is
    v_j R_j (sum of v_k R_k)^-1 times what the masked sources leave of the mix, in double precision."""
    x = spectrum.to(torch.complex128).permute(1, 2, 0)          # (F, T, C)
    y = masks.to(torch.float64).permute(0, 2, 3, 1) * x[None]  # (S, F, T, C)
    keep = torch.tensor([name in masked for name in SOURCES])
    rest = x - y[keep].sum(0)
    share = y[~keep]
    energy = (share.abs() ** 2).mean(-1)                         # (S', F, T)
    v = energy if power == 2 else energy ** (power / 2)
    r = torch.einsum("sftc,sftd->sfcd", share, share.conj()) / (v.sum(-1)[..., None, None] + RIDGE_ABS)
    cov = torch.einsum("sft,sfcd->ftcd", v.to(torch.complex128), r)
    trace = cov.diagonal(dim1=-2, dim2=-1).real.sum(-1)
    eye = torch.eye(x.shape[-1], dtype=torch.complex128)
    cov = cov + (RIDGE_ABS + RIDGE_REL * trace)[..., None, None] * eye
    z = torch.linalg.solve(cov, rest[..., None])[..., 0]         # (F, T, C)
    out = y.clone()
    out[~keep] = torch.einsum("sft,sfcd,ftd->sftc", v.to(torch.complex128), r, z)
    return out.permute(0, 3, 1, 2).to(spectrum.dtype)


def separate_segment(model, segment):
    """(channels, samples) normalised audio -> (sources, channels, samples)."""
    spectrum = stft(segment)                                   # (C, BINS + 1, T)
    frames = spectrum.shape[-1]
    magnitude = F.pad(band_magnitude(spectrum), (0, padded_frames(frames) - frames))
    masks = bin_masks(model(magnitude[None]))[0, ..., :frames]  # (S, C, BINS + 1, T)
    if WIENER_POWER > 0:
        return istft(wiener(spectrum, masks, WIENER_POWER, MASKED_SOURCES), segment.shape[-1])
    return istft(masks * spectrum[None], segment.shape[-1])


def separate_song(model, mix):
    """The separator's procedure on a whole song: (channels, samples) float32 ->
    (sources, channels, samples), normalised by the song's channel average,
    7 s segments every (1 - OVERLAP) segments, triangle-weighted overlap-add."""
    mix = torch.from_numpy(mix)
    ref = mix.mean(0)
    mean, std = ref.mean(), ref.std()
    if std < 1e-8:
        return np.zeros((len(SOURCES),) + tuple(mix.shape), np.float32)
    x = (mix - mean) / std
    frames = x.shape[-1]
    length = int(RATE * SEGMENT_SECONDS)
    stride = max(1, int((1 - OVERLAP) * length))
    half = length // 2
    w = torch.tensor([i + 1 if i < half else length - i for i in range(length)], dtype=torch.float32)
    w = w / max(half, length - half)
    out = torch.zeros(len(SOURCES), CHANNELS, frames)
    total = torch.zeros(frames)
    with torch.no_grad():
        for offset in range(0, frames, stride):
            count = min(length, frames - offset)
            skip = (length - count) // 2
            start = offset - skip
            seg = torch.zeros(CHANNELS, length)
            lo, hi = max(0, start), min(frames, start + length)
            seg[:, lo - start:hi - start] = x[:, lo:hi]
            y = separate_segment(model, seg)
            out[..., offset:offset + count] += w[:count] * y[..., skip:skip + count]
            total[offset:offset + count] += w[:count]
    out = out / total
    return (out * std + mean).numpy()


def sdr(reference, estimate):
    """Signal-to-distortion ratio in dB over the whole song (both channels)."""
    num = float(np.sum(reference.astype(np.float64) ** 2))
    den = float(np.sum((reference.astype(np.float64) - estimate) ** 2))
    return 10 * math.log10((num + 1e-9) / (den + 1e-9))


def evaluate(model, songs, seconds=None):
    """Median SDR per source over the songs whose source is not silent."""
    model.eval()
    scores = {s: [] for s in SOURCES}
    for song in songs:
        mix = corpus.mix(song)
        if seconds:
            mix = mix[:, :int(seconds * RATE)]
        est = separate_song(model, mix)
        for i, name in enumerate(SOURCES):
            ref = corpus.stem(song, name)[:, :mix.shape[1]]
            if np.max(np.abs(ref)) < 1e-4:
                continue
            scores[name].append(sdr(ref, est[i]))
    model.train()
    return {s: (float(np.median(v)) if v else float("nan"), len(v)) for s, v in scores.items()}


BAND_STARTS = np.flatnonzero(np.diff(np.r_[-1, BAND_INDEX]))


def band_magnitude_np(x):
    """band_magnitude(stft(x)) for (..., samples) float32, in single precision
    (torch's STFT here is many times slower than scipy's float32 FFT)."""
    n = x.shape[-1]
    frames = n // HOP + 1
    pad = np.zeros(x.shape[:-1] + (n + N_FFT,), np.float32)
    pad[..., N_FFT // 2:N_FFT // 2 + n] = x
    framed = np.lib.stride_tricks.sliding_window_view(pad, N_FFT, axis=-1)[..., ::HOP, :][..., :frames, :]
    window = WINDOW.numpy()
    out = np.empty(x.shape[:-1] + (BANDS, frames), np.float32)
    for i in range(0, frames, 256):
        spectrum = scipy.fft.rfft(framed[..., i:i + 256, :] * window, axis=-1)[..., :BINS]
        power = spectrum.real ** 2 + spectrum.imag ** 2
        out[..., i:i + 256] = np.swapaxes(np.sqrt(np.add.reduceat(power, BAND_STARTS, axis=-1)), -1, -2)
    return out


def cache_song(song, folder, seconds=None, bands=True):
    """Band magnitudes of a song's stems, (sources, channels, BANDS, frames) float16 in a
    .npy file, and the song's spread (standard deviation of the mix's channel average).
    With `seconds`, only a window of that length, placed by the song's name, so that many
    songs fit on the disk. Without `bands`, only the spread (--loss complex reads the songs' files)."""
    name = os.path.basename(song.rstrip("/"))
    path = os.path.join(folder, name + ".npy")
    meta = os.path.join(folder, name + ".json")
    if os.path.exists(meta) and (os.path.exists(path) or not bands):
        return path, json.load(open(meta))["std"]
    stems = np.stack([corpus.stem(song, s) for s in SOURCES])
    if seconds:
        length = int(seconds * RATE)
        start = zlib.crc32(name.encode()) % max(1, stems.shape[-1] - length + 1)
        stems = stems[..., start:start + length]
    std = float(stems.sum(0).mean(0).std())
    if bands:
        np.save(path + ".part.npy", band_magnitude_np(stems).astype(np.float16))
        os.replace(path + ".part.npy", path)
    json.dump({"std": std}, open(meta, "w"))
    return path, std


class Excerpts:
    """Random training excerpts in the band domain: the stems' band magnitudes,
    each divided by its own song's spread and scaled by a random gain, and the
    mixture's band magnitude as the square root of the summed powers (sources
    of unrelated phase add up in power). Half of the excerpts mix stems of
    different songs (each at its own place, its channels swapped at random); the
    other half are one place of one song, its channels swapped together. Each stem also takes a
    random smooth equaliser curve (up to `eq` natural-log units per cosine),
    since the test songs' instruments come from a sound font training never hears.
    With `hits`, that share of the excerpts also hears noise-burst drums (noise_hits)
    in the drum stem, added to it or in its place."""

    WAVES = False

    def __init__(self, cached, seed, eq=0.0, drop=0.0, hits=0.0):
        self.songs = [(self._open(path), std) for path, std in cached if std > 1e-4]
        self.rng = np.random.default_rng(seed)
        self.eq = eq
        self.drop = drop
        self.hits = hits
        self.bank = noise_hits(np.random.default_rng(seed + 1), 96, 300, waves=self.WAVES) if hits > 0 else None
        self.cosines = np.cos(np.pi * np.arange(1, 4)[:, None] * np.linspace(0, 1, BANDS)[None])

    def batch(self, size, frames):
        rng = self.rng
        stems = self._empty(size, frames)
        for b in range(size):
            base = rng.integers(len(self.songs))
            remix = rng.random() < 0.5
            scale = math.exp(rng.uniform(-0.5, 0.5))
            # An excerpt of one song keeps its stems together, in time and in the stereo field,
            # so the network also hears parts that share the song's beats and harmony.
            start = rng.integers(0, max(1, self._length(self.songs[base][0]) - frames))
            swap = rng.random() < 0.5
            for s in range(len(SOURCES)):
                # A source left out now and then: songs without a bass or a lead line should
                # give a silent stem, not the low or high end of the others.
                if self.drop > 0 and rng.random() < self.drop:
                    continue
                song, std = self.songs[rng.integers(len(self.songs))] if remix else self.songs[base]
                if remix:
                    start = rng.integers(0, max(1, self._length(song) - frames))
                    swap = rng.random() < 0.5
                piece = self._piece(song, s, start, frames)
                if swap:
                    piece = piece[::-1]
                gain = rng.uniform(0.5, 1.5) * scale / std
                if self.eq > 0:
                    gain = gain * np.exp(rng.uniform(-self.eq, self.eq, 3) @ self.cosines)[:, None]
                self._place(stems, b, s, piece, gain)
            if self.hits > 0 and rng.random() < self.hits:
                pattern = self.bank[rng.integers(len(self.bank))]
                start = rng.integers(0, self._length(pattern) - frames + 1)
                # From a few thousandths of a song's power, under the corpus's drums, to as much
                # as the whole song, where the bursts drown the rest.
                gain = math.exp(rng.uniform(math.log(0.1), 0.0)) * scale
                self._hit(stems, b, self._piece(pattern, None, start, frames), gain, rng.random() < 0.5)
        return self._finish(stems)

    def _open(self, path):
        return np.load(path, mmap_mode="r")

    def _empty(self, size, frames):
        return np.zeros((size, len(SOURCES), CHANNELS, BANDS, frames), np.float32)

    def _length(self, song):
        return song.shape[-1]

    def _piece(self, song, source, start, frames):
        part = song if source is None else song[source]
        return np.asarray(part[:, :, start:start + frames], np.float32)

    def _place(self, stems, b, s, piece, gain):
        stems[b, s, :, :, :piece.shape[-1]] = piece * gain

    def _hit(self, stems, b, burst, gain, keep):
        drums = stems[b, 0] if keep else 0.0
        stems[b, 0] = np.sqrt(drums ** 2 + (burst * gain) ** 2)

    def _finish(self, stems):
        stems = torch.from_numpy(stems)
        return stems, torch.sqrt((stems ** 2).sum(1))


@functools.lru_cache(maxsize=None)
def song_frames(folder):
    """As many frames as the song's band cache holds."""
    return soundfile.info(os.path.join(folder, "stems", SOURCES[0] + ".flac")).frames // HOP + 1


class WaveExcerpts(Excerpts):
    """The same excerpts as complex spectra (--loss complex): each stem's samples read from
    its song's files, its gain and equaliser applied bin by bin, and the mixture their sum,
    as the separator hears it (phases and all). `cached` holds (song folder, spread).
    A band mask is one number over its bins, so the masked mixture's error against a source,
    sum |m X - S|^2 = m^2 sum |X|^2 - 2 m sum Re(X* S) + sum |S|^2, needs only band sums: a
    batch is (the cross terms, the sources' energies) and (the mixture's band magnitudes, its
    band powers with the Nyquist bin in the last band, as the separator masks it)."""

    WAVES = True

    def _open(self, folder):
        return folder

    def _empty(self, size, frames):
        return torch.zeros(size, len(SOURCES), CHANNELS, BINS + 1, frames, dtype=torch.complex64)

    def _length(self, song):
        if isinstance(song, np.ndarray):
            return song.shape[-1] // HOP
        return song_frames(song)

    def _piece(self, song, source, start, frames):
        # frames - 1 hops of samples give `frames` centred STFT frames.
        n = (frames - 1) * HOP
        if source is None:
            x = np.asarray(song[:, start * HOP:start * HOP + n], np.float32)
        else:
            path = os.path.join(song, "stems", SOURCES[source] + ".flac")
            x = soundfile.read(path, start=start * HOP, frames=n, dtype="float32", always_2d=True)[0].T
        return np.pad(x, ((0, 0), (0, n - x.shape[-1])))

    def _spectrum(self, piece, gain):
        gain = np.broadcast_to(np.asarray(gain, np.float32).reshape(-1), (BANDS,))
        per_bin = torch.from_numpy(gain[BIN_BAND])
        return stft(torch.from_numpy(np.ascontiguousarray(piece))) * per_bin[:, None]

    def _place(self, stems, b, s, piece, gain):
        stems[b, s] = self._spectrum(piece, gain)

    def _hit(self, stems, b, burst, gain, keep):
        stems[b, 0] = (stems[b, 0] if keep else 0.0) + self._spectrum(burst, gain)

    def _finish(self, stems):
        mix = stems.sum(1)
        cross = band_sum((mix.conj()[:, None] * stems).real)
        return (cross, stems.abs().pow(2).sum(dim=(2, 3, 4))), (band_magnitude(mix), band_sum(mix.abs().pow(2)))


def noise_hits(rng, count, frames, waves=False):
    """Band magnitudes (count, CHANNELS, BANDS, frames) float16 of noise-burst drum
    patterns, each of unit spread: snare-like hits of coloured noise on a random
    grid at 70 to 180 beats a minute, shorter brighter ticks between them, the same
    noise in both channels or not. The sound fonts' kits are cleaner than the drums
    of real recordings; without these a plain noise burst goes to the other stem.
    With `waves`, their samples (count, CHANNELS, frames * HOP) float16 instead."""
    length = frames * HOP
    bank = np.empty((count, CHANNELS) + ((length,) if waves else (BANDS, frames)), np.float16)
    t = np.arange(length) / RATE
    for k in range(count):
        beat = 60.0 / rng.uniform(70, 180)
        per_beat = rng.choice((1, 2, 4))
        step = beat / per_beat
        wide = rng.random() < 0.5
        noise = rng.standard_normal((CHANNELS if wide else 1, length))
        # A one-pole filter colours the noise: dark (towards 1), white (0) or bright (below 0).
        pole = rng.uniform(-0.7, 0.9)
        noise = scipy.signal.lfilter([1.0 - abs(pole)], [1.0, -pole], noise, axis=-1)
        envelope = np.zeros(length)
        phase = rng.uniform(0, step)
        for i, onset in enumerate(np.arange(phase, length / RATE, step)):
            on_beat = i % per_beat == 0
            if not on_beat and rng.random() < 0.3:
                continue
            decay = rng.uniform(0.03, 0.15) if on_beat else rng.uniform(0.005, 0.03)
            level = rng.uniform(0.5, 1.0) * (1.0 if on_beat else rng.uniform(0.2, 0.6))
            after = t >= onset
            envelope[after] += level * np.exp(-(t[after] - onset) / decay)
        x = (noise * envelope).astype(np.float32)
        x = np.broadcast_to(x, (CHANNELS, length)) / max(float(x.mean(0).std()), 1e-6)
        bank[k] = x if waves else band_magnitude_np(np.ascontiguousarray(x))[..., :frames]
    return bank


def loss_of(model, stems, mix, weights=None, balance=False, kind="l1"):
    if kind == "complex":
        # The measure on the separator's own output: the masks applied to the mixture's complex
        # spectrum, each excerpt's and source's error against the source's (phases and all), as
        # the "sdr" kind does for band magnitudes (WaveExcerpts gives the band sums it needs).
        (cross, energy), (bands, power) = stems, mix
        b, s, c, f, t = cross.shape
        m = model(bands).reshape(b, s, c, f, t)
        error = (m * (m * power[:, None] - 2 * cross)).sum(dim=(2, 3, 4)) + energy
        floor = 1e-3 * power.sum(dim=(1, 2, 3)).unsqueeze(1) + 1e-12
        ratio = 10 * torch.log10((error.clamp(min=0) + floor) / (energy + floor))
        return ratio.mean() if weights is None else (ratio.mean(0) * weights).sum() / weights.sum()
    masks = model(mix)                                  # (B, S, C * BANDS, T)
    b, s, c, f, t = stems.shape
    estimate = masks * mix.reshape(b, 1, c * f, t)
    if kind == "sdr":
        # The measure itself, in the band domain: each excerpt's and source's error energy
        # against the source's own, in dB, so a quiet stem counts as much as a loud one, as
        # in a median over songs. The floor (a thousandth of the mix) keeps a silent source
        # from dividing by nothing and still charges what leaks into it; the constant keeps an
        # excerpt that is silent in every stem at 0 dB rather than 0/0.
        target = stems.reshape(b, s, c * f, t)
        error = ((estimate - target) ** 2).sum(dim=(2, 3))
        floor = 1e-3 * (mix ** 2).sum(dim=(1, 2, 3)).unsqueeze(1) + 1e-12
        ratio = 10 * torch.log10((error + floor) / ((target ** 2).sum(dim=(2, 3)) + floor))
        return ratio.mean() if weights is None else (ratio.mean(0) * weights).sum() / weights.sum()
    error = (estimate - stems.reshape(b, s, c * f, t)).abs().mean(dim=(0, 2, 3))
    if balance:
        # Each source's error relative to its own level in the batch: the measure of a stem
        # does not depend on its loudness, so a quiet source should not count for less.
        error = error / (stems.mean(dim=(0, 2, 3, 4)) + 0.01 * mix.mean())
    if weights is None:
        return error.mean()
    return (error * weights).sum() / weights.sum()


def source_values(text, option):
    """"bass=2,vocals=1.5" -> {source: value}; `option` names the flag in the error."""
    values = {}
    for item in filter(None, text.split(",")):
        source, _, value = item.partition("=")
        try:
            values[source] = float(value)
        except ValueError:
            source = None
        if source not in SOURCES:
            raise SystemExit(f"{option}: {item!r} is not source=number, a source one of {', '.join(SOURCES)}")
    return values


def source_weights(text):
    """"bass=2,vocals=1.5" -> a weight per source in SOURCES order (1 where not named)."""
    weights = dict.fromkeys(SOURCES, 1.0) | source_values(text, "--source-weights")
    return torch.tensor([weights[s] for s in SOURCES])


class Average:
    """An exponential moving average of the model's weights and batch statistics."""

    def __init__(self, model, decay):
        self.decay = decay
        self.state = {k: v.detach().clone() for k, v in model.state_dict().items()}

    @torch.no_grad()
    def update(self, model):
        for k, v in model.state_dict().items():
            if v.dtype.is_floating_point:
                self.state[k].mul_(self.decay).add_(v, alpha=1 - self.decay)
            else:
                self.state[k].copy_(v)

    def evaluate(self, model, songs, seconds):
        """Scores the averaged weights; the model keeps its own."""
        own = {k: v.clone() for k, v in model.state_dict().items()}
        model.load_state_dict(self.state)
        try:
            return evaluate(model, songs, seconds)
        finally:
            model.load_state_dict(own)


def export(model, folder):
    model.eval()
    model.batch = 1
    path = os.path.join(folder, "separator.onnx")
    example = torch.rand(1, CHANNELS, BANDS, 8 * FRAME_MULTIPLE)
    torch.onnx.export(model, example, path, input_names=["magnitude"], output_names=["masks"],
                      dynamic_axes={"magnitude": {3: "frames"}, "masks": {3: "frames"}}, opset_version=13,
                      do_constant_folding=True)
    # The runner's library must read the graph and agree with torch.
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    net.setInput(probe.numpy())
    got = net.forward()
    with torch.no_grad():
        want = model(probe).numpy()
    error = float(np.max(np.abs(got - want)))
    if error > 1e-4:
        raise RuntimeError(f"the runner's library disagrees with torch by {error}")
    with open(os.path.join(folder, "htdemucs.yaml"), "w") as f:
        f.write("# Spectrogram-mask separator trained by tools/training/train_separator.py.\n")
        f.write("graph: separator.onnx\n")
        f.write(f"samplerate: {RATE}\n")
        f.write(f"audio_channels: {CHANNELS}\n")
        f.write("sources: [" + ", ".join(SOURCES) + "]\n")
        f.write("spectrogram:\n")
        f.write(f"  n_fft: {N_FFT}\n")
        f.write(f"  hop_length: {HOP}\n")
        f.write(f"  frame_multiple: {FRAME_MULTIPLE}\n")
        f.write("  bands: [" + ", ".join(f"[{a}, {w}]" for a, w in BAND_LAYOUT) + "]\n")
    write_wiener_power(folder)
    return error


def write_wiener_power(folder):
    """Sets the Wiener step of folder's htdemucs.yaml to WIENER_POWER and MASKED_SOURCES (none at 0)."""
    path = os.path.join(folder, "htdemucs.yaml")
    with open(path) as f:
        lines = [line for line in f if not line.startswith(("  wiener_power:", "  masked_sources:"))]
    if WIENER_POWER > 0:
        lines.append(f"  wiener_power: {WIENER_POWER:g}\n")
        if MASKED_SOURCES:
            lines.append("  masked_sources: [" + ", ".join(MASKED_SOURCES) + "]\n")
    with open(path, "w") as f:
        f.writelines(lines)


def read_wiener_power(folder):
    """The Wiener step written in folder's htdemucs.yaml: its power (0: none) and masked sources."""
    power, masked = 0.0, ()
    with open(os.path.join(folder, "htdemucs.yaml")) as f:
        for line in f:
            if line.startswith("  wiener_power:"):
                power = float(line.split(":", 1)[1])
            elif line.startswith("  masked_sources:"):
                masked = tuple(n.strip() for n in line.split(":", 1)[1].strip(" []\n").split(",") if n.strip())
    return power, masked


def oracle_scores(songs, seconds=None):
    """What the network's masks could reach at best: each band's share of the true stems'
    band magnitudes, and of their powers, as the masks, with the mixture's phase; median
    SDR per source as evaluate() gives it, for both."""
    kinds = {"magnitude shares": 1, "power shares": 2}
    scores = {kind: {s: [] for s in SOURCES} for kind in kinds}
    for song in songs:
        mix = corpus.mix(song)
        if seconds:
            mix = mix[:, :int(seconds * RATE)]
        refs = [corpus.stem(song, name)[:, :mix.shape[1]] for name in SOURCES]
        bands = torch.stack([band_magnitude(stft(torch.from_numpy(np.ascontiguousarray(r)))) for r in refs])
        spectrum = stft(torch.from_numpy(np.ascontiguousarray(mix)))
        for kind, exponent in kinds.items():
            shares = bands ** exponent
            shares = shares / shares.sum(0, keepdim=True).clamp(min=1e-12)  # (S, C, BANDS, T)
            masks = bin_masks(shares.reshape(1, len(SOURCES), CHANNELS * BANDS, -1))[0]
            est = istft(masks * spectrum[None], mix.shape[1]).numpy()
            for i, name in enumerate(SOURCES):
                if np.max(np.abs(refs[i])) >= 1e-4:
                    scores[kind][name].append(sdr(refs[i], est[i]))
    return {kind: {s: (float(np.median(v)) if v else float("nan"), len(v)) for s, v in by.items()}
            for kind, by in scores.items()}


def temper_graph(source, target, temperature):
    """Copies an exported separator.onnx with its mask logits divided by `temperature` before
    the softmax over the sources: above 1 the masks are softer, so a band the network is unsure
    of is shared between the sources rather than given to one (the L1 loss trains confident
    masks). A Mul by a constant, an operator the runner reads; the contract is unchanged."""
    import onnx
    from onnx import helper, numpy_helper
    graph = onnx.load(source)
    nodes = list(graph.graph.node)
    if any(n.name == "mask_temperature" for n in nodes):
        raise SystemExit(f"{source} is tempered already: temper the graph it was made from")
    at = [i for i, n in enumerate(nodes) if n.op_type == "Softmax" and list(n.output) == ["masks"]]
    if len(at) != 1:
        raise SystemExit(f"{source}: no single softmax answering \"masks\"")
    softmax = nodes[at[0]]
    scale = numpy_helper.from_array(np.array(1.0 / temperature, np.float32), "mask_temperature_scale")
    graph.graph.initializer.append(scale)
    tempered = softmax.input[0] + "_tempered"
    nodes.insert(at[0], helper.make_node("Mul", [softmax.input[0], scale.name], [tempered], name="mask_temperature"))
    softmax.input[0] = tempered
    del graph.graph.node[:]
    graph.graph.node.extend(nodes)
    onnx.checker.check_model(graph)
    onnx.save(graph, target)


def judged(graph, args, error, started):
    """The figures a graph made from exported ones carries in its record: the runner's agreement,
    the validation songs' scores and the test split's, measured once."""
    valid = corpus.songs("valid", args.corpus)[:args.valid_songs]
    scores = evaluate(graph, valid, args.valid_seconds)
    test_songs = corpus.songs("test", args.corpus)[:args.test_songs]
    test = evaluate(graph, test_songs, args.test_seconds)
    return {
        "runner_agreement_max_abs": error,
        **({"wiener_power": WIENER_POWER, "masked_sources": list(MASKED_SOURCES)} if WIENER_POWER > 0 else {}),
        "valid_songs": len(valid),
        "valid_seconds_per_song": args.valid_seconds,
        "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()},
        "test_songs": len(test_songs),
        "test_seconds_per_song": args.test_seconds,
        "test_median_sdr_db": {s: round(v, 2) for s, (v, _) in test.items()},
        "test_songs_per_source": {s: n for s, (_, n) in test.items()},
        "seconds": round(time.time() - started),
    }


def write_record(target, record, key):
    with open(os.path.join(target, "provenance.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(json.dumps(record[key]), flush=True)


def check_bass(bass, temperatures, against=()):
    """The bass mask comes from a second graph or from the main one's logits at a temperature,
    in which case it may share with `against` (other sources) alone."""
    if bass is not None and "bass" in temperatures:
        raise SystemExit("the bass mask is --bass-from's: it takes no temperature here")
    if bass is None and "bass" not in temperatures:
        raise SystemExit("without --bass-from the bass mask is the --bag graph's own: give its temperature")
    if not set(against) <= set(SOURCES) - {"bass"}:
        raise SystemExit(f"--bass-against: {','.join(against)!r} is not a list of sources other than the bass")
    if against and bass is not None:
        raise SystemExit("--bass-against splits the --bag graph's own bass, not --bass-from's")


def bag_graphs(main, bass, target, temperatures=None, against=()):
    """Writes one graph answering `main`'s masks, except the bass: its mask is `bass`'s, and the
    other sources share what it leaves in `main`'s proportions, so the masks still sum to one.
    `temperatures` ({source: temperature}) takes a source's part of those proportions from
    `main`'s mask logits softened at that temperature instead (`main` must be a tempered graph).
    With `bass` None the bass mask is `main`'s own at temperatures["bass"]: one network, run once.
    With `against` (sources), the bass shares at its temperature only what it and those sources hold
    in `main`'s masks; the rest keep theirs: a soft bass need not take the kick drum's low end.
    Both graphs read the same input. Only Conv, Div, Mul, Concat and further Softmaxes are
    added, operators the runner reads; the contract is unchanged."""
    import onnx
    from onnx import compose, helper, numpy_helper
    bass_at = SOURCES.index("bass")
    temperatures = dict(temperatures or {})
    check_bass(bass, temperatures, against)
    parts = []
    for prefix, path in (("main_", main), ("bass_", bass)):
        if path is None:
            continue
        model = compose.add_prefix(onnx.load(path), prefix)
        model.graph.input[0].name = "magnitude"
        for node in model.graph.node:
            node.input[:] = ["magnitude" if i == prefix + "magnitude" else i for i in node.input]
        parts.append(model)
    merged = parts[0]
    for part in parts[1:]:
        merged.graph.node.extend(part.graph.node)
        merged.graph.initializer.extend(part.graph.initializer)
        merged.graph.value_info.extend(part.graph.value_info)
    del merged.graph.output[:]
    n = len(SOURCES)
    main_masks = "main_masks"
    if temperatures:
        tempered = [node for node in merged.graph.node if node.name == "main_mask_temperature"]
        softmax = [node for node in merged.graph.node
                   if node.op_type == "Softmax" and list(node.output) == ["main_masks"]]
        if len(tempered) != 1 or len(softmax) != 1:
            raise SystemExit(f"{main}: not a tempered graph (see --temper)")

        def softened(source, output):
            scale = np.array(1.0 / temperatures[source], np.float32)
            merged.graph.initializer.append(numpy_helper.from_array(scale, f"bag_{source}_scale"))
            softer = helper.make_node("Softmax", [f"bag_{source}_logits"], [output], name=f"bag_{source}_softmax")
            softer.attribute.extend(softmax[0].attribute)
            merged.graph.node.extend([
                helper.make_node("Mul", [tempered[0].input[0], f"bag_{source}_scale"], [f"bag_{source}_logits"],
                                 name=f"bag_{source}_temperature"), softer])

        if bass is None and not against:
            softened("bass", "bass_masks")                            # read below as a bass graph's masks
    own = [s for s in SOURCES if s in temperatures and s != "bass"]
    if own:
        pick = np.zeros((n, n * (1 + len(own)), 1, 1), np.float32)
        for k in range(n):
            pick[k, k] = 1.0                                          # main's masks, unless softened below
        for at, source in enumerate(own, 1):
            softened(source, f"{source}_masks")
            k = SOURCES.index(source)
            pick[k, k] = 0.0
            pick[k, at * n + k] = 1.0
        merged.graph.initializer.append(numpy_helper.from_array(pick, "bag_swap"))
        merged.graph.node.extend([
            helper.make_node("Concat", ["main_masks"] + [f"{s}_masks" for s in own], ["bag_pair"], name="bag_pair",
                             axis=1),
            helper.make_node("Conv", ["bag_pair", "bag_swap"], ["bag_main"], name="bag_swap", kernel_shape=[1, 1])])
        main_masks = "bag_main"
    if against:
        group = [bass_at] + [SOURCES.index(source) for source in against]
        k = len(group)
        ones = np.ones((n, n, 1, 1), np.float32)                      # every row: the sum of all sources
        pair = np.zeros((k, n, 1, 1), np.float32)                     # the group's logits
        held = np.zeros((k, n, 1, 1), np.float32)                     # every row: what the group holds
        pick = np.zeros((n, n + k, 1, 1), np.float32)                 # main's masks, or the group's split
        for row, source in enumerate(group):
            pair[row, source] = 1.0
            held[row, group] = 1.0
        for source in range(n):
            pick[source, n + group.index(source) if source in group else source] = 1.0
        merged.graph.initializer.extend([
            numpy_helper.from_array(ones, "bag_ones"), numpy_helper.from_array(pair, "bag_group"),
            numpy_helper.from_array(held, "bag_held"), numpy_helper.from_array(pick, "bag_pick"),
            numpy_helper.from_array(np.full(n, 1e-20, np.float32), "bag_tiny"),
            numpy_helper.from_array(np.array(1.0 / temperatures["bass"], np.float32), "bag_bass_scale")])
        group_softmax = helper.make_node("Softmax", ["bag_group_scaled"], ["bag_split"], name="bag_split")
        group_softmax.attribute.extend(softmax[0].attribute)
        merged.graph.node.extend([
            helper.make_node("Conv", [main_masks, "bag_ones", "bag_tiny"], ["bag_total"], name="bag_total",
                             kernel_shape=[1, 1]),
            helper.make_node("Div", [main_masks, "bag_total"], ["bag_whole"], name="bag_whole"),
            helper.make_node("Conv", ["bag_whole", "bag_held"], ["bag_share"], name="bag_share", kernel_shape=[1, 1]),
            helper.make_node("Conv", [tempered[0].input[0], "bag_group"], ["bag_group_logits"], name="bag_group",
                             kernel_shape=[1, 1]),
            helper.make_node("Mul", ["bag_group_logits", "bag_bass_scale"], ["bag_group_scaled"],
                             name="bag_bass_temperature"),
            group_softmax,
            helper.make_node("Mul", ["bag_split", "bag_share"], ["bag_shared"], name="bag_shared"),
        ])
        both = ["bag_whole", "bag_shared"]
    else:
        others = np.ones((n, n, 1, 1), np.float32)
        others[:, bass_at] = 0.0                                      # every row: the sum of the other sources
        pick = np.zeros((n, 2 * n, 1, 1), np.float32)
        for k in range(n):
            pick[k, k if k != bass_at else n + k] = 1.0               # rescaled main, or the bass graph's bass
        tiny = np.full(n, 1e-20, np.float32)                         # no 0/0 where main's rest underflows
        merged.graph.initializer.extend([numpy_helper.from_array(others, "bag_others"),
                                         numpy_helper.from_array(tiny, "bag_tiny"),
                                         numpy_helper.from_array(pick, "bag_pick")])
        merged.graph.node.extend([
            helper.make_node("Conv", ["bass_masks", "bag_others"], ["bag_rest"], name="bag_rest",
                             kernel_shape=[1, 1]),
            helper.make_node("Conv", [main_masks, "bag_others", "bag_tiny"], ["bag_main_rest"], name="bag_main_rest",
                             kernel_shape=[1, 1]),
            helper.make_node("Div", ["bag_rest", "bag_main_rest"], ["bag_ratio"], name="bag_ratio"),
            helper.make_node("Mul", [main_masks, "bag_ratio"], ["bag_scaled"], name="bag_scaled"),
        ])
        both = ["bag_scaled", "bass_masks"]
    merged.graph.node.extend([
        helper.make_node("Concat", both, ["bag_both"], name="bag_both", axis=1),
        helper.make_node("Conv", ["bag_both", "bag_pick"], ["masks"], name="bag_pick", kernel_shape=[1, 1]),
    ])
    merged.graph.output.extend([helper.make_tensor_value_info("masks", onnx.TensorProto.FLOAT,
                                                                     [1, n, CHANNELS * BANDS, "frames"])])
    onnx.checker.check_model(merged)
    onnx.save(merged, target)


def unbag_graph(bagged, role, target):
    """Writes the graph that gave `role`'s part ("main" or "bass") to a graph of bag_graphs: its
    nodes, weights and shapes with their prefix taken off, answering "masks". Bagging the parts
    again with the same temperatures gives the bagged file back byte for byte."""
    import onnx
    prefix = role + "_"
    model = onnx.load(bagged)
    graph = model.graph

    def own(items):
        kept = [copy.deepcopy(item) for item in items if item.name.startswith(prefix)]
        for item in kept:
            item.name = item.name[len(prefix):]
        return kept

    nodes = own(list(graph.node))
    if not nodes:
        raise SystemExit(f"{bagged}: no {role} graph in it (not a bagged graph?)")
    for node in nodes:
        node.input[:] = [i[len(prefix):] if i.startswith(prefix) else i for i in node.input]
        node.output[:] = [o[len(prefix):] if o.startswith(prefix) else o for o in node.output]
    parts = own(list(graph.initializer)), own(list(graph.value_info))
    del graph.node[:], graph.initializer[:], graph.value_info[:]
    graph.node.extend(nodes)
    graph.initializer.extend(parts[0])
    graph.value_info.extend(parts[1])
    onnx.checker.check_model(model)
    onnx.save(model, target)


def source_temperatures(args):
    """--temperatures "drums=1,vocals=3.33" (and --vocals-temperature) as {source: temperature}."""
    temperatures = source_values(args.temperatures, "--temperatures")
    if not all(t > 0 for t in temperatures.values()):
        raise SystemExit(f"--temperatures: {args.temperatures!r} holds a temperature not above 0")
    if args.vocals_temperature:
        temperatures["vocals"] = args.vocals_temperature
    return temperatures


def bag(args):
    """--bag: the bagged graph of two exported ones (or of one, its bass at its own temperature),
    checked against them, judged and recorded."""
    torch.set_num_threads(args.threads)
    target = os.path.abspath(args.out)
    sources = {"main": os.path.abspath(args.bag)}
    if args.bass_from:
        sources["bass"] = os.path.abspath(args.bass_from)

    if target in {os.path.dirname(p) for p in sources.values()}:
        raise SystemExit("--out must be another folder than the graphs' own")
    temperatures = source_temperatures(args)                          # a bad one stops before --out is made
    against = tuple(filter(None, args.bass_against.split(",")))
    check_bass(sources.get("bass"), temperatures, against)
    started = time.time()
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    bag_graphs(sources["main"], sources.get("bass"), path, temperatures, against)
    shutil.copyfile(os.path.join(os.path.dirname(sources["main"]), "htdemucs.yaml"),
                    os.path.join(target, "htdemucs.yaml"))
    write_wiener_power(target)
    graph = Graph(path, args.threads)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    with torch.no_grad():
        masks = {role: Graph(p, args.threads)(probe) for role, p in sources.items()}
        main = masks["main"]
        if temperatures:  # sources softened from the main graph's logits, which are log(masks) + a constant
            import onnx
            from onnx import numpy_helper
            scale = [numpy_helper.to_array(i) for i in onnx.load(sources["main"]).graph.initializer
                     if i.name == "mask_temperature_scale"][0]
            logits = torch.log(main)
            if against:
                group = [SOURCES.index(s) for s in ("bass",) + against]
                split = torch.softmax(logits / (float(scale) * temperatures["bass"]), 1)[:, group]
                split = split / split.sum(1, keepdim=True)
            if "bass" not in masks:
                masks["bass"] = torch.softmax(logits / (float(scale) * temperatures["bass"]), 1)
            for source, temperature in temperatures.items():
                if source == "bass":                                  # the bass mask is made below
                    continue
                k = SOURCES.index(source)
                main[:, k] = torch.softmax(logits / (float(scale) * temperature), 1)[:, k]
        bass = masks["bass"]
        at = SOURCES.index("bass")
        rest = [k for k in range(len(SOURCES)) if k != at]
        want = main.clone()
        if against:
            want = main / main.sum(1, keepdim=True)
            want[:, group] = want[:, group].sum(1, keepdim=True) * split
        else:
            want[:, rest] = main[:, rest] / main[:, rest].sum(1, keepdim=True) * (1 - bass[:, at:at + 1])
            want[:, at] = bass[:, at]
        error = float(torch.max(torch.abs(graph(probe) - want)))
    if error > 1e-4:
        raise RuntimeError(f"the bagged graph disagrees with its graphs by {error}")
    softer = "".join(f", its {s} at temperature {t:g}" for s, t in temperatures.items())
    if against:
        softer += ", the bass sharing only with the " + ", ".join(against)
    network = ("two separators in one graph: the bass of one, the other sources of the other" if args.bass_from
               else "one separator, each source's share at its own temperature")
    record = {"network": network + softer,
              "script": "tools/training/train_separator.py", "script_commit": provenance.git_commit(), "graphs": {}}
    for role, p in sources.items():
        with open(os.path.join(os.path.dirname(p), "provenance.json")) as f:
            part = json.load(f)
        part["graph_sha256"] = provenance.sha256(p)
        record["graphs"][role] = part
    record["bagged"] = judged(graph, args, error, started)
    write_record(target, record, "bagged")


def unbag(args):
    """--unbag: one graph of a bagged separator.onnx in a folder of its own, with the record the
    bag kept of it, so that it can be bagged again (another bass or temperatures)."""
    source = os.path.abspath(args.unbag)
    target = os.path.abspath(args.out)
    if os.path.dirname(source) == target:
        raise SystemExit("--out must be another folder than the graph's own")
    with open(os.path.join(os.path.dirname(source), "provenance.json")) as f:
        record = json.load(f)
    if args.role not in record.get("graphs", {}):
        raise SystemExit(f"{source}: its record holds no {args.role} graph")
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    unbag_graph(source, args.role, path)
    shutil.copyfile(os.path.join(os.path.dirname(source), "htdemucs.yaml"), os.path.join(target, "htdemucs.yaml"))
    part = record["graphs"][args.role]
    part["unbagged"] = {"script_commit": provenance.git_commit(), "role": args.role,
                        "from_graph_sha256": provenance.sha256(source),
                        "graph_sha256_before_bagging": part.pop("graph_sha256", None)}
    write_record(target, part, "unbagged")


def quantize_graph(source, target):
    """Copies a separator.onnx with its convolutions' weights stored in 8 bits, one scale for each
    output channel, so a network several times today's size stays a file the repository can carry.
    The runner reads no DequantizeLinear, no float16 and no Mul of two constants, so each weight is
    an int8 initializer behind a Cast, the Conv takes its bias divided by the scales, and a Mul by
    the scales (1, C, 1, 1) follows the Conv. The runner holds them as float32 again once read; the
    transposed convolutions and the bag's own small ones stay float32."""
    import onnx
    from onnx import helper, numpy_helper
    graph = onnx.load(source)
    weights = {i.name: i for i in graph.graph.initializer}
    nodes = []
    quantized = 0
    for node in graph.graph.node:
        weight = weights.get(node.input[1]) if node.op_type == "Conv" and len(node.input) > 1 else None
        if weight is None or node.name.startswith("bag_"):
            nodes.append(node)
            continue
        w = numpy_helper.to_array(weight).astype(np.float32)
        scale = np.abs(w).reshape(w.shape[0], -1).max(1) / 127.0
        scale[scale == 0] = 1.0
        q = np.clip(np.round(w / scale.reshape(-1, *[1] * (w.ndim - 1))), -127, 127).astype(np.int8)
        name = node.input[1]
        graph.graph.initializer.remove(weight)
        graph.graph.initializer.extend([
            numpy_helper.from_array(q, name + "_int8"),
            numpy_helper.from_array(scale.reshape(1, -1, 1, 1).astype(np.float32), name + "_scale")])
        nodes.append(helper.make_node("Cast", [name + "_int8"], [name + "_float"], to=onnx.TensorProto.FLOAT,
                                      name=name + "_cast"))
        inputs = [node.input[0], name + "_float"]
        if len(node.input) > 2 and node.input[2]:
            bias = weights[node.input[2]]
            graph.graph.initializer.remove(bias)
            scaled = (numpy_helper.to_array(bias) / scale).astype(np.float32)
            graph.graph.initializer.append(numpy_helper.from_array(scaled, node.input[2] + "_scaled"))
            inputs.append(node.input[2] + "_scaled")
        output = node.output[0]
        conv = helper.make_node("Conv", inputs, [output + "_unscaled"], name=node.name)
        conv.attribute.extend(node.attribute)
        nodes += [conv, helper.make_node("Mul", [output + "_unscaled", name + "_scale"], [output],
                                         name=node.name + "_scale")]
        quantized += 1
    if not quantized:
        raise SystemExit(f"{source}: no convolution to store in 8 bits")
    del graph.graph.node[:]
    graph.graph.node.extend(nodes)
    onnx.checker.check_model(graph)
    onnx.save(graph, target)
    return quantized


def derived_graph(graph, out, write):
    """Writes the graph made from an exported `graph` by write(graph, target) as <out>/separator.onnx,
    beside its folder's htdemucs.yaml with the Wiener step in force. Answers the source folder,
    the new graph's path and what `write` answered."""
    source = os.path.dirname(os.path.abspath(graph))
    target = os.path.abspath(out)
    if source == target:
        raise SystemExit("--out must be another folder than the graph's own")
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    answer = write(graph, path)
    shutil.copyfile(os.path.join(source, "htdemucs.yaml"), os.path.join(target, "htdemucs.yaml"))
    write_wiener_power(target)
    return source, path, answer


def quantize(args):
    """--quantize: the 8-bit copy of an exported (tempered or bagged) graph, checked against it
    through the runner, judged (with --wiener-power and --masked-sources, as --bag) and recorded."""
    torch.set_num_threads(args.threads)
    started = time.time()
    source, path, convolutions = derived_graph(args.quantize, args.out, quantize_graph)
    graph = Graph(path, args.threads)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    with torch.no_grad():
        error = float(torch.max(torch.abs(graph(probe) - Graph(args.quantize, args.threads)(probe))))
    # Rounding moves each mask a little; a wrong layout moves them all.
    if error > 0.1:
        raise RuntimeError(f"the 8-bit graph disagrees with its source by {error}")
    with open(os.path.join(source, "provenance.json")) as f:
        record = json.load(f)
    record["quantized"] = {
        "script_commit": provenance.git_commit(),
        "convolutions_in_8_bits": convolutions,
        "from_graph_sha256": provenance.sha256(args.quantize),
        "bytes": os.path.getsize(path),
        **judged(graph, args, error, started),
    }
    write_record(os.path.dirname(path), record, "quantized")


class Graph(nn.Module):
    """An exported separator.onnx through the runner's library, for judging a
    shipped graph the way the validation judges the network in training."""

    def __init__(self, path, threads):
        super().__init__()
        import cv2
        cv2.setNumThreads(threads)
        self.net = cv2.dnn.readNetFromONNX(path)

    def forward(self, magnitude):
        self.net.setInput(magnitude.numpy())
        return torch.from_numpy(self.net.forward().copy())


def temper(args):
    """--temper: the tempered copy of an exported graph, judged and recorded like an export."""
    torch.set_num_threads(args.threads)
    started = time.time()
    source, path, _ = derived_graph(args.temper, args.out,
                                    lambda graph, target: temper_graph(graph, target, args.temperature))
    graph = Graph(path, args.threads)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    with torch.no_grad():
        logits = torch.log(Graph(args.temper, args.threads)(probe).clamp(min=1e-30))
        want = torch.softmax(logits / args.temperature, 1)
        error = float(torch.max(torch.abs(graph(probe) - want)))
    if error > 1e-4:
        raise RuntimeError(f"the tempered graph disagrees with the tempered masks by {error}")
    with open(os.path.join(source, "provenance.json")) as f:
        record = json.load(f)
    record["tempered"] = {
        "script_commit": provenance.git_commit(),
        "temperature": args.temperature,
        "from_graph_sha256": provenance.sha256(args.temper),
        **judged(graph, args, error, started),
    }
    write_record(os.path.dirname(path), record, "tempered")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--corpus", default=None, help="corpus root (default $TB_CORPUS_DIR or ~/.cache/tabulette/corpus)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..", "models", "demucs"))
    p.add_argument("--cache", default=os.path.expanduser("~/.cache/tabulette/separator-cache"),
                   help="band magnitudes of the training songs (outside the repository)")
    p.add_argument("--seed", type=int, default=57)
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--arch", choices=("2d", "frames"), default="2d",
                   help="the 2-D U-Net, or the earlier U-Net over frames only")
    p.add_argument("--width", type=int, default=16, help="feature channels at full resolution")
    p.add_argument("--hidden", type=int, default=128, help="channels of the frame network (--arch frames)")
    p.add_argument("--refine", type=int, default=0,
                   help="channels of a 2-D stage over the frame network's mask logits (--arch frames; 0: none)")
    p.add_argument("--head", type=int, default=0,
                   help="channels of a hidden layer beside the frame network's last projection "
                        "(--arch frames; 0: none)")
    p.add_argument("--refine-only", action="store_true",
                   help="with --refine: train the 2-D stage alone, the frame network as loaded")
    p.add_argument("--widen", type=int, default=0,
                   help="with --init-graph: grow the graph's network (its --hidden) to this many channels")
    p.add_argument("--local", action="store_true",
                   help="the frame network's mask logits also hear their own band (--arch frames)")
    p.add_argument("--source-weights", default="",
                   help="loss weight per source, e.g. bass=2 (the others 1)")
    p.add_argument("--balance", action="store_true",
                   help="weigh each source's loss by the inverse of its level in the batch")
    p.add_argument("--ema", type=float, default=0.0,
                   help="validate and export an exponential moving average of the weights with this decay")
    p.add_argument("--eq", type=float, default=0.0, help="strength of the random equaliser per stem")
    p.add_argument("--drop", type=float, default=0.0, help="chance that an excerpt leaves out each source")
    p.add_argument("--hits", type=float, default=0.0, help="chance that an excerpt's drums hear noise-burst hits")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--valid-every", type=int, default=500)
    p.add_argument("--valid-songs", type=int, default=12)
    p.add_argument("--valid-seconds", type=float, default=30.0)
    p.add_argument("--test-songs", type=int, default=None, help="judge only the first N test songs")
    p.add_argument("--test-seconds", type=float, default=None, help="judge only this much of each test song")
    p.add_argument("--checkpoint-every", type=int, default=100)
    p.add_argument("--checkpoints", default=None, help="folder of checkpoint.pt and last.pt (default: the cache)")
    p.add_argument("--train-songs", type=int, default=None, help="use only the first N training songs")
    p.add_argument("--more-train", help="also the train splits of these corpus roots (comma-separated), whole")
    p.add_argument("--cache-seconds", type=float, default=None,
                   help="cache only a window of this many seconds of each training song (the disk holds more songs)")
    p.add_argument("--more-seconds", type=float, default=None,
                   help="the window of --more-train's songs alone (default: --cache-seconds)")
    p.add_argument("--init", default=None, help="start from this checkpoint (an earlier run's checkpoint.pt)")
    p.add_argument("--init-graph", default=None,
                   help="start from an exported separator.onnx of --arch frames (its batch norms stay frozen)")
    p.add_argument("--loss", choices=("l1", "sdr", "complex"), default="l1",
                   help="l1: distance of the band magnitudes; sdr: each excerpt's band-domain SDR per source; "
                        "complex: each excerpt's SDR per source on the masked complex spectrum (excerpts read from "
                        "the corpus's files; the band cache gives only each song's spread)")
    p.add_argument("--max-seconds", type=float, default=None,
                   help="stop training after this long (the steps run are recorded)")
    p.add_argument("--export-checkpoint", default=None,
                   help="skip training: export this checkpoint (the run's own, when time ran out) and judge it")
    p.add_argument("--judge-graph", default=None,
                   help="only measure this exported separator.onnx on the validation songs and stop")
    p.add_argument("--temperature", type=float, default=1.0,
                   help="with --judge-graph or --temper: divide the graph's mask logits by this before the softmax")
    p.add_argument("--temper", default=None,
                   help="only write this exported separator.onnx with --temperature to --out, judge it on the "
                        "validation songs, measure the test split and extend its folder's provenance record")
    p.add_argument("--bag", default=None,
                   help="only write one graph of this exported separator.onnx with the bass mask of --bass-from "
                        "(else its own, at --temperatures' bass) to --out, judge it on the validation songs, "
                        "measure the test split and record the graphs")
    p.add_argument("--bass-from", default=None, help="with --bag: the exported separator.onnx that gives the bass")
    p.add_argument("--unbag", default=None,
                   help="only write the --role graph of this bagged separator.onnx, and its record, to --out")
    p.add_argument("--quantize", default=None,
                   help="write this exported separator.onnx's 8-bit copy to --out, judged and recorded")
    p.add_argument("--role", choices=("main", "bass"), default="main", help="with --unbag: which graph")
    p.add_argument("--vocals-temperature", type=float, default=None,
                   help="with --bag: the vocals' share from the --bag graph's mask logits at this temperature")
    p.add_argument("--temperatures", default="",
                   help="with --bag: sources' shares from the --bag graph's mask logits at their own temperatures "
                        "(drums=1,vocals=3.33)")
    p.add_argument("--bass-against", default="",
                   help="with --bag and the bass at its own temperature: the sources (other) whose share alone "
                        "the bass splits with at that temperature; the rest keep theirs (default: all)")
    p.add_argument("--wiener-power", type=float, default=None,
                   help="judge with, and write to htdemucs.yaml, the separator's Wiener step after the masks at "
                        "this power (1: the sources' magnitudes as their variances; 0: the masks alone; default: "
                        "with --temper and --quantize, the graph's own, else 0)")
    p.add_argument("--masked-sources", default="",
                   help="with --wiener-power: sources that keep their masked estimates (bass), the step sharing "
                        "what they leave among the others")
    p.add_argument("--judge-oracle", action="store_true",
                   help="only measure the best the masks could do (the true stems' band shares) on the validation "
                        "songs and stop")
    args = p.parse_args()
    if args.temperature <= 0:
        raise SystemExit("--temperature must be above 0")
    global WIENER_POWER, MASKED_SOURCES
    derived = args.temper or args.quantize
    if args.wiener_power is None and derived and not args.masked_sources:
        # A copy of a finished graph keeps its Wiener step unless told otherwise.
        args.wiener_power, masked = read_wiener_power(os.path.dirname(os.path.abspath(derived)))
        args.masked_sources = ",".join(masked)
    elif args.wiener_power is None:
        args.wiener_power = 0.0
    if args.wiener_power < 0:
        raise SystemExit("--wiener-power must be at least 0")
    WIENER_POWER = args.wiener_power
    MASKED_SOURCES = tuple(name for name in args.masked_sources.split(",") if name)
    if any(name not in SOURCES for name in MASKED_SOURCES):
        raise SystemExit(f"--masked-sources takes names of {', '.join(SOURCES)}")
    if MASKED_SOURCES and WIENER_POWER <= 0:
        raise SystemExit("--masked-sources goes with --wiener-power")
    if (args.refine or args.head) and args.arch != "frames":
        raise SystemExit("--refine and --head go with --arch frames")
    if args.widen and not args.init_graph:
        raise SystemExit("--widen goes with --init-graph")
    if args.refine_only and not args.refine:
        raise SystemExit("--refine-only goes with --refine")
    if args.temper:
        temper(args)
        return
    if args.unbag:
        unbag(args)
        return
    if args.quantize:
        quantize(args)
        return
    if args.loss == "complex" and (args.cache_seconds or args.more_seconds):
        raise SystemExit("--loss complex reads whole songs: no --cache-seconds or --more-seconds")
    if args.bass_from and not args.bag:
        raise SystemExit("--bass-from goes with --bag")
    if args.bag:
        bag(args)
        return
    if args.judge_graph or args.judge_oracle:
        torch.set_num_threads(args.threads)
        songs = corpus.songs("valid", args.corpus)[:args.valid_songs]
        if args.judge_oracle:
            judged = oracle_scores(songs, args.valid_seconds)
        else:
            with tempfile.TemporaryDirectory() as scratch:
                graph = args.judge_graph
                if args.temperature != 1.0:
                    graph = os.path.join(scratch, "separator.onnx")
                    temper_graph(args.judge_graph, graph, args.temperature)
                judged = {"graph": evaluate(Graph(graph, args.threads), songs, args.valid_seconds)}
        for name, scores in judged.items():
            print(f"valid, {name}: " + ", ".join(f"{s} {v:.2f}" for s, (v, _) in scores.items())
                  + f" (mean {np.nanmean([v for v, _ in scores.values()]):.2f})", flush=True)
        return

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    random.seed(args.seed)
    np.random.seed(args.seed)
    started = time.time()

    more = [os.path.expanduser(root) for root in args.more_train.split(",")] if args.more_train else []
    own = corpus.songs("train", args.corpus)[:args.train_songs]
    extra = {root: corpus.songs("train", root) for root in more}
    valid = corpus.songs("valid", args.corpus)[:args.valid_songs]
    more_seconds = args.more_seconds or args.cache_seconds
    jobs = []
    for root, songs, seconds in [(args.corpus, own, args.cache_seconds),
                                 *[(root, songs, more_seconds) for root, songs in extra.items()]]:
        window = f"-{seconds:g}s" if seconds else ""
        folder = os.path.join(args.cache, os.path.basename(os.path.normpath(corpus.root(root))), "train" + window)
        os.makedirs(folder, exist_ok=True)
        jobs += [(song, folder, seconds, args.loss != "complex") for song in songs]
    checkpoints = args.checkpoints or args.cache
    os.makedirs(checkpoints, exist_ok=True)
    fork = multiprocessing.get_context("fork")
    with fork.Pool(args.threads, initializer=torch.set_num_threads, initargs=(1,)) as pool:
        cached = pool.starmap(cache_song, jobs)
    print(f"cached {len(cached)} training songs in {time.time() - started:.0f}s", flush=True)
    if args.loss == "complex":
        data = WaveExcerpts([(job[0], std) for job, (_, std) in zip(jobs, cached)], args.seed, args.eq, args.drop,
                            args.hits)
    else:
        data = Excerpts(cached, args.seed, args.eq, args.drop, args.hits)

    # Channels-last runs torch's CPU convolutions and their gradients markedly faster here.
    model = (FrameSeparator(args.hidden, local=args.local, refine=args.refine, head=args.head) if args.arch == "frames"
             else Separator(args.width)).to(memory_format=torch.channels_last)
    init_sha256 = None
    if args.init:
        init_sha256 = provenance.sha256(args.init)
        model.load_state_dict(torch.load(args.init)["state"])
    if args.init_graph:
        if args.arch != "frames" or args.init:
            raise SystemExit("--init-graph starts a --arch frames network, without --init")
        init_sha256 = provenance.sha256(args.init_graph)
        load_graph(model, args.init_graph)
        if args.widen:
            model = widen(model, args.widen).to(memory_format=torch.channels_last)
    if args.export_checkpoint:
        state = torch.load(args.export_checkpoint)
        args.steps = state["step"]
        model.load_state_dict(state["state"])
    print(f"{len(jobs)} training songs, {len(valid)} validation songs, "
          f"{sum(p.numel() for p in model.parameters()) / 1e6:.2f}M parameters", flush=True)
    weights = source_weights(args.source_weights) if args.source_weights else None
    average = Average(model, args.ema) if args.ema else None
    if args.refine_only:
        for name, parameter in model.named_parameters():
            parameter.requires_grad_(name.startswith("refine."))
        # Batch statistics would move the frame network too: its norms keep their stored ones.
        for module in list(model.modules()):
            for name, child in module.named_children():
                if isinstance(child, nn.BatchNorm2d) and not isinstance(child, FrozenBatchNorm2d):
                    frozen = FrozenBatchNorm2d(child.num_features, eps=child.eps)
                    frozen.load_state_dict(child.state_dict())
                    setattr(module, name, frozen)
    opt = torch.optim.Adam([p for p in model.parameters() if p.requires_grad], args.lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, args.lr, total_steps=args.steps, pct_start=0.05)
    # Excerpt lengths (frames, a multiple of FRAME_MULTIPLE) of about 3 to 6 s.
    lengths = (128, 192, 256)
    rng = random.Random(args.seed)
    best, best_state, best_step, history = -1e9, None, None, []
    running = 0.0
    first = args.steps + 1 if args.export_checkpoint else 1
    # Reading the excerpts costs about a quarter of a step: a thread reads the next
    # few batches, in the same order, while the network trains on this one.
    prepared = queue.Queue(maxsize=3)
    threading.Thread(target=lambda: [prepared.put(data.batch(args.batch, rng.choice(lengths)))
                                     for _ in range(first, args.steps + 1)], daemon=True).start()
    if (args.init or args.init_graph) and not args.export_checkpoint:
        # The starting point competes in the selection too.
        scores = evaluate(model, valid, args.valid_seconds)
        history.append({"step": 0, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
        best = float(np.nanmean([v for v, _ in scores.values()]))
        best_state, best_step = {k: v.clone() for k, v in model.state_dict().items()}, 0
        print(f"valid step 0: {history[-1]['valid_median_sdr_db']} (mean {best:.2f}) {time.time() - started:.0f}s",
              flush=True)
    last = args.steps
    skipped = 0
    for step in range(first, args.steps + 1):
        if args.max_seconds and time.time() - started > args.max_seconds:
            last = step - 1
            break
        stems, mix = prepared.get()
        loss = loss_of(model, stems, mix, weights, args.balance, args.loss)
        if torch.isfinite(loss):
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            if average:
                average.update(model)
            running = 0.98 * running + 0.02 * loss.item() if step > 1 else loss.item()
        else:
            # One bad batch must not turn every weight into NaN, and the moving average with them.
            skipped += 1
            print(f"step {step}: loss {loss.item()}, not applied ({skipped} so far)", flush=True)
        sched.step()
        if step % 25 == 0:
            print(f"step {step} loss {running:.4f} {time.time() - started:.0f}s", flush=True)
        if step % args.checkpoint_every == 0:
            torch.save({"step": step, "state": model.state_dict()}, os.path.join(checkpoints, "last.pt"))
        out_of_time = args.max_seconds and time.time() - started > args.max_seconds
        if step % args.valid_every == 0 or step == args.steps or out_of_time:
            scores = average.evaluate(model, valid, args.valid_seconds) if average else evaluate(
                model, valid, args.valid_seconds)
            mean = float(np.nanmean([v for v, _ in scores.values()]))
            history.append({"step": step, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
            print(f"valid step {step}: " + ", ".join(f"{s} {v:.2f}" for s, (v, _) in scores.items())
                  + f" (mean {mean:.2f}) {time.time() - started:.0f}s", flush=True)
            if mean > best:
                best, best_step = mean, step
                best_state = {k: v.clone() for k, v in (average.state if average else model.state_dict()).items()}
                torch.save({"step": step, "state": best_state}, os.path.join(checkpoints, "checkpoint.pt"))

    if best_state is not None:
        model.load_state_dict(best_state)
    else:
        scores = evaluate(model, valid, args.valid_seconds)
        history.append({"step": last, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
    os.makedirs(args.out, exist_ok=True)
    error = export(model, args.out)
    trained = time.time() - started
    test_songs = corpus.songs("test", args.corpus)[:args.test_songs]
    test = evaluate(model, test_songs, args.test_seconds)
    manifest_path = os.path.join(corpus.root(args.corpus), "manifest.json")
    manifest = json.load(open(manifest_path)) if os.path.exists(manifest_path) else {}
    record = {
        "network": ("spectrogram-mask U-Net over frames" if args.arch == "frames" else
                    "spectrogram-mask 2-D U-Net over bands and frames")
        + (" with a 2-D stage over its mask logits" if args.refine else "")
        + (" with a hidden head beside its last projection" if args.head else "")
        + " (band magnitudes in, band masks out)",
        "script": "tools/training/train_separator.py",
        "script_commit": provenance.git_commit(),
        "seed": args.seed,
        "steps_run": last,
        "steps_not_applied": skipped,
        "exported_step": best_step if best_state is not None else last,
        "init_checkpoint_sha256": init_sha256,
        "arguments": {k: v for k, v in vars(args).items()
                      if k not in ("corpus", "out", "cache", "checkpoints", "more_train")},
        "corpus": {"root": os.path.basename(os.path.normpath(corpus.root(args.corpus))), "seed": manifest.get("seed"),
                   "generator": manifest.get("generator"), "train_songs": len(own),
                   "valid_songs_used": len(valid), "test_songs": len(test_songs)},
        "more_train": [dict(provenance.corpus_record(root), train_songs_used=len(songs))
                       for root, songs in extra.items()],
        "parameters": sum(p.numel() for p in model.parameters()),
        "torch": torch.__version__,
        "machine": f"{platform.machine()}, {os.cpu_count()} cores shared, {args.threads} torch threads, nice",
        "training_seconds": round(trained),
        "runner_agreement_max_abs": error,
        "valid_history": history,
        "test_seconds_per_song": args.test_seconds,
        "test_median_sdr_db": {s: round(v, 2) for s, (v, _) in test.items()},
        "test_songs_per_source": {s: n for s, (_, n) in test.items()},
    }
    with open(os.path.join(args.out, "provenance.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(json.dumps(record["test_median_sdr_db"]), flush=True)


if __name__ == "__main__":
    main()
