"""What the training scripts write into a trained network's provenance record: the machine,
the script's commit, the corpus and a file's digest."""
import hashlib
import json
import os
import platform
import subprocess

import corpus

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def machine(threads):
    import torch
    cpu = platform.machine()
    try:
        with open("/proc/cpuinfo") as fh:
            cpu = next(line.split(":", 1)[1].strip() for line in fh if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores, {threads} threads, {platform.system()} {platform.release()}, " \
           f"torch {torch.__version__}"


def _head():
    try:
        return subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# Read when the script starts: a run trains for an hour or more, and a commit made meanwhile is not
# the script that ran.
_STARTED_AT = _head()


def git_commit():
    return _STARTED_AT


def corpus_record(root=None):
    """The corpus's seed, generator commit, and each split's size and sound fonts."""
    with open(os.path.join(corpus.root(root), "manifest.json")) as fh:
        manifest = json.load(fh)
    splits = manifest.get("splits", {})
    return {"root": os.path.basename(os.path.normpath(corpus.root(root))), "seed": manifest.get("seed"),
            "generator": splits.get("train", {}).get("generator"),
            "sizes": {k: v.get("songs") for k, v in splits.items()},
            "soundfonts": {k: v.get("soundfonts") for k, v in splits.items()}}


def seeded(seed, threads):
    """A run's start: torch's threads and generator set, and the numpy generator it draws from."""
    import numpy as np
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    return np.random.default_rng(seed)


def load_run(folder, make_net, checkpoint="best"):
    """A training run's record, its settings and its network (eval mode) at `checkpoint`."""
    import argparse
    import torch
    with open(os.path.join(folder, "run.json")) as fh:
        run = json.load(fh)
    settings = argparse.Namespace(**run["args"])
    net = make_net(settings)
    net.load_state_dict(torch.load(os.path.join(folder, checkpoint + ".pt")))
    return run, settings, net.eval()


def sha256(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()
