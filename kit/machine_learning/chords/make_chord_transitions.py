#!/usr/bin/python3
"""Writes chord_transitions.inc: the chord decoder's 409 x 409 transition scores
as sparse data (row, column, score in hundredths) for the entries that are not 0.

Run with Debian's interpreter: /usr/bin/python3 make_chord_transitions.py
The output is committed; run this again only when the rules below change.
Running it twice gives a byte-identical file.

The matrix keeps these fixed points, and the rest follows from them:
- staying in a chord scores 2.0, staying in "No Chord" 1.5; "No Chord" moves to
  every chord with 0.25; nothing moves into "No Chord" (column 0 is 0);
- every other entry is a multiple of 0.01 in [0, 1]; each chord row's largest
  entry off the diagonal is exactly 1.0;
- 28,257 entries are not 0 (139,024 zeros), each row has 18 to 409 of them;
- row 1 (C major) and the first entries of row 2 are fixed (ROW_OVERRIDES).
The other scores come from a chord-family affinity: how near the roots lie on
the circle of fifths, how alike the two families are, and a small deterministic
jitter so that the matrix is neither symmetric nor the same in every key.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CLASSES = 409
FAMILIES = 34
NONZERO_TOTAL = 28257           # over the whole matrix
MIN_PER_ROW = 18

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


def family_root(c):
    return (c - 1) // 12, (c - 1) % 12


def jitter(a, b):
    """A fixed pseudo-random value in [0, 1) per ordered pair."""
    x = (a * 7919 + b * 104729 + 12345) & 0xFFFFFFFF
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return (x & 0xFFFF) / 65536.0


def affinity(a, b):
    fa, ra = family_root(a)
    fb, rb = family_root(b)
    fifths = ((rb - ra) * 7) % 12
    steps = min(fifths, 12 - fifths)
    root = math.exp(-0.45 * steps)
    same = 1.0 if fa == fb else KIND_AFFINITY[FAMILY_KIND[fa]][FAMILY_KIND[fb]]
    return root * same * (0.75 + 0.25 * jitter(a, b))


def row_sizes():
    """Entries that are not 0 per chord row (diagonal included), summing to what the total leaves."""
    budget = NONZERO_TOTAL - CLASSES - ROW1_NONZERO  # row 0 is full; row 1 is fixed
    rows = list(range(2, CLASSES))
    weights = {}
    for c in rows:
        f, _ = family_root(c)
        weights[c] = [4.0, 1.0, 0.9, 1.6, 1.0, 0.9, 0.7][min(FAMILY_KIND[f] + (f in (0, 9)), 6)] + jitter(c, 0)
    extra = budget - MIN_PER_ROW * len(rows)
    total = sum(weights.values())
    sizes = {c: MIN_PER_ROW + int(extra * weights[c] / total) for c in rows}
    short = budget - sum(sizes.values())
    for c in rows[:short]:
        sizes[c] += 1
    assert sum(sizes.values()) == budget and all(MIN_PER_ROW <= s <= CLASSES - 1 for s in sizes.values())
    return sizes


def centi(x):
    return max(1, min(100, int(round(x * 100.0))))


def chord_row(a, size, fixed, others_max):
    """Column -> hundredths for row a: `fixed` as given, then the nearest chords up to `size` entries."""
    row = {a: 200}
    row.update({b: int(round(v * 100)) for b, v in fixed.items()})
    candidates = sorted((b for b in range(1, CLASSES) if b not in row), key=lambda b: (-affinity(a, b), b))
    picked = candidates[:size - len(row)]
    if not picked:
        return row
    top = affinity(a, picked[0])
    scale = others_max if fixed else 1.0
    for b in picked:
        row[b] = centi(scale * affinity(a, b) / top)
    return row


def main():
    sizes = row_sizes()
    lines = []
    count = CLASSES  # row 0
    for a in range(1, CLASSES):
        if a == 1:
            row = chord_row(1, ROW1_NONZERO, ROW1, ROW1_OTHERS_MAX)
        elif a == 2:
            row = chord_row(2, sizes[2], ROW2, 0.0)
            # the generated part scaled to 1.0 at its top, so the row's largest is exactly 1.0
            generated = [b for b in row if b != 2 and b not in ROW2]
            top = max(affinity(2, b) for b in generated)
            for b in generated:
                row[b] = centi(affinity(2, b) / top)
        else:
            row = chord_row(a, sizes[a], {}, 1.0)
        assert max(v for b, v in row.items() if b != a) == 100, a
        count += len(row)
        lines.append(" ".join("{%d,%d,%d}," % (a, b, row[b]) for b in sorted(row)))
    assert count == NONZERO_TOTAL, count
    with open(os.path.join(HERE, "chord_transitions.inc"), "w") as f:
        f.write("// Generated by make_chord_transitions.py; do not edit.\n")
        f.write("// {previous class, next class, score in hundredths} for the chord rows' entries that are not 0.\n")
        for line in lines:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
