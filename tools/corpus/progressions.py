"""Chord progressions: written idioms, the variations players apply to them, and the template pool.

A progression is written in Roman numerals over the major scale of the tonic ("bVI" is the
flat sixth degree in any mode), one "|" per bar and up to four chords a bar: one chord fills
the bar, two split it at its half (the metre decides where), four give one chord a beat (4/4
only). "-" holds the chord before it. Case gives the third: "IV" major, "iv" minor. Suffixes:
7 maj7 6 sus2 sus4 7sus4 7sus2 maj7sus2 5 5maj7 57 b5 7b5 + +7 on upper case; 7 6 maj7 o o7
h7 (half-diminished) on lower case. A slash names the bass by its place in the chord: /3 /5,
/7 (minor seventh chords), /b7 (minor triads), /2 (major triad over the whole tone above its
root, the "IV/2" dominant) and /4 (minor seventh over its fourth, the "ii7/4" dominant).

Every chord a template holds is a class of the 409-class vocabulary once the key is chosen.
The pool of templates is fixed (it does not depend on the corpus seed): each idiom as written
plus variations drawn with a fixed seed, deduplicated by their chord sequence and split by a
hash of that sequence, so a test template's chords never occur as a train or valid template.
"""
import random
import re
import zlib

import vocabulary

ROMANS = ["I", "II", "III", "IV", "V", "VI", "VII"]
MAJOR_STEPS = [0, 2, 4, 5, 7, 9, 11]
# Spelling of each offset above the tonic as a degree.
OFFSET_DEGREE = {0: "I", 1: "bII", 2: "II", 3: "bIII", 4: "III", 5: "IV", 6: "#IV", 7: "V", 8: "bVI", 9: "VI",
                 10: "bVII", 11: "VII"}

UPPER_SUFFIX = {"": ("", ""), "7": ("", "7"), "maj7": ("", "maj7"), "6": ("", "6"), "+": ("aug", ""),
                "+7": ("aug", "7"), "sus2": ("sus2", ""), "sus4": ("sus4", ""), "7sus4": ("sus4", "7"),
                "7sus2": ("sus2", "7"), "maj7sus2": ("sus2", "maj7"), "5": ("5", ""), "5maj7": ("5", "maj7"),
                "57": ("5", "7"), "b5": ("(b5)", ""), "7b5": ("(b5)", "7")}
LOWER_SUFFIX = {"": ("m", ""), "7": ("m", "7"), "6": ("m", "6"), "maj7": ("m", "maj7"), "o": ("dim", ""),
                "o7": ("dim", "7"), "h7": ("m7b5", "")}
# Chords without a third read the same in either case ("i5" = "I5").
LOWER_SUFFIX.update({k: v for k, v in UPPER_SUFFIX.items() if k.startswith(("5", "sus", "7sus", "maj7sus"))})
SLASH = {"3": {"": 4, "m": 3}, "5": {"": 7, "m": 7}, "7": {"m": 10}, "b7": {"m": 10}, "2": {"": 2}, "4": {"m": 5}}

TOKEN = re.compile(r"^([b#]?)(VII|VI|IV|V|III|II|I|vii|vi|iv|v|iii|ii|i)([a-z0-9+#]*)(?:/(b?\d))?$")


def parse_token(token):
    """Roman-numeral chord -> (offset above the tonic, family). Raises ValueError outside the vocabulary."""
    m = TOKEN.match(token)
    if not m:
        raise ValueError("not a chord: %r" % token)
    acc, roman, suffix, slash = m.groups()
    offset = (MAJOR_STEPS[ROMANS.index(roman.upper())] + {"": 0, "b": -1, "#": 1}[acc]) % 12
    table = UPPER_SUFFIX if roman.isupper() else LOWER_SUFFIX
    if suffix not in table:
        raise ValueError("unknown quality in %r" % token)
    quality, ext = table[suffix]
    bass = 0
    if slash:
        kind = "m" if quality == "m" else "" if quality == "" else None
        if kind is None or kind not in SLASH.get(slash, {}):
            raise ValueError("no such inversion in the vocabulary: %r" % token)
        bass = SLASH[slash][kind]
    fam = vocabulary.FAMILY_OF.get((quality, bass, ext))
    if fam is None:
        raise ValueError("no such chord in the vocabulary: %r" % token)
    return offset, fam


