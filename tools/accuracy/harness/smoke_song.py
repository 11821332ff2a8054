#!/usr/bin/python3
"""One generated 20-second song as a one-song test split, for the harness's smoke test: the
corpus generator's own sample song (tools/corpus/corpus_test.py), rendered into ROOT/test/sample.

  /usr/bin/python3 smoke_song.py TOOLS_CORPUS_DIR ROOT

Exits 77 with the reason on standard error when the generator's tools are missing.
"""
import json
import os
import shutil
import sys

SKIP = 77


def main(corpus_dir, root):
    sys.path.insert(0, corpus_dir)
    try:
        import corpus_test
        import make_corpus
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
    os.makedirs(root, exist_ok=True)
    song = corpus_test.compose_sample()[0]
    programs = {p.program for p in song.parts if not p.drums}
    latency = {corpus_test.FONT: render.measure_latency(corpus_test.FONT, programs, {song.drums.program}, root,
                                                        arrange.BASS_PROGRAMS)}
    made = make_corpus.make_song(root, "test", 0, corpus_test.SEED, latency, [corpus_test.SAMPLE_TEMPLATE],
                                 [corpus_test.FONT], corpus_test.SAMPLE, sid="sample")
    sid, duration = made[0], made[1]
    with open(os.path.join(root, "test", "index.json"), "w") as f:
        json.dump({"split": "test", "songs": [{"id": sid, "duration_s": duration}]}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
