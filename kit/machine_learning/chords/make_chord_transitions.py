#!/usr/bin/python3
"""Writes the chord decoder's 409 x 409 transition scores for both routes:
- chord_transitions.inc beside this file: the kit's constant table, as sparse data
  (row, column, score in hundredths) for the entries that are not 0;
- models/translated-models/chord-decoder.json: the portable route's decoder file, with
  the same scores, the chord vocabulary, the keys and spellings, and the window grid.

Run with Debian's interpreter: /usr/bin/python3 make_chord_transitions.py [--corpus DIR]
The corpus is $TB_CORPUS_DIR, else ~/.cache/tabulette/corpus; only its train split is
read. Both outputs are committed; running this again on the same corpus gives
byte-identical files.

The scores are estimated from the chord changes of the corpus's progressions (train
split), pooled over transpositions (a change is its two families and the interval
between the roots), and smoothed with a prior from harmony as people write it: roots
near each other on the circle of fifths and alike families move to each other more
often. A change's score is 1 + log10(p / p_best) / 3 for its probability p among the
changes out of its chord, so the likeliest change scores 1.0 and one a thousand times
rarer 0.0. The matrix keeps these fixed points:
- staying in a chord scores 2.0, staying in "No Chord" 1.5; "No Chord" moves to every
  chord with 0.25; nothing moves into "No Chord" (column 0 is 0);
- every other entry is a multiple of 0.01 in [0, 1]; each chord row's largest entry off
  the diagonal is exactly 1.0;
- 28,257 entries are not 0 (139,024 zeros), each row has 18 to 409 of them: the
  likeliest changes are kept, the rest are 0;
- row 1 (C major) and the first entries of row 2 are fixed (ROW1, ROW2).
"""
import argparse
import glob
import json
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DECODER_JSON = os.path.join(REPO, "models", "translated-models", "chord-decoder.json")
CLASSES = 409
NONZERO_TOTAL = 28257           # over the whole matrix
MIN_PER_ROW = 18
PRIOR_WEIGHT = 40.0             # pseudo-changes of the harmony prior per chord family
DECADES = 3.0                   # the range of probabilities that scores span

# Classes 1 + 12 f + r: (quality, bass interval above the root, extension) of family f.
FAMILIES = [
    ("", 0, ""), ("", 0, "6"), ("", 0, "maj7"), ("", 0, "7"), ("", 2, ""),
    ("", 4, ""), ("", 4, "7"), ("", 7, ""), ("", 7, "7"), ("m", 0, ""),
    ("m", 0, "6"), ("m", 0, "maj7"), ("m", 0, "7"), ("m", 3, ""), ("m", 5, "7"),
    ("m", 7, ""), ("m", 7, "7"), ("m", 10, ""), ("m", 10, "7"), ("aug", 0, ""),
    ("aug", 0, "7"), ("dim", 0, ""), ("m7b5", 0, ""), ("dim", 0, "7"), ("sus2", 0, ""),
    ("sus2", 0, "maj7"), ("sus2", 0, "7"), ("sus4", 0, ""), ("sus4", 0, "7"), ("5", 0, ""),
    ("5", 0, "maj7"), ("5", 0, "7"), ("(b5)", 0, ""), ("(b5)", 0, "7"),
]
KEYS = [("No Key", "Sharp"), ("C", "Flat"), ("C#", "Sharp"), ("Db", "Flat"), ("D", "Sharp"), ("D#", "Sharp"),
        ("Eb", "Flat"), ("E", "Sharp"), ("F", "Flat"), ("F#", "Sharp"), ("Gb", "Flat"), ("G", "Sharp"),
        ("G#", "Sharp"), ("Ab", "Flat"), ("A", "Sharp"), ("A#", "Sharp"), ("Bb", "Flat"), ("B", "Sharp"),
        ("Cm", "Flat"), ("C#m", "Sharp"), ("Dbm", "Flat"), ("Dm", "Flat"), ("D#m", "Sharp"), ("Ebm", "Flat"),
        ("Em", "Sharp"), ("Fm", "Flat"), ("F#m", "Sharp"), ("Gbm", "Flat"), ("Gm", "Flat"), ("G#m", "Sharp"),
        ("Abm", "Flat"), ("Am", "Flat"), ("A#m", "Sharp"), ("Bbm", "Flat"), ("Bm", "Sharp")]
KEY_NAMES = [k for k, _ in KEYS]
FLAT = ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"]
SHARP = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
# The window grid both routes cut a song on (samples at 22050 Hz; network frames).
MODEL_HOP_SAMPLES, OVERLAP_FRAMES = 1126400, 384