def split_token(token):
    m = TOKEN.match(token)
    if not m:
        raise ValueError("not a chord: %r" % token)
    acc, roman, suffix, slash = m.groups()
    return acc + roman, suffix, slash or ""


def join_token(degree, suffix="", slash=""):
    return degree + suffix + ("/" + slash if slash else "")


def degree(offset, upper):
    d = OFFSET_DEGREE[offset % 12]
    return d if upper else d.replace(d.lstrip("b#"), d.lstrip("b#").lower())


def parse(text):
    """Bars text -> list of [token, length in quarter bars]; "-" lengthens the chord before it."""
    chords = []
    for bar in text.split("|"):
        items = bar.split()
        if len(items) not in (1, 2, 4):
            raise ValueError("a bar holds 1, 2 or 4 chords: %r" % bar)
        q = 4 // len(items)
        for item in items:
            if item == "-":
                chords[-1][1] += q
            else:
                parse_token(item)
                chords.append([item, q])
    return chords


def unparse(chords):
    """Inverse of parse, for chords that start on the half-bar or quarter-bar grid."""
    bars, pos, cur = [], 0, []
    for token, q in chords:
        first = True
        while q > 0:
            step = min(q, 4 - pos % 4, 2 if pos % 2 == 0 else 1)
            if q >= 4 - pos % 4 and pos % 4 == 0:
                step = 4
            cur.append((token if first else "-", step))
            first = False
            pos += step
            q -= step
            if pos % 4 == 0:
                bars.append(cur)
                cur = []
    if cur:
        raise ValueError("progression does not fill whole bars")
    out = []
    for bar in bars:
        sizes = {s for _, s in bar}
        if len(sizes) > 1:  # e.g. 2 + 1 + 1: write it out beat by beat
            beats = []
            for t, s in bar:
                beats += [t] + ["-"] * (s - 1)
            out.append(" ".join(beats))
        else:
            out.append(" ".join(t for t, _ in bar))
    return " | ".join(out)


