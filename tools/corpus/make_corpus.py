#!/usr/bin/python3
"""Makes the labelled corpus: songs written here, rendered through General MIDI sound fonts.

  tools/corpus/make_corpus.py --split train --songs 900 --seed 54
  tools/corpus/make_corpus.py --all 900 120 120 --seed 54 --out ~/.cache/tabulette/corpus

A song folder is complete once its labels.json exists (written last); a split once its
index.json exists. Running again skips complete songs, so an interrupted run resumes.
Run with Debian's interpreter (python3-mido, python3-numpy), fluidsynth and sox.
"""
import argparse
import hashlib
import json
import math
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import time

import numpy as np

import arrange
import labels as labels_mod
import midi_io
import progressions
import render
import vocabulary

TRAIN_FONTS = ["FluidR3_GM.sf2", "TimGM6mb.sf2", "OPL-3_FM_128M.sf2"]
TEST_FONTS = ["MuseScore_General_Full.sf3"]
SPLIT_FONTS = {"train": TRAIN_FONTS, "valid": TRAIN_FONTS, "test": TEST_FONTS}
MAX_JOBS = 6


def default_root():
    return os.environ.get("TB_CORPUS_DIR") or os.path.join(os.path.expanduser("~"), ".cache", "tabulette", "corpus")


def song_seed(seed, split, index):
    digest = hashlib.sha256(("%d/%s/%d" % (seed, split, index)).encode()).hexdigest()
    return int(digest[:15], 16)


def song_id(split, index):
    return "%s-%05d" % (split, index)


def all_programs():
    progs = set()
    for st in arrange.STYLES.values():
        for k in ("comp", "pad", "bass", "lead"):
            progs |= set(st[k])
    return progs


def all_kits(font):
    wanted = {k for st in arrange.STYLES.values() for k in st["kits"]} | {0}
    return render.drum_kits(font) & wanted


def latency_table(fonts, workdir, known=None):
    """font -> {"p<program>" | "k<kit>": ms}, measured for every instrument the styles use."""
    table = dict(known or {})
    for font in fonts:
        if font not in table:
            table[font] = render.measure_latency(font, all_programs(), all_kits(font), workdir, arrange.BASS_PROGRAMS)
    return table


def choose_effects(rng):
    """The song's effects: sox effects for every stem, the synthesizer's room, the level and mix-only noise."""
    chain = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        chain.append(["equalizer", "%d" % round(math.exp(rng.uniform(math.log(80), math.log(8000)))), "%.1fq" % rng.uniform(0.7, 2.0),
                      "%+.1f" % rng.uniform(-6, 6)])
    if rng.random() < 0.2:
        chain.append(["highpass", "%d" % rng.randint(30, 90)])
    if rng.random() < 0.4:
        chain.append(["compand", "0.005,0.15", "6:-70,-70,%d,%d,0,-8" % (rng.randint(-36, -24), rng.randint(-24, -16)),
                      "-2", "-90", "0"])
    if rng.random() < 0.6:
        chain.append(["reverb", "%d" % rng.randint(10, 70), "%d" % rng.randint(20, 80), "%d" % rng.randint(30, 100),
                      "100", "%d" % rng.randint(0, 20), "0"])
    synth = {"synth.reverb.room-size": "%.2f" % rng.uniform(0.2, 0.8), "synth.reverb.damp": "%.2f" % rng.uniform(0.2, 0.6),
             "synth.reverb.level": "%.2f" % rng.uniform(0.3, 0.8), "synth.reverb.width": "%.1f" % rng.uniform(0.5, 1.0),
             "synth.chorus.level": "%.1f" % rng.uniform(0.5, 2.0), "synth.chorus.depth": "%.1f" % rng.uniform(4, 10)}
    level_db = round(rng.uniform(-12.0, -1.0), 1)
    noise_db = round(rng.uniform(-65.0, -45.0), 1) if rng.random() < 0.35 else None
    return chain, synth, level_db, noise_db


def effect_labels(chain, level_db, noise_db):
    """What labels.json says of the effects: the stems' chain and level, and the mix's own additions."""
    effects = [" ".join(e) for e in chain] + ["norm %.1f" % level_db]
    mix_only = ["noise %.1fdB" % noise_db] if noise_db is not None else []
    return effects, mix_only


