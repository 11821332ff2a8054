#!/usr/bin/python3
"""Trains the onset network OnsetDetectionCNN on the note onsets of the labelled corpus and
exports it as the kit's compiled model.

Run with Debian's interpreter and python3-torch (CPU), niced, at most 4 threads:
  nice /usr/bin/python3 tools/training/train_onset.py all --seed 55
Steps (each may be run alone, in this order): cache, train, export. Export also writes the
strip graph (OnsetDetectionCNNStrip, the same weights over 270 frames); the step strip
writes it alone from the committed window graph. The corpus is
$TB_CORPUS_DIR (default ~/.cache/tabulette/corpus); the work folder (spectra cache,
checkpoints) is $TB_TRAINING_DIR/onset (default ~/.cache/tabulette/training/onset).
Training sees the train split (and the click tracks of clicks.py), the checkpoint is
chosen on the valid split; the test split is only scored at export, for the provenance
record. Needs kit_probe built (see features.py): the spectra are the offline onset
strategy's own.

Reproducible from the seed (single process, CPU). The committed network (record:
models/kit/OnsetDetectionCNN.json): `train --seed 55 --run full2 --songs 400 --epochs 10
--steps 150 --batch 16 --threads 2`, then `export --run full2`: 35.9 min on the corpus of
seed 54 (its first 400 train songs), an AMD EPYC of 8 cores shared with other jobs, 2
torch threads, torch 1.13 (Debian 12).
"""
import argparse
import json
import os
import time

import numpy as np

# Threads that wait by sleeping: on a machine shared with other jobs, spinning ones
# cost more than they save. Set before torch starts its thread pool.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import clicks  # noqa: E402
import corpus  # noqa: E402
import features  # noqa: E402
import provenance  # noqa: E402
import onset_network as on  # noqa: E402

FPS = 100
THREADS = 3
HALF = on.CONTEXT // 2  # frames of context on each side
SEGMENT = 200  # frames rated per training segment
MODELS = os.path.join(provenance.REPO, "models")
# The offline strategy's peak picking: above 0.5 and the first maximum within +-2 frames.
THRESHOLD, REACH = 0.5, 2



def work(*parts):
    """A path in this network's training work folder."""
    return os.path.join(features.work_dir("onset"), *parts)


def padded(spectra, start, end):
    """Frames start - 7 .. end + 7 of a song's spectra, zeros outside the song (the
    strategy rates frame f from frames f - 7 .. f + 7)."""
    n = spectra.shape[2]
    x = np.zeros((on.SPECTRA, on.BANDS, end - start + 2 * HALF), np.float32)
    lo, hi = max(0, start - HALF), min(n, end + HALF)
    x[:, :, lo - (start - HALF):hi - (start - HALF)] = spectra[:, :, lo:hi]
    return x


class Song:
    def __init__(self, song, cache):
        self.id = os.path.basename(song)
        # Memory-mapped: hundreds of songs' spectra do not fit in memory at once.
        self.spectra = features.onsets(cache, song)
        n = self.spectra.shape[2]
        self.frames = n
        lab = corpus.labels(song)
        self.times = np.unique(np.round(np.array([o["t"] for o in lab["onsets"]]) * FPS) / FPS)
        self.target = np.zeros(n, np.float32)
        self.weight = np.ones(n, np.float32)
        for t in self.times:
            f = int(np.floor(t * FPS + 0.5))
            for off in (-1, 1):  # the neighbours count as onsets, a quarter as much
                if 0 <= f + off < n and self.target[f + off] == 0:
                    self.target[f + off], self.weight[f + off] = 1.0, 0.25
            if 0 <= f < n:
                self.target[f], self.weight[f] = 1.0, 1.0


def augment(x, rng):
    """Gain and equalisation on the magnitudes behind log10(1 + m), added noise on top."""
    m = np.power(10.0, x, dtype=np.float64) - 1
    bands = (np.arange(on.BANDS) / (on.BANDS - 1)).reshape(1, -1, 1)
    gain_db = rng.uniform(-15, 6) + rng.uniform(-6, 6) * (bands - 0.5)
    m = m * 10 ** (gain_db / 20)
    if rng.random() < 0.3:
        level = np.mean(m) * 10 ** (-rng.uniform(15, 40) / 20)
        m = m + level * rng.rayleigh(1.0, size=m.shape)
    return np.log10(1 + m).astype(np.float32)