# The idioms: (mode, flavour, bars). Flavours steer the variations and the styles a song may take.
IDIOMS = [
    # pop and rock, major
    ("major", "pop", "I | V | vi | IV"),
    ("major", "pop", "I | vi | IV | V"),
    ("major", "pop", "vi | IV | I | V"),
    ("major", "pop", "I | IV | vi | V"),
    ("major", "pop", "IV | V | iii | vi"),
    ("major", "pop", "I | iii | IV | V"),
    ("major", "pop", "I | IV | I | V"),
    ("major", "pop", "I IV | V I | vi IV | V -"),
    ("major", "pop", "I | vi | ii | V"),
    ("major", "pop", "I | V/3 | vi | I/5 | IV | I/3 | ii | V"),
    ("major", "pop", "I | V | vi | iii | IV | I | IV | V"),
    ("major", "pop", "I | I7 | IV | iv"),
    ("major", "pop", "I | II7 | IV | I"),
    ("major", "pop", "I | III7 | vi | IV"),
    ("major", "pop", "I V/3 | vi V | IV I/3 | ii V"),
    ("major", "pop", "ii | V | I | vi"),
    ("major", "pop", "I | vi | IV | IV/2"),
    ("major", "pop", "I | bVII/2 | I | bVII/2"),
    ("major", "pop", "Isus4 I | IV | Vsus4 | V"),
    ("major", "pop", "I | Isus2 | IV | IVsus2"),
    ("major", "pop", "I | V/3 | IV/3 | IV | I/3 | ii7 | ii7/4 | I"),
    ("major", "pop", "vi | IV | I | V/3"),
    ("major", "pop", "I | vi7 | ii7 | ii7/4"),
    ("major", "pop", "IV | I/3 | ii | V"),
    ("major", "pop", "I | IV/5 | I | IV/5 | vi | IV | V7sus4 | V7"),
    ("major", "pop", "I | iii/3 | IV | iv6"),
    ("major", "pop", "I | vi/5 | IV | V"),
    ("major", "pop", "I | ii7/7 | I | ii7/7 | IV | V | I | V"),
    ("major", "pop", "I | I+ | vi | IV"),
    ("major", "pop", "I | V+ | I | IV"),
    ("major", "pop", "IVmaj7 | ii7/4 | I | vi7"),
    ("major", "pop", "ii7 | ii7/5 | V7 | I"),
    ("major", "pop", "vi | vi/b7 | IV | V"),
    ("major", "pop", "I | IV | V7sus4 | V7"),
    ("major", "modal", "I | bVII | IV | I"),
    ("major", "modal", "I | bVI | bVII | I"),
    ("major", "modal", "I | IV | iv | I"),
    ("major", "modal", "I | bIII | IV | I"),
    ("major", "modal", "I | II | IV | I"),
    ("major", "modal", "I | bVII | bVI | V"),
    ("major", "rock", "I5 | bVII5 | IV5 | I5"),
    ("major", "rock", "I5 | bIII5 | IV5 | I5"),
    ("major", "rock", "I5 IV5 | V5 IV5 | I5 bVII5 | IV5 -"),
    ("major", "rock", "I57 | IV57 | I57 | V57"),
    ("major", "rock", "I | bVII | IV | IV"),
    ("major", "rock", "I5 | I5maj7 | IV5 | IV5"),
    # blues
    ("major", "blues", "I7 | IV7 | I7 | I7 | IV7 | IV7 | I7 | I7 | V7 | IV7 | I7 | V7"),
    ("major", "blues", "I7 | I7 | I7 | I7 | IV7 | IV7 | I7 | I7 | V7 | V7 | I7 | I7"),
    ("major", "blues", "I7 | IV7 | I7 | #ivo7 | IV7 | #ivo7 | I7/5 | VI7 | ii7 | V7 | I7 VI7 | ii7 V7"),
    # jazz
    ("major", "jazz", "ii7 | V7 | Imaj7 | Imaj7"),
    ("major", "jazz", "Imaj7 vi7 | ii7 V7 | Imaj7 vi7 | ii7 V7"),
    ("major", "jazz", "iii7 | VI7 | ii7 | V7"),
    ("major", "jazz", "Imaj7 | I7 | IVmaj7 | iv6"),
    ("major", "jazz", "Imaj7 | #io7 | ii7 | V7"),
    ("major", "jazz", "I6 | vi7 | ii7 | V7"),
    ("major", "jazz", "ii7 | bII7 | I6 | I6"),
    ("major", "jazz", "iii7 | biiio7 | ii7 | V7"),
    ("major", "jazz", "#ivh7 | VII7 | iii7 | VI7 | ii7 | V7 | Imaj7 | Imaj7"),
    ("major", "jazz", "Imaj7 | IVmaj7 | iii7 VI7 | ii7 V7b5"),
    ("major", "jazz", "ii7 | V+7 | Imaj7 | vi7"),
    ("major", "jazz", "I | I+ | I6 | I7 | IV | iv6 | I | V7"),
    ("major", "jazz", "Imaj7 | bVII7 | Imaj7 | bVII7"),
    ("major", "jazz", "ii7 | Vb5 | I6 | I6"),
    ("major", "jazz", "Imaj7 | ii7/5 | iii7 | ii7"),
    ("major", "jazz", "Imaj7 | vi7 | ii7 | Vb5"),
    ("major", "jazz", "ii7 | bII7b5 | Imaj7 | Imaj7"),
    ("major", "jazz", "ii7 | V7sus4 | I6 | I6"),
    ("major", "jazz", "Imaj7 | III+7 | vi7 | II7 | ii7 | V+7 | I6 | I6"),
    # classical and folk
    ("major", "classical", "I | IV | I/5 V7 | I"),
    ("major", "classical", "I | ii/3 | V7 | I"),
    ("major", "classical", "I | V7/5 | I/3 | IV | ii/3 | I/5 | V7 | I"),
    ("major", "classical", "I | IV/3 | V | I"),
    ("major", "classical", "I | vi | IV | V7/3 | I | II7/3 | V | V"),
    ("major", "classical", "I | viio | I/3 | IV"),
    ("major", "classical", "I | IV | viio | iii | vi | ii | V | I"),
    ("major", "classical", "I | V | I | IV | I/5 | V | I | I"),
    ("major", "classical", "I | #ivo7 | V | V7/5"),
    ("major", "classical", "I | V7/3 | I | V7 | vi | III7/3 | vi | V"),
    # ambient and open voicings
    ("major", "ambient", "Imaj7 | IVmaj7 | Imaj7 | IVmaj7"),
    ("major", "ambient", "Isus2 | vi7 | IVmaj7sus2 | V7sus2"),
    ("major", "ambient", "Imaj7sus2 | IVmaj7sus2 | vi7 | V"),
    ("major", "ambient", "I5maj7 | IV5maj7 | vi | V"),
    ("major", "ambient", "I | V7sus2 | vi | IVsus2"),
    # minor
    ("minor", "pop", "i | bVI | bIII | bVII"),
    ("minor", "pop", "i | bVII | bVI | V"),
    ("minor", "pop", "i | iv | v | i"),
    ("minor", "pop", "i | iv | V | i"),
    ("minor", "pop", "i | i/b7 | bVI | V"),
    ("minor", "pop", "i | bVI | iv | V"),
    ("minor", "pop", "i bVII | bVI V"),
    ("minor", "pop", "i | v | iv | i"),
    ("minor", "pop", "i | bIII | bVII | iv"),
    ("minor", "pop", "bVI | bVII | i | i"),
    ("minor", "pop", "i | i/5 | iv/3 | V"),
    ("minor", "pop", "i | i7/7 | bVI | V7"),
    ("minor", "pop", "i | bVI | bIII | bVII/2"),
    ("minor", "pop", "i | iv7/4 | bIII | bVI"),
    ("minor", "pop", "i7 | i7/5 | iv7 | V7"),
    ("minor", "modal", "i7 | IV7 | i7 | IV7"),
    ("minor", "modal", "i | bII | i | bII"),
    ("minor", "modal", "i | bVII | i | v"),
    ("minor", "rock", "i5 | bVI5 | bVII5 | i5"),
    ("minor", "rock", "i5 | bIII5 | bVII5 | iv5"),
    ("minor", "rock", "i5 | bVII5 | bVI5 | V5"),
    ("minor", "rock", "i | bIII | iv | bVI"),
    ("minor", "jazz", "iih7 | V7 | i6 | i6"),
    ("minor", "jazz", "i | imaj7 | i7 | i6"),
    ("minor", "jazz", "iv7 | bVII7 | bIIImaj7 | bVImaj7 | iih7 | V7 | i | i"),
    ("minor", "jazz", "i7 | iv7 | iih7 | V+7"),
    ("minor", "jazz", "imaj7 | i7 | iv6 | V7b5"),
    ("minor", "jazz", "i6 | iih7 | V7 | i6"),
    ("minor", "jazz", "i6 | iv7 | bVI7 | Vb5"),
    ("minor", "classical", "i | iv | V7 | i"),
    ("minor", "classical", "i | viio7 | i | V"),
    ("minor", "classical", "i | iv/3 | i/5 V | i"),
    ("minor", "classical", "i | bVI | iih7 | V7"),
    ("minor", "classical", "i | iio | V | i"),
    ("minor", "classical", "i | V7/3 | i | V"),
    ("minor", "classical", "i | bIII+ | bVI | V"),
    ("minor", "classical", "i | i/b7 | bVI | iv/3 | i/5 | V | i | V"),
    ("minor", "classical", "i | i/b7 | iv/3 | V"),
    ("minor", "ambient", "isus2 | bVImaj7 | bIIIsus2 | bVII"),
    ("minor", "ambient", "i7 | bVImaj7sus2 | i7 | bVII7sus2"),
    ("minor", "ambient", "i | i7/5 | bVImaj7 | bVII"),
]