# Family -> kind: 0 major, 1 minor, 2 altered (aug, dim, m7b5), 3 suspended, 4 power, 5 flat five.
FAMILY_KIND = [0] * 9 + [1] * 10 + [2] * 5 + [3] * 5 + [4] * 3 + [5] * 2
KIND_AFFINITY = [
    [1.00, 0.75, 0.35, 0.55, 0.45, 0.20],
    [0.70, 1.00, 0.40, 0.40, 0.35, 0.20],
    [0.45, 0.50, 0.80, 0.25, 0.20, 0.35],
    [0.65, 0.40, 0.20, 0.80, 0.45, 0.15],
    [0.60, 0.45, 0.20, 0.45, 0.80, 0.25],
    [0.30, 0.30, 0.40, 0.20, 0.30, 0.70],
]
# Row 1 is C major: its listed entries, and 50 entries off the diagonal in all.
ROW1 = {8: 1.0, 6: 0.93, 3: 0.84, 111: 0.78, 11: 0.78, 118: 0.76, 113: 0.71, 116: 0.55, 44: 0.5,
        114: 0.49, 4: 0.46, 37: 0.45, 2: 0.37, 5: 0.39, 7: 0.04}
ROW1_NONZERO = 51
ROW1_OTHERS_MAX = 0.44          # the listed entries are the row's largest
ROW2 = {1: 0.43, 3: 0.4, 4: 0.83, 5: 0.48, 6: 0.39, 7: 0.98}


def pitch_class(note):
    return (SHARP.index(note) if note in SHARP else FLAT.index(note))


