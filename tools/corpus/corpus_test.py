#!/usr/bin/python3
"""The corpus generator's labels held against the score they come from and the audio rendered from it.

One short song (SAMPLE) is composed, rendered through the smallest sound font and checked:
drum onsets found in its audio lie on the labelled beats within 10 ms, and each chord span's
pitches (in the "other" stem) and bass note (in the bass stem) are the labelled chord's. Each
check also runs on deliberately wrong labels and must reject them.

Run: /usr/bin/python3 tools/corpus/corpus_test.py   (CTest runs it as corpus_labels_test)
Refresh the committed sample after an intended change to the generator:
     /usr/bin/python3 tools/corpus/corpus_test.py --write-sample
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

import mido
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import arrange  # noqa: E402
import check_labels  # noqa: E402
import labels as labels_mod  # noqa: E402
import make_corpus  # noqa: E402
import midi_io  # noqa: E402
import progressions  # noqa: E402
import render  # noqa: E402
import vocabulary  # noqa: E402

SAMPLE_DIR = os.path.join(HERE, "testdata", "sample")
FONT = "TimGM6mb.sf2"
# A 20-second song in D major with a pickup, inversions and sevenths, drifting tempo and a
# ritardando, played straight (no swing, no humanised timing) so every drum hit sits on the grid.
SAMPLE_TEMPLATE = progressions.Template("p-sample", "major", "pop",
                                        progressions.parse("I | V/3 | vi7 | I/5 | IV | V7/3 | ii/3 V7 | I"))
SAMPLE = dict(font=FONT, template=SAMPLE_TEMPLATE, style="pop", metre="4/4", tempo=112.0, tonic=2, duration=18.0,
              min_s=15.0, max_s=24.0, drums=True, vocals=True, bass=True, swing=0.0, humanise_ms=0.0, drift=True,
              ritardando=True, fermata=False, count_in=False, pickup=1, lead_in=0.6, bar_scale=1,
              comp_program=0, comp_pattern="block", bass_pattern="root5", no_pad=True, groove="rock",
              lead_program=80,
              effects=([["equalizer", "400", "1.0q", "+3.0"], ["compand", "0.005,0.15", "6:-70,-70,-30,-20,0,-8", "-2",
                                                             "-90", "0"], ["reverb", "40", "50", "80", "100", "5", "0"]],
                       {"synth.reverb.room-size": "0.40"}, -3.0, None))
SEED = 54


def compose_sample():
    return make_corpus.compose("test", 0, SEED, [SAMPLE_TEMPLATE], [FONT], SAMPLE, sid="sample")


def sample_labels(song, tmap, n, effects):
    chain, _, level_db, noise_db = effects
    return labels_mod.build(song, tmap, n / render.RATE, *make_corpus.effect_labels(chain, level_db, noise_db))


def write_sample(folder):
    song, tmap, n, effects = compose_sample()
    os.makedirs(folder, exist_ok=True)
    midi_io.write_score(song, os.path.join(folder, "song.mid"), vocabulary.KEY_NAMES[song.key_class])
    with open(os.path.join(folder, "labels.json"), "w") as f:
        json.dump(sample_labels(song, tmap, n, effects), f, indent=0)


class Rendered(unittest.TestCase):
    """The sample rendered once, for the tests that hold labels against audio."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="corpus-test-")
        song, _, _, _ = compose_sample()
        programs = {p.program for p in song.parts if not p.drums}
        latency = {FONT: render.measure_latency(FONT, programs, {song.drums.program}, cls.root, arrange.BASS_PROGRAMS)}
        make_corpus.make_song(cls.root, "test", 0, SEED, latency, [SAMPLE_TEMPLATE], [FONT], SAMPLE, sid="sample")
        cls.folder = os.path.join(cls.root, "test", "sample")
        with open(os.path.join(cls.folder, "labels.json")) as f:
            cls.labels = json.load(f)
        cls.audio = {s: render.read_audio(os.path.join(cls.folder, "stems", s + ".flac")) for s in arrange.STEMS}
        cls.audio["mix"] = render.read_audio(os.path.join(cls.folder, "mix.flac"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_rendered_onsets_fall_on_labelled_beats(self):
        beats = np.array([b["t"] for b in self.labels["beats"]])
        drum_times = {o["t"] for o in self.labels["onsets"] if o["stem"] == "drums"}
        on_beat = [b for b in beats if min(abs(b - t) for t in drum_times) < 0.02]   # beats the drums play
        self.assertGreater(len(on_beat), 30)
        reach = 0.05            # the song's shortest note is a sixteenth, 134 ms or more
        for name in ("drums", "mix"):
            found = check_labels.detect_onsets(self.audio[name])
            errors = np.abs(check_labels.nearest_errors(found, beats, reach))
            self.assertLessEqual(errors.max(), 0.010, name)
            hit = [b for b in on_beat if any(abs(f - b) <= 0.010 for f in found)]
            self.assertGreaterEqual(len(hit), 0.9 * len(on_beat), name)
            # the same measure refuses beats labelled 15 ms late
            late = np.abs(check_labels.nearest_errors(found, beats + 0.015, reach))
            self.assertGreater(np.median(late), 0.010, name)

    def test_labelled_onsets_match_each_stem(self):
        for stem in ("drums", "bass", "other", "vocals"):
            labelled = [o["t"] for o in self.labels["onsets"] if o["stem"] == stem]
            found = check_labels.detect_onsets(self.audio[stem], window_ms=10.0 if stem == "drums" else 30.0)
            errors = np.abs(check_labels.nearest_errors(found, labelled, 0.03))
            self.assertGreater(len(errors), 5, stem)
            self.assertLessEqual(np.median(errors), 0.005, stem)
            self.assertLessEqual(np.percentile(errors, 90), 0.010, stem)

    def test_labelled_chords_dominate_the_chroma(self):
        spans = [c for c in self.labels["chords"] if c["class"] and c["end"] - c["start"] >= 0.5]
        self.assertGreaterEqual(len(spans), 8)
        wrong_root = wrong_bass = 0
        for c in spans:
            upper = check_labels.upper_chroma(self.audio["other"], c["start"], c["end"])
            ok, share = check_labels.chord_dominates(upper, c["class"])
            self.assertTrue(ok, "%s at %.2f s: share %.2f" % (c["name"], c["start"], share))
            self.assertEqual(check_labels.bass_class(self.audio["bass"], c["start"], c["end"]),
                             vocabulary.bass(c["class"]), c["name"])
            # the same class a semitone up, and the chord over another bass, must not pass
            f, r = vocabulary.family_root(c["class"])
            wrong_root += check_labels.chord_dominates(upper, vocabulary.chord_class(f, r + 1))[0]
            wrong_bass += check_labels.bass_class(self.audio["bass"], c["start"], c["end"]) == \
                vocabulary.bass(vocabulary.chord_class(f, r + 1))
        self.assertLessEqual(wrong_root, len(spans) // 4)
        self.assertEqual(wrong_bass, 0)

    def test_mix_is_the_sum_of_the_stems(self):
        self.assertEqual(self.labels["mix_only"], [])
        total = sum(self.audio[s] for s in arrange.STEMS)
        self.assertEqual(len(total), len(self.audio["mix"]))
        self.assertLessEqual(np.abs(self.audio["mix"] - total).max(), 3.0 / 32768)
        self.assertGreater(np.abs(self.audio["mix"]).max(), 0.5)


class Labels(unittest.TestCase):
    """The labels as the score states them, without audio."""

    def setUp(self):
        self.song, self.tmap, self.n, effects = compose_sample()
        self.labels = sample_labels(self.song, self.tmap, self.n, effects)
        self.tmp = tempfile.mkdtemp(prefix="corpus-test-")
        self.midi = os.path.join(self.tmp, "song.mid")
        midi_io.write_score(self.song, self.midi, vocabulary.KEY_NAMES[self.song.key_class])

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_onsets_are_the_score_note_ons(self):
        # the score read back by the MIDI library's own clock, tempo changes and all
        ons, t = [], 0.0
        for msg in mido.MidiFile(self.midi):
            t += msg.time
            if msg.type == "note_on" and msg.velocity > 0:
                ons.append(t)
        labelled = [o["t"] for o in self.labels["onsets"]]
        self.assertEqual(len(ons), len(labelled))
        self.assertLess(max(abs(a - b) for a, b in zip(sorted(ons), labelled)), 2e-6)
        self.assertGreater(len(self.song.tempo_map()), 10)      # the drift is in the file

    def test_beats_bars_and_segments_agree(self):
        lab = self.labels
        beats = lab["beats"]
        n = lab["beats_per_bar"]
        self.assertEqual((lab["metre"], n, lab["beat_unit"]), ("4/4", 4, 4))
        self.assertEqual(beats[0]["position"], n)               # the one-beat pickup
        for a, b in zip(beats, beats[1:]):
            self.assertLess(a["t"], b["t"])
            self.assertEqual(b["position"], a["position"] % n + 1)
        self.assertEqual(lab["downbeats"], [b["t"] for b in beats if b["position"] == 1])
        self.assertEqual([c["t"] for c in lab["tempo_curve"]], [b["t"] for b in beats])
        self.assertLess(abs(lab["tempo_bpm"] - 112.0), 112.0 * 0.06)
        self.assertEqual(len(lab["segments"]), 2 * len(beats) - 1)
        chords = lab["chords"]
        self.assertEqual(chords[0]["start"], 0.0)
        self.assertAlmostEqual(chords[-1]["end"], lab["duration_s"], places=5)
        for a, b in zip(chords, chords[1:]):
            self.assertEqual(a["end"], b["start"])
            self.assertNotEqual(a["class"], b["class"])
        self.assertEqual(chords[0]["class"], 0)                 # silence, then the pickup alone
        for seg, nxt in zip(lab["segments"], lab["segments"][1:] + [None]):
            mid = (seg["t"] + (nxt["t"] if nxt else seg["t"] + 0.01)) / 2
            inside = [c["class"] for c in chords if c["start"] <= mid < c["end"]]
            self.assertEqual([seg["class"]], inside)
        self.assertEqual(lab["key"], {"class": vocabulary.KEY_NAMES.index("D"), "name": "D"})
        names = [c["name"] for c in chords if c["class"]]
        self.assertEqual(names[:9], ["D", "A/C#", "Bm(7)", "D/A", "G", "A(7)/C#", "Em/G", "A(7)", "D"])
        self.assertTrue(all(0 <= c["class"] <= 408 and vocabulary.entry(c["class"]) == c["entry"] for c in chords))

    def test_same_seed_same_song(self):
        with open(os.path.join(SAMPLE_DIR, "labels.json")) as f:
            committed = json.load(f)
        self.assertEqual(json.loads(json.dumps(self.labels)), committed,
                         "the generator changed; if intended: corpus_test.py --write-sample")
        with open(self.midi, "rb") as a, open(os.path.join(SAMPLE_DIR, "song.mid"), "rb") as b:
            self.assertEqual(a.read(), b.read())


class Vocabulary(unittest.TestCase):
    def test_classes_as_the_recogniser_numbers_them(self):
        for cls, entry in [(0, "No Chord"), (1, "0::0:"), (8, "7::7:"), (49, "0::2:"), (59, "10::0:"),
                           (118, "9:m:9:"), (169, "0:m:5:7"), (408, "11:(b5):11:7")]:
            self.assertEqual(vocabulary.entry(cls), entry)
        self.assertEqual(vocabulary.name(217, vocabulary.KEY_NAMES.index("C")), "Cm(7)/Bb")
        self.assertEqual(vocabulary.pitch_classes(vocabulary.chord_class(14, 0)), [5, 0, 3, 7, 10])
        self.assertEqual([vocabulary.KEY_NAMES[vocabulary.key_class(t, m)] for t, m in ((1, False), (6, False),
                                                                                         (3, True), (8, True))],
                         ["Db", "F#", "Ebm", "G#m"])

    def test_roman_numerals(self):
        for token, (offset, family) in [("V7/3", (7, 6)), ("ii7/4", (2, 14)), ("bVII/2", (10, 4)),
                                        ("#ivo7", (6, 23)), ("iih7", (2, 22)), ("i/b7", (0, 17)),
                                        ("V7b5", (7, 33)), ("I5maj7", (0, 30)), ("bVImaj7sus2", (8, 25))]:
            self.assertEqual(progressions.parse_token(token), (offset, family), token)
        for bad in ("V7/7", "viio/3", "Imaj9", "H"):
            with self.assertRaises(ValueError):
                progressions.parse_token(bad)

    def test_template_pools(self):
        pool = progressions.build_pool()
        train = {t.content() for t in pool["train"]}
        test = {t.content() for t in pool["test"]}
        self.assertFalse(train & test)
        self.assertFalse({t.id for t in pool["train"]} & {t.id for t in pool["test"]})
        for split in ("train", "test"):
            families = {f for t in pool[split] for (_, f), _ in t.parsed}
            self.assertEqual(families, set(range(34)), split)


class CommandLine(unittest.TestCase):
    def test_fonts_are_checked_before_any_work(self):
        import subprocess
        with tempfile.TemporaryDirectory() as out:
            root = os.path.join(out, "corpus")
            for args, message in ((["--split", "valid", "--songs", "1", "--fonts", "FluidR3_GM.sf2,nope.sf2"],
                                   "unknown sound font nope.sf2"),
                                  (["--all", "1", "1", "1", "--fonts", "FluidR3_GM.sf2"], "--fonts needs --split")):
                r = subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", root] + args,
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    if "--write-sample" in sys.argv:
        write_sample(SAMPLE_DIR)
        sys.exit(0)
    unittest.main()