# Chord qualities a song of each flavour turns plain triads into, by degree offset.
SEVENTH_OF = {"major": {0: ["maj7", "6"], 2: ["7"], 4: ["7"], 5: ["maj7", "6"], 7: ["7"], 9: ["7"], 11: ["h7"],
                        10: ["7"], 8: ["maj7"], 3: ["maj7"]},
              "minor": {0: ["7", "6", "maj7"], 5: ["7", "6"], 7: ["7"], 8: ["maj7"], 3: ["maj7"], 10: ["7"],
                        2: ["h7"]}}


def _up(deg):
    """The degree with a major third: "bvi" -> "bVI"."""
    roman = deg.lstrip("b#")
    return deg[:len(deg) - len(roman)] + roman.upper()


def _upper(token):
    return split_token(token)[0].lstrip("b#")[0].isupper()


def add_sevenths(chords, rng, mode, p):
    out = []
    for token, q in chords:
        deg, suffix, slash = split_token(token)
        choices = SEVENTH_OF[mode].get(parse_token(token)[0], [])
        if suffix == "" and choices and rng.random() < p:
            want = rng.choice(choices)
            if want == "h7":
                deg = degree(parse_token(token)[0], False)
            cand = join_token(deg, want, slash)
            try:
                parse_token(cand)
                token = cand
            except ValueError:
                pass
        out.append([token, q])
    return out


