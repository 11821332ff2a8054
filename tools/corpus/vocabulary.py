"""The 409-class chord vocabulary and the 35 keys, as the chord recogniser numbers them.

The classes' definition lives once, in the recogniser's configuration.cpp; this module reads
its family and key tables from there so the corpus labels cannot drift from what the network
is trained to emit. What the C++ side does not need, and this module adds, is the sound of each
family: the pitch classes a player voices for it.
"""
import os
import re

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIGURATION = os.path.join(REPO, "kit", "machine_learning", "chords", "configuration.cpp")

NO_CHORD = 0
FLAT = ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"]
SHARP = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]

# Intervals above the root that a player sounds for each (quality, extension) of the vocabulary.
# "(b5)" is the major triad with a lowered fifth; "5" chords carry no third.
TONES = {
    ("", ""): (0, 4, 7), ("", "6"): (0, 4, 7, 9), ("", "maj7"): (0, 4, 7, 11), ("", "7"): (0, 4, 7, 10),
    ("m", ""): (0, 3, 7), ("m", "6"): (0, 3, 7, 9), ("m", "maj7"): (0, 3, 7, 11), ("m", "7"): (0, 3, 7, 10),
    ("aug", ""): (0, 4, 8), ("aug", "7"): (0, 4, 8, 10),
    ("dim", ""): (0, 3, 6), ("m7b5", ""): (0, 3, 6, 10), ("dim", "7"): (0, 3, 6, 9),
    ("sus2", ""): (0, 2, 7), ("sus2", "maj7"): (0, 2, 7, 11), ("sus2", "7"): (0, 2, 7, 10),
    ("sus4", ""): (0, 5, 7), ("sus4", "7"): (0, 5, 7, 10),
    ("5", ""): (0, 7), ("5", "maj7"): (0, 7, 11), ("5", "7"): (0, 7, 10),
    ("(b5)", ""): (0, 4, 6), ("(b5)", "7"): (0, 4, 6, 10),
}


def _read_tables(path=CONFIGURATION):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fam_block = re.search(r"kFamilies\s*=\s*\{\{(.*?)\}\};", text, re.S).group(1)
    families = [(q, int(b), e) for q, b, e in re.findall(r'\{"([^"]*)",\s*(\d+),\s*"([^"]*)"\}', fam_block)]
    key_block = re.search(r"kKeys\s*=\s*\{\{(.*?)\}\};", text, re.S).group(1)
    keys = [(name, table) for name, table in re.findall(r'\{"([^"]*)",\s*"([^"]*)"\}', key_block)]
    if len(families) != 34 or len(keys) != 35:
        raise RuntimeError("unexpected chord vocabulary in %s: %d families, %d keys" % (path, len(families), len(keys)))
    return families, keys


FAMILIES, KEYS = _read_tables()
KEY_NAMES = [name for name, _ in KEYS]
FAMILY_OF = {fam: i for i, fam in enumerate(FAMILIES)}  # (quality, bass interval, extension) -> family

# One spelling per tonic and mode, the one most written: flats for Db, Eb, Ab, Bb (and Ebm, Bbm),
# sharps for F# and C#m, F#m, G#m.
MAJOR_KEY = ["C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
MINOR_KEY = ["Cm", "C#m", "Dm", "Ebm", "Em", "Fm", "F#m", "Gm", "G#m", "Am", "Bbm", "Bm"]


def chord_class(family, root):
    return 1 + 12 * family + root % 12


def family_root(cls):
    return (cls - 1) // 12, (cls - 1) % 12


def entry(cls):
    """The vocabulary's entry text, e.g. "9:m:9:" for class 118."""
    if cls == NO_CHORD:
        return "No Chord"
    f, r = family_root(cls)
    q, b, e = FAMILIES[f]
    return "%d:%s:%d:%s" % (r, q, (r + b) % 12, e)


def key_class(tonic, minor):
    return KEY_NAMES.index((MINOR_KEY if minor else MAJOR_KEY)[tonic % 12])


def spelling(key_cls):
    return FLAT if KEYS[key_cls][1] == "Flat" else SHARP


def name(cls, key_cls):
    """The chord's label in the recogniser's form (root, quality, "(extension)", "/bass"), spelled for the key."""
    if cls == NO_CHORD:
        return "No Chord"
    f, r = family_root(cls)
    q, b, e = FAMILIES[f]
    notes = spelling(key_cls)
    label = notes[r] + q + ("(%s)" % e if e else "")
    if b % 12:
        label += "/" + notes[(r + b) % 12]
    return label


def pitch_classes(cls):
    """Sounding pitch classes of a class: its tones and its bass, the bass first."""
    f, r = family_root(cls)
    q, b, e = FAMILIES[f]
    tones = [(r + i) % 12 for i in TONES[(q, e)]]
    bass = (r + b) % 12
    return [bass] + [t for t in tones if t != bass]


def tones(cls):
    f, r = family_root(cls)
    q, _, e = FAMILIES[f]
    return [(r + i) % 12 for i in TONES[(q, e)]]


def bass(cls):
    f, r = family_root(cls)
    return (r + FAMILIES[f][1]) % 12
