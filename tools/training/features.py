"""The networks' input features of corpus songs, computed by the project's own programs.

Training must see the numbers the roads compute, so nothing here recomputes a front
end: the rhythm features come from `tb_backends_tool features` (the portable route's
rhythm_features; the kit's tracker computes the same frames, within 3e-5), the onset
spectra from `kit_probe onset-spectra` (the offline onset strategy's three spectra).
Both are cached per song as raw float32 and read back memory-mapped.

The programs are looked for in $TB_TOOLS_DIR, else build-release/bin, else build/bin
of this checkout.
"""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import corpus

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MEL_BANDS, ONSET_BANDS = 128, 80


def tool(name):
    folders = [os.environ.get("TB_TOOLS_DIR"), os.path.join(REPO, "build-release", "bin"),
               os.path.join(REPO, "build", "bin")]
    for folder in folders:
        if folder and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    raise SystemExit(f"{name} is not built: build it (cmake --build build-release --target {name}) "
                     "or set TB_TOOLS_DIR")


def _dump(command, out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    tmp = out + ".part"
    subprocess.run(command + [tmp], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.replace(tmp, out)


def work_dir(kind):
    """The training work folder of one network: $TB_TRAINING_DIR/<kind>, by default
    ~/.cache/tabulette/training/<kind>."""
    base = os.environ.get("TB_TRAINING_DIR") or os.path.expanduser("~/.cache/tabulette/training")
    return os.path.join(base, kind)


def cache_folder(kind, split, root=None):
    """Where a network's features of a corpus split are cached."""
    name = os.path.basename(os.path.normpath(corpus.root(root)))
    return os.path.join(work_dir(kind), "features", name, split)


def mix_path(song):
    """The mix of a song folder (the corpus's mix.flac, a click track's mix.wav)."""
    for name in ("mix.flac", "mix.wav"):
        if os.path.exists(os.path.join(song, name)):
            return os.path.join(song, name)
    raise FileNotFoundError(song)


def rhythm_path(cache, song):
    return os.path.join(cache, os.path.basename(os.path.normpath(song)) + ".rhythm.f32")


def onset_path(cache, song):
    return os.path.join(cache, os.path.basename(os.path.normpath(song)) + ".onset.f32")


def _dump_missing(songs, path, program, verb, workers):
    """Runs `program verb` on the mix of every song whose feature file is missing: a song
    already cached needs neither its audio nor the program, so the mixes of large extra
    splits may be dropped."""
    todo = [s for s in songs if not os.path.exists(path(s))]
    if not todo:
        return
    command = [tool(program), verb]
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda s: _dump(command + [mix_path(s)], path(s)), todo))


def dump_rhythm(songs, cache, workers=4):
    """Writes the rhythm features of every song folder into `cache`."""
    _dump_missing(songs, lambda s: rhythm_path(cache, s), "tb_backends_tool", "features", workers)


def dump_onsets(songs, cache, workers=4):
    _dump_missing(songs, lambda s: onset_path(cache, s), "kit_probe", "onset-spectra", workers)


def rhythm(cache, song):
    """[frames, 128] float32, memory-mapped."""
    return np.memmap(rhythm_path(cache, song), dtype="<f4", mode="r").reshape(-1, MEL_BANDS)


def onsets(cache, song):
    """[3, 80, frames] float32, memory-mapped."""
    data = np.memmap(onset_path(cache, song), dtype="<f4", mode="r")
    return data.reshape(3, ONSET_BANDS, -1)
