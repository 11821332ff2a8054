#!/usr/bin/python3
"""The render road on the shipped chord network (models/): the fixture song's chord timeline
through the engine's portable step, its chart through the renderer, and the chart read back
by MuseScore 4's engine (the score check's MusicXML export). The key must be the song's
labelled key, and the chart must carry the timeline's chord symbols, in order. The beat grid
is the labelled one, so that only the chord network and its decoding are judged here.

Usage: trained_chart_check.py BIN_DIR MODELS SONG NODE SCORE_CHECK_SCRIPT
SONG's labels are the JSON file beside it. Prints "trained chart ok" when everything matches.
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def run(argv, env, **kw):
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600, **kw)
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def collapse(names):
    out = []
    for n in names:
        if not out or out[-1] != n:
            out.append(n)
    return out


def note(element, step, alter):
    name = element.findtext(step)
    shift = int(float(element.findtext(alter) or 0))
    return name + ("#" * shift if shift > 0 else "b" * -shift)


def main():
    bin_dir, models, song, node, check = sys.argv[1:6]
    with open(os.path.splitext(song)[0] + ".json", encoding="utf-8") as f:
        labels = json.load(f)
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TABULETTE_RUNTIME="portable", TABULETTE_MODELS_DIR=models,
                   TABULETTE_WORK_DIR=os.path.join(tmp, "work"))
        os.mkdir(env["TABULETTE_WORK_DIR"])
        metro, chart, xml = (os.path.join(tmp, n) for n in ("metro.json", "chart.mscx", "chart.xml"))
        tool = os.path.join(bin_dir, "tb_engine_tool")
        with open(metro, "w", encoding="utf-8") as f:
            json.dump({"db_time": labels["downbeats"][0], "Tempo": labels["tempo_bpm"],
                       "time_signatures": [{"t": labels["downbeats"][0], "signature": labels["metre"]}],
                       "beats": [{"t": b["t"]} for b in labels["beats"]],
                       "downbeats": [{"t": t} for t in labels["downbeats"]]}, f)
        timeline = run([tool, "chords", song, "--metro", metro], env)
        with open(os.path.join(tmp, "chords.txt"), "w", encoding="utf-8") as f:
            f.write(timeline)
        rows = [line.split("  ", 1)[1] for line in timeline.splitlines() if "  " in line]
        key = rows[0]
        run([os.path.join(bin_dir, "tb_grid_renderer"), "--title", "Fixture", "--chords", os.path.join(tmp, "chords.txt"),
             "--metro", metro, "--key", key, "--out", chart], env)
        run([node, "--no-experimental-fetch", check, chart, "--musicxml", xml], env)
        score = ET.parse(xml).getroot()
    symbols = []
    for h in score.iter("harmony"):
        name = note(h.find("root"), "root-step", "root-alter") + (h.find("kind").get("text") or "")
        bass = h.find("bass")
        if bass is not None:
            name += "/" + note(bass, "bass-step", "bass-alter")
        symbols.append(name)
    fifths = {int(k.findtext("fifths")) for k in score.iter("key")}
    named = collapse(r for r in rows[1:] if r != "No Chord")
    problems = []
    if key != labels["key"]["name"]:
        problems.append(f"key {key!r}, labelled {labels['key']['name']!r}")
    if fifths != {0}:
        problems.append(f"key signatures {sorted(fifths)}, an A minor chart has none")
    if collapse(s for s in symbols if s != "N.C.") != named:
        problems.append(f"chord symbols {collapse(symbols)}, the timeline's {named}")
    if problems:
        raise SystemExit("; ".join(problems))
    print("chart:", " ".join(collapse(symbols)))
    print("labels:", " ".join(collapse(c["name"] for c in labels["chords"])))
    print("trained chart ok")


if __name__ == "__main__":
    main()