def batch(songs, metronome, rng, size, click_share):
    xs, ys, ws = [], [], []
    for _ in range(size):
        pool = metronome if metronome and rng.random() < click_share else songs
        s = pool[int(rng.integers(len(pool)))]
        start = int(rng.integers(0, max(1, s.frames - SEGMENT + 1)))
        end = min(s.frames, start + SEGMENT)
        x = np.zeros((on.SPECTRA, on.BANDS, SEGMENT + 2 * HALF), np.float32)
        x[:, :, :end - start + 2 * HALF] = padded(s.spectra, start, end)
        y = np.zeros(SEGMENT, np.float32)
        w = np.zeros(SEGMENT, np.float32)
        y[:end - start], w[:end - start] = s.target[start:end], s.weight[start:end]
        xs.append(augment(x, rng))
        ys.append(y)
        ws.append(w)
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ys)), torch.from_numpy(np.stack(ws))


def pick(a):
    """peakPicking of the offline strategy: frames above the threshold that are the first
    maximum within +-2 frames."""
    from scipy.ndimage import maximum_filter1d
    a = np.asarray(a, np.float64)
    keep = (a > THRESHOLD) & (a == maximum_filter1d(a, 2 * REACH + 1, mode="constant", cval=-np.inf))
    for lag in range(1, REACH + 1):  # an equal value before it is the first maximum
        keep[lag:] &= a[lag:] > a[:-lag]
    return np.flatnonzero(keep) / FPS


def activations(net, s):
    with torch.no_grad():
        return torch.sigmoid(net(torch.from_numpy(padded(s.spectra, 0, s.frames)[None]))).numpy()[0]


def evaluate(net, songs, window=0.05):
    net.eval()
    f = [clicks.f_measure(pick(activations(net, s)), s.times, window) for s in songs]
    net.train()
    return {"onset_f": float(np.mean(f)), "window_s": window, "songs": len(songs)}


def split_songs(split, args):
    """The songs of a split; of the train split the first --songs (spectra of all 900
    would take 7 GB of cache and an hour to compute)."""
    folders = corpus.songs(split)
    return folders[:args.songs] if split == "train" else folders


def step_cache(args):
    for split in ("train", "valid", "test"):
        folders = split_songs(split, args)
        features.dump_onsets(folders, features.cache_folder("onset", split))
        print(f"{split}: {len(folders)} songs cached", flush=True)
    click_songs(args.seed)


def click_songs(seed):
    """The click tracks of `seed`, their spectra computed first where missing (cached per
    seed: every seed makes other tracks under the same names)."""
    tracks = clicks.click_tracks(seed)
    cache = work("features", "clicks", f"seed-{seed}")
    features.dump_onsets(tracks, cache)
    return [Song(s, cache) for s in tracks]


def load(split, args):
    return [Song(s, features.cache_folder("onset", split)) for s in split_songs(split, args)]


def make_net(args):
    return on.OnsetNetwork(first=args.first, second=args.second, dense=args.dense, dropout=args.dropout)


def step_train(args):
    rng = provenance.seeded(args.seed, THREADS)
    train, valid = load("train", args), load("valid", args)
    metronome = click_songs(args.seed) if args.click_share > 0 else []
    net = make_net(args)
    print(f"{sum(p.numel() for p in net.parameters())} parameters; {len(train)} train, {len(valid)} valid songs",
          flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.epochs * args.steps,
                                                pct_start=0.1)
    out = work(args.run)
    os.makedirs(out, exist_ok=True)
    best, history, started = -1.0, [], time.time()
    for epoch in range(args.epochs):
        total = 0.0
        for _ in range(args.steps):
            x, y, w = batch(train, metronome, rng, args.batch, args.click_share)
            loss = F.binary_cross_entropy_with_logits(net(x), y, weight=w)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += loss.item()
        figures = evaluate(net, valid)
        history.append({"epoch": epoch + 1, "loss": round(total / args.steps, 5), "valid": figures,
                        "minutes": round((time.time() - started) / 60, 1)})
        print(json.dumps(history[-1]), flush=True)
        torch.save(net.state_dict(), os.path.join(out, "last.pt"))
        if figures["onset_f"] > best:
            best = figures["onset_f"]
            torch.save(net.state_dict(), os.path.join(out, "best.pt"))
    with open(os.path.join(out, "run.json"), "w") as fh:
        json.dump({"args": vars(args), "history": history, "minutes": round((time.time() - started) / 60, 1),
                   "machine": provenance.machine(THREADS)}, fh, indent=1)