def _split_last_half(chords, i, token):
    """Give the second half of chord i (at least a bar long) to token."""
    t, q = chords[i]
    half = 2 if q <= 4 else q - 2
    return chords[:i] + [[t, q - half if q > 4 else 2], [token, half if q > 4 else 2]] + chords[i + 1:]


def secondary_dominant(chords, rng, mode):
    targets = [i for i in range(1, len(chords)) if chords[i - 1][1] >= 4
               and parse_token(chords[i][0])[0] not in (0,) and parse_token(chords[i][0])[1] in (0, 9, 3, 12, 2)]
    if not targets:
        return chords
    i = rng.choice(targets)
    off = parse_token(chords[i][0])[0]
    kind = rng.choice(["7", "7", "7/3", "", "o7", "7/5", "/3"])
    if kind == "o7":
        token = degree(off + 11, False) + "o7"
    elif kind == "":
        token = degree(off + 7, True)
    else:
        suffix, _, slash = kind.partition("/")
        token = join_token(degree(off + 7, True), suffix, slash)
    try:
        parse_token(token)
    except ValueError:
        return chords
    return _split_last_half(chords, i - 1, token)


def passing_diminished(chords, rng):
    """A diminished chord on the raised degree between two chords a whole tone apart (I #io7 ii)."""
    spots = [i for i in range(len(chords) - 1) if chords[i][1] >= 4
             and (parse_token(chords[i + 1][0])[0] - parse_token(chords[i][0])[0]) % 12 == 2]
    if not spots:
        return chords
    i = rng.choice(spots)
    d = OFFSET_DEGREE[(parse_token(chords[i][0])[0] + 1) % 12]
    if d.startswith("b"):
        d = "#" + ROMANS[ROMANS.index(d[1:]) - 1]
    token = d.lower() + rng.choice(["o7", "o7", "o"])
    return _split_last_half(chords, i, token)


def suspensions(chords, rng):
    spots = [i for i, (t, q) in enumerate(chords) if q >= 4 and parse_token(t)[1] in (0, 3) and _upper(t)
             and split_token(t)[2] == ""]
    if not spots:
        return chords
    i = rng.choice(spots)
    deg, suffix, _ = split_token(chords[i][0])
    sus = rng.choice(["sus4", "sus4", "sus2"]) if suffix == "" else rng.choice(["7sus4", "7sus4", "7sus2"])
    first = join_token(deg, sus)
    t, q = chords[i]
    return chords[:i] + [[first, 2 if q <= 4 else q - 2], [t, 2]] + chords[i + 1:]


def inversions(chords, rng, p):
    out = [list(c) for c in chords]
    n = len(out)
    for i in range(n):
        if rng.random() >= p:
            continue
        token = out[i][0]
        deg, suffix, slash = split_token(token)
        if slash:
            continue
        off, fam = parse_token(token)
        nxt = parse_token(out[(i + 1) % n][0])[0]
        options = []
        if fam in (0, 3) and off == 7 and nxt in (9, 0, 8):
            options.append("/3")            # leading tone in the bass
        if fam in (0,) and off == 0 and nxt in (7, 5, 2):
            options += ["/5", "/3"]
        if fam in (0, 3) and off in (2, 4, 9) and _upper(token):
            options.append("/3")            # secondary dominants lean on their leading tone
        if fam == 9 and nxt == 7:
            options.append("/3")            # ii6 before V
        if fam == 12 and nxt in (7, 0):
            options += ["/4", "/5"]
        if fam == 9 and off in (0, 9, 4):
            options += ["/5", "/b7"]
        if fam == 12 and off in (0, 9):
            options += ["/7", "/5"]
        if fam == 0 and off == 5 and nxt in (7, 0):
            options += ["/2", "/3"]
        if fam == 3 and off == 7:
            options.append("/5")
        if not options:
            continue
        cand = join_token(deg, suffix, rng.choice(options))
        try:
            parse_token(cand)
            out[i][0] = cand
        except ValueError:
            pass
    return out


def mixture(chords, rng, mode):
    swaps = {"major": {"IV": ["iv", "iv6", "iv7"], "vi": ["bVI", "bVImaj7"], "ii": ["iih7", "iio"],
                       "V": ["V7", "v7"], "iii": ["bIII"], "I": ["I"]},
             "minor": {"v": ["V", "V7"], "iv": ["IV", "iv6"], "i": ["imaj7", "i6"], "bVII": ["bVII7", "viio7"]}}[mode]
    spots = [i for i, (t, _) in enumerate(chords) if t in swaps]
    if not spots:
        return chords
    i = rng.choice(spots)
    out = [list(c) for c in chords]
    out[i][0] = rng.choice(swaps[out[i][0]])
    return out