def compose(split, index, seed, templates, fonts, overrides=None, sid=None):
    """The song, its tempo map, its length and its effects: everything but audio, from the seed."""
    sseed = song_seed(seed, split, index)
    kits = {f: all_kits(f) for f in fonts}
    song = arrange.Song(sseed, split, sid or song_id(split, index), fonts, templates, kits, overrides)
    fx_rng = random.Random("%d-effects" % sseed)
    effects = choose_effects(fx_rng)
    if overrides and "effects" in overrides:
        effects = overrides["effects"]
    tmap = midi_io.TempoMap(song.tempo_map(), arrange.PPQ)
    n = int(round((tmap.seconds(song.end_tick) + fx_rng.uniform(1.5, 3.0)) * render.RATE))
    return song, tmap, n, effects


def make_song(root, split, index, seed, latency, templates, fonts, overrides=None, sid=None):
    """Writes one song folder; returns (id, duration in seconds, whether it was made now).
    Skips a complete folder."""
    sid = sid or song_id(split, index)
    folder = os.path.join(root, split, sid)
    done = os.path.join(folder, "labels.json")
    if os.path.exists(done):
        with open(done) as f:
            return sid, json.load(f)["duration_s"], False
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(os.path.join(folder, "stems"))
    tmp = os.path.join(folder, ".work")
    os.makedirs(tmp)

    song, tmap, n, (chain, synth, level_db, noise_db) = compose(split, index, seed, templates, fonts, overrides, sid)
    duration_s = n / render.RATE
    midi_io.write_score(song, os.path.join(folder, "song.mid"), vocabulary.KEY_NAMES[song.key_class])

    stems = {s: np.zeros((n, 2), np.float32) for s in arrange.STEMS}
    lat = latency[song.font]
    for part in song.parts:
        path = os.path.join(tmp, part.name + ".mid")
        midi_io.write_render(part, path, tmap, duration_s)
        x = render.fluidsynth(song.font, path, path + ".raw", synth)
        shift = int(round(lat[("k%d" if part.drums else "p%d") % part.program] / 1000.0 * render.RATE))
        x = x[shift:shift + n]
        stems[part.stem][:len(x)] += x

    # The same chain on every stem; a common gain first so the compressor sees the song's level.
    peak = float(np.abs(sum(stems.values())).max()) or 1.0
    for name in stems:
        stems[name] *= 0.5 / peak
        if np.any(stems[name]):
            stems[name] = render.sox(stems[name], [w for e in chain for w in e])
    mix = sum(stems[s] for s in arrange.STEMS)
    top = max([float(np.abs(mix).max())] + [float(np.abs(x).max()) for x in stems.values()]) or 1.0
    gain = 10 ** (level_db / 20.0) / top
    mix = mix * gain
    for name in stems:
        stems[name] = stems[name] * gain
    if noise_db is not None:
        noise = render.pink_noise(n, np.random.default_rng(song.seed)) * (10 ** (noise_db / 20.0))
        mix = np.clip(mix + noise, -1.0, 1.0)
    for name in arrange.STEMS:
        render.write_flac(os.path.join(folder, "stems", name + ".flac"), stems[name])
    render.write_flac(os.path.join(folder, "mix.flac"), mix)

    out = labels_mod.build(song, tmap, duration_s, *effect_labels(chain, level_db, noise_db))
    shutil.rmtree(tmp)
    with open(done + ".part", "w") as f:
        json.dump(out, f, separators=(",", ":"))
    os.replace(done + ".part", done)
    return sid, duration_s, True


def _work(args):
    root, split, index, seed, latency = args
    pool = _POOL["test" if split == "test" else "train"]
    t0 = time.time()
    sid, dur, made = make_song(root, split, index, seed, latency, pool, SPLIT_FONTS[split])
    return index, sid, dur, made, time.time() - t0


_POOL = None


def _init():
    global _POOL
    _POOL = progressions.build_pool()


def generator_version():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=here, capture_output=True, text=True,
                                check=True).stdout.strip()
        dirty = bool(subprocess.run(["git", "status", "--porcelain", "."], cwd=here, capture_output=True,
                                    text=True).stdout.strip())
    except (OSError, subprocess.CalledProcessError):
        commit, dirty = "unknown", True
    return {"commit": commit, "dirty": dirty}


def read_json(path, default):
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return default


def write_json(path, obj):
    with open(path + ".part", "w") as f:
        json.dump(obj, f, indent=1)
    os.replace(path + ".part", path)