def step_export(args):
    torch.set_num_threads(THREADS)
    run, saved, net = provenance.load_run(work(args.run), make_net)
    valid, test = evaluate(net, load("valid", saved)), evaluate(net, load("test", saved))
    path = os.path.join(MODELS, "kit", "OnsetDetectionCNN.mlmodelc", "model.onnx")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ops = on.export(net, path)
    digest = provenance.sha256(path)
    record = {
        "network": "OnsetDetectionCNN", "files": ["kit/OnsetDetectionCNN.mlmodelc/model.onnx"], "sha256": digest,
        "parameters": sum(p.numel() for p in net.parameters()), "operators": ops,
        "script": "tools/training/train_onset.py", "script_commit": provenance.git_commit(), "seed": saved.seed,
        "settings": vars(saved),
        "corpus": provenance.corpus_record(),
        "click_tracks": clicks.COUNT if saved.click_share > 0 else 0,
        "training_minutes": run["minutes"], "machine": run["machine"],
        "metrics_at_export": {"valid": valid, "test": test,
                              "note": "onset F-measure (+-50 ms) of the offline strategy's peak picking "
                                      "(above 0.5, first maximum within +-2 frames) against every labelled "
                                      "note onset of the mix"},
    }
    with open(os.path.join(MODELS, "kit", "OnsetDetectionCNN.json"), "w") as fh:
        json.dump(record, fh, indent=1)
        fh.write("\n")
    print(json.dumps({"valid": valid, "test": test}, indent=1))
    step_strip(args)


def step_strip(args):
    """The strip graph from the weights of the committed window graph (no training, no
    checkpoint: the same numbers bit for bit), and its entry in the window graph's record."""
    window = "kit/OnsetDetectionCNN.mlmodelc/model.onnx"
    strip = "kit/OnsetDetectionCNNStrip.mlmodelc/model.onnx"
    net = on.from_graph(os.path.join(MODELS, window))
    path = os.path.join(MODELS, strip)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ops = on.export(net, path, frames=on.STRIP)
    held, written = on.weights(os.path.join(MODELS, window)), on.weights(path)
    if set(held) != set(written) or any(held[k].tobytes() != written[k].tobytes() for k in held):
        raise SystemExit(f"{strip}: its weights are not those of {window}")
    record_path = os.path.join(MODELS, "kit", "OnsetDetectionCNN.json")
    with open(record_path) as fh:
        record = json.load(fh)
    record["files"] = [window, strip]
    record["strip"] = {
        "file": strip, "sha256": provenance.sha256(path), "frames": on.STRIP, "windows": on.STRIP - on.CONTEXT + 1,
        "operators": ops, "weights_of": window, "weights_sha256": provenance.sha256(os.path.join(MODELS, window)),
        "script": "tools/training/train_onset.py strip", "script_commit": provenance.git_commit(),
        "note": "the window graph's weights re-exported over a strip of frames, not trained again",
    }
    with open(record_path, "w") as fh:
        json.dump(record, fh, indent=1)
        fh.write("\n")
    print(json.dumps(record["strip"], indent=1))


def main():
    global THREADS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("step", choices=["cache", "train", "export", "strip", "all"])
    p.add_argument("--seed", type=int, default=55)
    p.add_argument("--run", default="run")
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--steps", type=int, default=100)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--first", type=int, default=10)
    p.add_argument("--second", type=int, default=20)
    p.add_argument("--dense", type=int, default=64)
    p.add_argument("--dropout", type=float, default=0.3)
    p.add_argument("--click-share", type=float, default=0.05)
    p.add_argument("--songs", type=int, default=400, help="train on the first this many train songs")
    p.add_argument("--threads", type=int, default=THREADS, help="torch threads (a shared machine: 2 or 3)")
    args = p.parse_args()
    THREADS = args.threads
    if args.step in ("cache", "all"):
        step_cache(args)
    if args.step in ("train", "all"):
        step_train(args)
    if args.step in ("export", "all"):
        step_export(args)
    if args.step == "strip":
        step_strip(args)


if __name__ == "__main__":
    main()