PEDAL_FORMS = {0: {"IV": "IV/5", "ii": "ii7/7", "ii7": "ii7/7", "vi": "vi/3", "bVII": "bVII/2", "iv": "iv/5"},
               7: {"I": "I/5", "IV": "IV/2", "ii": "ii7/4", "ii7": "ii7/4", "vi": "vi/b7", "i": "i/5", "iv": "iv7/7"}}


def pedal(chords, rng):
    """Tonic or dominant pedal over a run of chords that have a form with that bass."""
    target = rng.choice([0, 7])
    forms = PEDAL_FORMS[target]
    spots = [i for i, (t, _) in enumerate(chords) if t in forms]
    if not spots:
        return chords
    out = [list(c) for c in chords]
    start = rng.choice(spots)
    for i in range(start, min(len(out), start + rng.choice([1, 2, 3]))):
        if out[i][0] in forms:
            out[i][0] = forms[out[i][0]]
    return out


def power(chords):
    """Rock voicings: root and fifth (and the seventh) without the third."""
    out = []
    for token, q in chords:
        deg, suffix, slash = split_token(token)
        new = None if slash else {"": "5", "7": "57", "maj7": "5maj7"}.get(suffix)
        if new is not None:
            token = join_token(_up(deg), new)
        out.append([token, q])
    return out


def open_voicings(chords, rng):
    out = []
    for token, q in chords:
        deg, suffix, slash = split_token(token)
        if not slash and suffix in ("", "maj7", "7") and rng.random() < 0.6:
            up = _up(deg)
            new = {"": "sus2", "maj7": "maj7sus2", "7": "7sus2"}[suffix]
            if suffix == "maj7" and deg != up:
                new = "sus2"
            token = join_token(up, new)
        out.append([token, q])
    return out


def altered_dominants(chords, rng):
    spots = [i for i, (t, _) in enumerate(chords) if split_token(t)[1] == "7" and _upper(t) and not split_token(t)[2]]
    if not spots:
        return chords
    out = [list(c) for c in chords]
    i = rng.choice(spots)
    deg, _, _ = split_token(out[i][0])
    off = parse_token(out[i][0])[0]
    out[i][0] = rng.choice([deg + "7b5", deg + "+7", deg + "+", deg + "b5", degree(off + 6, True) + "7",
                            degree(off + 6, True) + "7b5"])
    return out


def sixths(chords, rng):
    out = [list(c) for c in chords]
    for c in out:
        deg, suffix, slash = split_token(c[0])
        off = parse_token(c[0])[0]
        if suffix == "" and not slash and off in (0, 5) and rng.random() < 0.5:
            c[0] = deg + "6"
    return out


def line_cliche(chords, rng):
    spots = [i for i, (t, q) in enumerate(chords) if q >= 4 and t in ("I", "i")]
    if not spots:
        return chords
    i = rng.choice(spots)
    t, q = chords[i]
    second = "I+" if t == "I" else rng.choice(["imaj7", "i7/7"])
    return chords[:i] + [[t, 2 if q <= 4 else q - 2], [second, 2]] + chords[i + 1:]


def harmonic_rhythm(chords, rng):
    """Twice as slow, or the whole progression again with the last bar split."""
    if rng.random() < 0.5 and sum(q for _, q in chords) <= 32:
        return [[t, q * 2] for t, q in chords]
    return chords