def make_split(root, split, songs, seed, jobs, version):
    """Makes (or completes) one split; `version` is the generator's commit as this run loaded it."""
    os.makedirs(os.path.join(root, split), exist_ok=True)
    index_path = os.path.join(root, split, "index.json")
    if os.path.exists(index_path):
        os.unlink(index_path)        # the split is incomplete until every song is there again
    manifest_path = os.path.join(root, "manifest.json")
    manifest = read_json(manifest_path, {})
    if manifest.get("seed", seed) != seed:
        sys.exit("%s was made with seed %s, not %d" % (root, manifest["seed"], seed))
    manifest["seed"] = seed
    manifest["latency_ms"] = latency_table(SPLIT_FONTS[split], root, manifest.get("latency_ms"))
    write_json(manifest_path, manifest)

    t0 = time.time()
    results = {}
    made = 0
    tasks = [(root, split, i, seed, manifest["latency_ms"]) for i in range(songs)]
    with multiprocessing.Pool(min(jobs, MAX_JOBS), initializer=_init) as pool:
        for k, (i, sid, dur, new, took) in enumerate(pool.imap_unordered(_work, tasks), 1):
            results[i] = (sid, dur)
            made += new
            left = (time.time() - t0) / k * (songs - k)
            print("[%s] %d/%d %s %.1f s of audio in %.1f s, about %.0f s left" % (split, k, songs, sid, dur, took, left),
                  file=sys.stderr, flush=True)
    # Songs beyond `songs` made by an earlier, larger run stay listed: asking for a few songs of a
    # full corpus must not hide the rest from its readers.
    index_no = songs
    while os.path.exists(os.path.join(root, split, song_id(split, index_no), "labels.json")):
        with open(os.path.join(root, split, song_id(split, index_no), "labels.json")) as f:
            results[index_no] = (song_id(split, index_no), json.load(f)["duration_s"])
        index_no += 1
    index = {"split": split, "songs": [{"id": results[i][0], "duration_s": results[i][1]} for i in range(index_no)]}
    pool_ids = progressions.build_pool()["test" if split == "test" else "train"]
    manifest = read_json(manifest_path, {})
    entry = manifest.setdefault("splits", {}).setdefault(split, {})
    entry.update({"songs": index_no, "seconds": round(sum(d for _, d in results.values()), 1),
                  "soundfonts": SPLIT_FONTS[split], "templates": len(pool_ids)})
    if made or "generator" not in entry:     # a run that only re-lists complete songs keeps who made them
        entry.update({"wall_s": round(time.time() - t0, 1), "generator": version})
        manifest["generator"] = version
    write_json(manifest_path, manifest)
    write_json(index_path, index)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=default_root(), help="corpus root (default $TB_CORPUS_DIR or "
                                                          "~/.cache/tabulette/corpus)")
    ap.add_argument("--split", choices=["train", "valid", "test"])
    ap.add_argument("--songs", type=int, help="songs in --split")
    ap.add_argument("--all", type=int, nargs=3, metavar=("TRAIN", "VALID", "TEST"), help="songs in each split")
    ap.add_argument("--seed", type=int, default=54)
    ap.add_argument("--jobs", type=int, default=MAX_JOBS, help="processes (at most %d)" % MAX_JOBS)
    ap.add_argument("--fonts", help="with --split: render it with these sound fonts (comma-separated) instead, "
                    "e.g. the valid split with one the training never hears, in a corpus root of its own")
    a = ap.parse_args()
    if a.fonts:
        if not a.split:
            ap.error("--fonts needs --split")
        fonts = a.fonts.split(",")
        unknown = [f for f in fonts if f not in render.FONT_DIR]
        if unknown:
            ap.error("unknown sound font %s (known: %s)" % (", ".join(unknown), ", ".join(sorted(render.FONT_DIR))))
        SPLIT_FONTS[a.split] = fonts   # the worker processes are forked after this
    if a.all:
        plan = list(zip(["train", "valid", "test"], a.all))
    elif a.split and a.songs is not None:
        plan = [(a.split, a.songs)]
    else:
        ap.error("give --split and --songs, or --all")
    os.makedirs(a.out, exist_ok=True)
    version = generator_version()       # before any work: later commits do not change this run's code
    for split, songs in plan:
        make_split(a.out, split, songs, a.seed, a.jobs, version)


if __name__ == "__main__":
    main()
