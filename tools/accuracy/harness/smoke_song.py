#!/usr/bin/python3
"""One generated song as a one-song test split, rendered into ROOT/test/<name>:

  sample    the corpus generator's own 20-second sample (tools/corpus/corpus_test.py), the
            harness's smoke test
  waltz     about 60 s in 3/4, B flat major, 104 BPM, triads and a dominant seventh
  inverted  about 60 s in 4/4, A minor, 120 BPM, with the inverted chords C/E and E/G#
  long      about 4 minutes in 4/4, E flat major, 96 BPM, with a lead and inversions (benchmarks)

  /usr/bin/python3 smoke_song.py TOOLS_CORPUS_DIR ROOT [NAME]

The three made here are played straight (no swing, drift or humanised timing) and hold one
tempo, so their labels are exact and their tempo one number. Exits 77 with the reason on
standard error when the generator's tools are missing.
"""
import json
import os
import shutil
import sys

SKIP = 77


def songs(corpus_test, progressions):
    plain = dict(corpus_test.SAMPLE, drift=False, ritardando=False, pickup=0, lead_in=0.5, vocals=False,
                 effects=([], {}, -3.0, None))
    template = lambda tid, mode, text: progressions.Template(tid, mode, "pop", progressions.parse(text))
    return {
        "waltz": dict(plain, template=template("p-waltz", "major", "I | IV | V7 | I | vi | ii | V | I"),
                      metre="3/4", tempo=104.0, tonic=10, duration=60.0, min_s=56.0, max_s=66.0, groove="rock"),
        "inverted": dict(plain, template=template("p-inverted", "minor", "i | bIII/3 | iv | V/3"),
                         metre="4/4", tempo=120.0, tonic=9, duration=60.0, min_s=56.0, max_s=66.0),
        "long": dict(plain, template=template("p-long", "major", "I | V/3 | vi | IV | ii | V | I/3 | IV V"),
                     metre="4/4", tempo=96.0, tonic=3, duration=240.0, min_s=235.0, max_s=250.0, vocals=True),
    }


def main(corpus_dir, root, name="sample"):
    sys.path.insert(0, corpus_dir)
    try:
        import corpus_test
        import make_corpus
        import progressions
        import render
        import arrange
    except ImportError as e:
        print("the corpus generator cannot run here: %s" % e, file=sys.stderr)
        return SKIP
    font = os.path.join(render.FONT_DIR[corpus_test.FONT], corpus_test.FONT)
    for need, what in ((shutil.which("fluidsynth"), "fluidsynth"), (shutil.which("sox"), "sox"),
                       (os.path.exists(font) or None, font)):
        if not need:
            print("the corpus generator cannot run here: %s is missing" % what, file=sys.stderr)
            return SKIP
    overrides = corpus_test.SAMPLE if name == "sample" else songs(corpus_test, progressions)[name]
    templates = [overrides["template"]]
    os.makedirs(root, exist_ok=True)
    song = make_corpus.compose("test", 0, corpus_test.SEED, templates, [corpus_test.FONT], overrides, sid=name)[0]
    programs = {p.program for p in song.parts if not p.drums}
    latency = {corpus_test.FONT: render.measure_latency(corpus_test.FONT, programs, {song.drums.program}, root,
                                                        arrange.BASS_PROGRAMS)}
    made = make_corpus.make_song(root, "test", 0, corpus_test.SEED, latency, templates, [corpus_test.FONT], overrides,
                                 sid=name)
    sid, duration = made[0], made[1]
    with open(os.path.join(root, "test", "index.json"), "w") as f:
        json.dump({"split": "test", "songs": [{"id": sid, "duration_s": duration}]}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