VARIATIONS = {
    "pop": [("sevenths", 0.35), ("secondary", 0.35), ("inversions", 0.5), ("suspensions", 0.3), ("mixture", 0.2),
            ("pedal", 0.2), ("sixths", 0.1), ("line", 0.1), ("open", 0.08), ("power", 0.06), ("altered", 0.04),
            ("passing", 0.15), ("slow", 0.2)],
    "modal": [("sevenths", 0.3), ("inversions", 0.3), ("suspensions", 0.3), ("pedal", 0.3), ("power", 0.2),
              ("open", 0.15), ("slow", 0.2)],
    "rock": [("secondary", 0.15), ("suspensions", 0.25), ("inversions", 0.15), ("power", 0.3), ("slow", 0.2)],
    "blues": [("altered", 0.3), ("passing", 0.2), ("secondary", 0.2), ("inversions", 0.2), ("power", 0.15)],
    "jazz": [("sevenths", 0.6), ("secondary", 0.4), ("passing", 0.3), ("altered", 0.5), ("inversions", 0.3),
             ("sixths", 0.3), ("line", 0.2), ("suspensions", 0.2), ("mixture", 0.25)],
    "classical": [("sevenths", 0.25), ("secondary", 0.45), ("passing", 0.3), ("inversions", 0.6),
                  ("suspensions", 0.3), ("pedal", 0.3), ("mixture", 0.2), ("line", 0.1)],
    "ambient": [("sevenths", 0.4), ("open", 0.5), ("inversions", 0.3), ("pedal", 0.3), ("suspensions", 0.3),
                ("slow", 0.3)],
}


def vary(mode, flavour, chords, rng):
    for name, p in VARIATIONS[flavour]:
        if rng.random() >= p:
            continue
        if name == "sevenths":
            chords = add_sevenths(chords, rng, mode, rng.uniform(0.3, 0.9))
        elif name == "secondary":
            chords = secondary_dominant(chords, rng, mode)
        elif name == "passing":
            chords = passing_diminished(chords, rng)
        elif name == "suspensions":
            chords = suspensions(chords, rng)
        elif name == "inversions":
            chords = inversions(chords, rng, rng.uniform(0.3, 0.8))
        elif name == "mixture":
            chords = mixture(chords, rng, mode)
        elif name == "pedal":
            chords = pedal(chords, rng)
        elif name == "power":
            chords = power(chords)
        elif name == "open":
            chords = open_voicings(chords, rng)
        elif name == "altered":
            chords = altered_dominants(chords, rng)
        elif name == "sixths":
            chords = sixths(chords, rng)
        elif name == "line":
            chords = line_cliche(chords, rng)
        elif name == "slow":
            chords = harmonic_rhythm(chords, rng)
    return chords


class Template:
    def __init__(self, tid, mode, flavour, chords):
        self.id = tid
        self.mode = mode
        self.flavour = flavour
        self.chords = chords                      # [[token, quarter bars], ...]
        self.text = unparse(chords)
        self.parsed = [(parse_token(t), q) for t, q in chords]
        self.bars = sum(q for _, q in chords) // 4
        self.beatwise = any(q % 2 for _, q in chords) or any(
            sum(q for _, q in chords[:i]) % 2 for i in range(len(chords)))

    def content(self):
        """What makes two templates the same progression: mode and chord sequence, rhythm aside."""
        return self.mode + ":" + " ".join("%d.%d" % oc for oc, _ in self.parsed)


POOL_SEED = 54
POOL_VARIANTS = 40          # varied copies drawn per idiom
TEST_SHARE = 7              # one content hash in TEST_SHARE goes to the test pool


def is_test_content(content):
    return zlib.crc32(content.encode()) % TEST_SHARE == 0


def build_pool():
    """All templates, in a fixed order: {"train": [...], "test": [...]} (valid draws from "train")."""
    seen = set()
    pool = {"train": [], "test": []}
    n = 0
    for k, (mode, flavour, text) in enumerate(IDIOMS):
        base = parse(text)
        rng = random.Random("%d-%d" % (POOL_SEED, k))
        for v in range(POOL_VARIANTS + 1):
            chords = base if v == 0 else vary(mode, flavour, [list(c) for c in base], rng)
            t = Template(None, mode, flavour, chords)
            if t.bars > 16:
                continue
            key = t.content()
            if key in seen:
                continue
            seen.add(key)
            t.id = "p-%04d" % n
            n += 1
            pool["test" if is_test_content(key) else "train"].append(t)
    for templates in pool.values():
        weigh(templates)
    return pool


def weigh(templates):
    """Draw weights that lift templates holding rare chord families (a family in one template of
    forty is drawn about as often as one in four), so every class gets examples to learn from."""
    holding = [0] * len(vocabulary.FAMILIES)
    for t in templates:
        for f in {f for (_, f), _ in t.parsed}:
            holding[f] += 1
    common = sorted(holding)[len(holding) // 2]
    for t in templates:
        lifts = [(common / max(1, holding[f])) ** 0.8 for f in {f for (_, f), _ in t.parsed}]
        t.weight = min(8.0, max([1.0] + lifts))