def chord_entry(c):
    quality, bass, extension = FAMILIES[(c - 1) // 12]
    root = (c - 1) % 12
    return f"{root}:{quality}:{(root + bass) % 12}:{extension}"


def family_root(c):
    return (c - 1) // 12, (c - 1) % 12


def prior(fa, fb, interval):
    """How readily family fa moves to family fb whose root lies `interval` semitones higher."""
    fifths = (interval * 7) % 12
    steps = min(fifths, 12 - fifths)
    same = 1.0 if fa == fb else KIND_AFFINITY[FAMILY_KIND[fa]][FAMILY_KIND[fb]]
    return math.exp(-0.45 * steps) * same


def corpus_changes(corpus):
    """Counts of chord changes in the train split: (family, family, root interval) -> count."""
    counts = {}
    pattern = os.path.join(corpus, "train", "*", "labels.json")
    for path in sorted(glob.glob(pattern)):
        with open(path, encoding="utf-8") as f:
            chords = [c["class"] for c in json.load(f)["chords"]]
        for a, b in zip(chords, chords[1:]):
            if a == b or a == 0 or b == 0:
                continue
            (fa, ra), (fb, rb) = family_root(a), family_root(b)
            key = (fa, fb, (rb - ra) % 12)
            counts[key] = counts.get(key, 0) + 1
    return counts


def scores(counts):
    """Score of every change (family, family, interval), from the counts and the prior."""
    table = {}
    for fa in range(34):
        out = {(fb, d): prior(fa, fb, d) for fb in range(34) for d in range(12) if (fb, d) != (fa, 0)}
        total = sum(out.values())
        p = {k: counts.get((fa,) + k, 0) + PRIOR_WEIGHT * v / total for k, v in out.items()}
        best = max(p.values())
        for k, v in p.items():
            table[(fa,) + k] = max(0.0, 1.0 + math.log10(v / best) / DECADES)
    return table


def jitter(a, b):
    """A fixed pseudo-random value in [0, 1) per ordered pair: breaks ties between equal scores."""
    x = (a * 7919 + b * 104729 + 12345) & 0xFFFFFFFF
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return (x & 0xFFFF) / 65536.0


def centi(x):
    return max(1, min(100, int(round(x * 100.0))))


def rows_in_hundredths(table):
    """Row -> {column: hundredths} for chord rows 1..408, diagonal included."""
    value = {}
    for a in range(1, CLASSES):
        fa, ra = family_root(a)
        for b in range(1, CLASSES):
            if a != b:
                fb, rb = family_root(b)
                value[(a, b)] = table[(fa, fb, (rb - ra) % 12)]
    rows = {a: {a: 200} for a in range(1, CLASSES)}
    rows[1].update({b: int(round(v * 100)) for b, v in ROW1.items()})
    rows[2].update({b: int(round(v * 100)) for b, v in ROW2.items()})
    # Row 1 keeps its listed entries on top and ROW1_NONZERO entries in all.
    rest = sorted((b for b in range(2, CLASSES) if b not in rows[1]), key=lambda b: (-value[(1, b)], b))
    top = value[(1, rest[0])]
    for b in rest[:ROW1_NONZERO - len(rows[1])]:
        rows[1][b] = centi(ROW1_OTHERS_MAX * value[(1, b)] / top)
    # The other rows: each row's likeliest changes, at least MIN_PER_ROW per row, then the
    # likeliest of all until the matrix holds NONZERO_TOTAL entries that are not 0.
    order = {a: sorted((b for b in range(1, CLASSES) if b not in rows[a]),
                       key=lambda b: (-value[(a, b)], jitter(a, b), b)) for a in range(2, CLASSES)}
    budget = NONZERO_TOTAL - CLASSES - sum(len(rows[a]) for a in range(1, CLASSES))
    taken = {a: 0 for a in range(2, CLASSES)}
    for a in range(2, CLASSES):
        while len(rows[a]) + taken[a] < MIN_PER_ROW:
            taken[a] += 1
            budget -= 1
    extra = sorted(((a, i) for a in range(2, CLASSES) for i in range(taken[a], len(order[a]))),
                   key=lambda ai: (-value[(ai[0], order[ai[0]][ai[1]])], ai[0], ai[1]))
    for a, i in extra[:budget]:
        taken[a] = max(taken[a], i + 1)
    for a in range(2, CLASSES):
        picked = order[a][:taken[a]]
        top = max(value[(a, b)] for b in picked) if picked else 1.0
        rows[a].update({b: centi(value[(a, b)] / top) for b in picked})
        assert max(v for b, v in rows[a].items() if b != a) == 100, a
    count = CLASSES + sum(len(r) for r in rows.values())
    assert count == NONZERO_TOTAL, count
    assert all(len(r) >= MIN_PER_ROW for r in rows.values())
    return rows


def transition_matrix(rows=None):
    """The full 409 x 409 matrix as lists of floats (row 0 and column 0 included)."""
    if rows is None:
        rows = read_inc()
    m = [[0.0] * CLASSES for _ in range(CLASSES)]
    m[0] = [1.5] + [0.25] * (CLASSES - 1)
    for a, row in rows.items():
        for b, v in row.items():
            m[a][b] = v / 100.0
    return m


def read_inc():
    rows = {}
    with open(os.path.join(HERE, "chord_transitions.inc"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("//"):
                continue
            for item in line.replace(" ", "").split("},"):
                if item.strip():
                    a, b, v = (int(x) for x in item.strip("{},\n").split(","))
                    rows.setdefault(a, {})[b] = v
    return rows


def decoder_config(matrix):
    return {
        "chordTransitions": [[round(v, 2) for v in row] for row in matrix],
        "transitionWeight": 1.0,
        "chordLookupTable": {str(c): chord_entry(c) for c in range(1, CLASSES)},
        "scaleLookupTable": {"Flat": {str(i): n for i, n in enumerate(FLAT)},
                             "Sharp": {str(i): n for i, n in enumerate(SHARP)}},
        "keyToScaleLookupTable": {name: scale for name, scale in KEYS},
        "keyLookupTable": {str(i): name for i, (name, _) in enumerate(KEYS)},
        "modelHopLengthInSamples": MODEL_HOP_SAMPLES,
        "outputOverlapInFrames": OVERLAP_FRAMES,
    }


def main():
    p = argparse.ArgumentParser(description="Writes the chord transition scores for both routes.")
    p.add_argument("--corpus", default=os.environ.get("TB_CORPUS_DIR") or os.path.expanduser("~/.cache/tabulette/corpus"))
    args = p.parse_args()
    if not os.path.exists(os.path.join(args.corpus, "train", "index.json")):
        raise SystemExit(f"{args.corpus}: the train split is not finished")
    rows = rows_in_hundredths(scores(corpus_changes(args.corpus)))
    with open(os.path.join(HERE, "chord_transitions.inc"), "w", encoding="utf-8") as f:
        f.write("// Generated by make_chord_transitions.py; do not edit.\n")
        f.write("// {previous class, next class, score in hundredths} for the chord rows' entries that are not 0.\n")
        for a in sorted(rows):
            f.write(" ".join("{%d,%d,%d}," % (a, b, rows[a][b]) for b in sorted(rows[a])) + "\n")
    os.makedirs(os.path.dirname(DECODER_JSON), exist_ok=True)
    with open(DECODER_JSON, "w", encoding="utf-8") as f:
        json.dump(decoder_config(transition_matrix(rows)), f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
