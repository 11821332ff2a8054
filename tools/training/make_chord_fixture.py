#!/usr/bin/python3
"""Writes the chord tests' fixture song: a short band arrangement in A minor with an
inverted chord, rendered through the sound font the corpus keeps for its test split
(one the network never heard in training).

Run with Debian's interpreter (python3-mido, fluidsynth, sox, MuseScore_General_Full.sf3):
  /usr/bin/python3 tools/training/make_chord_fixture.py
It writes testdata/a-minor.flac (mono, 22050 Hz) and testdata/a-minor.json (the labels:
beats, downbeats, key, chord spans with their classes and labels) beside this file. The
outputs are committed; running it again gives the same labels and, with the same
fluidsynth, the same audio.
"""
import json
import os
import subprocess
import tempfile

import mido

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "testdata")
FONT = "/usr/share/sounds/sf3/MuseScore_General_Full.sf3"
BPM, BEATS_PER_BAR, LEAD_IN = 96.0, 4, 1.0   # lead-in: silence before the first beat, seconds
TICKS = 480
# (label, class, bass MIDI note, chord tones as MIDI notes), one bar each.
AM = ("Am", 118, 45, (57, 60, 64))
CE = ("C/E", 61, 40, (55, 60, 64))
F_ = ("F", 6, 41, (57, 60, 65))
E_ = ("E", 5, 40, (56, 59, 64))
DM = ("Dm", 111, 38, (57, 62, 65))
BARS = [AM, AM, CE, CE, F_, F_, E_, E_, AM, DM, CE, E_, AM]
KEY_CLASS, KEY_NAME = 31, "Am"


def song():
    """The MIDI file and the labels."""
    mid = mido.MidiFile(ticks_per_beat=TICKS)
    beat = 60.0 / BPM
    lead = int(round(LEAD_IN / beat * TICKS))
    tracks = {}
    for name, channel, program in (("piano", 0, 0), ("bass", 1, 33), ("strings", 2, 48), ("drums", 9, 0)):
        track = mido.MidiTrack()
        mid.tracks.append(track)
        track.append(mido.MetaMessage("set_tempo", tempo=int(round(60e6 / BPM)), time=0))
        if channel != 9:
            track.append(mido.Message("program_change", channel=channel, program=program, time=0))
        tracks[name] = (track, channel, [])
    bar = BEATS_PER_BAR * TICKS

    def note(name, start, length, pitch, velocity):
        tracks[name][2].append((start, True, pitch, velocity))
        tracks[name][2].append((start + length, False, pitch, 0))

    for i, (_, _, bass, tones) in enumerate(BARS):
        start = lead + i * bar
        for b in range(BEATS_PER_BAR):
            for p in tones:  # piano comping on every beat, accented on 1 and 3
                note("piano", start + b * TICKS, TICKS - 40, p, 78 if b % 2 == 0 else 60)
            note("drums", start + b * TICKS, 60, 36 if b % 2 == 0 else 38, 90)  # kick and snare
            note("drums", start + b * TICKS, 60, 42, 60)
            note("drums", start + b * TICKS + TICKS // 2, 60, 42, 45)
        note("bass", start, 2 * TICKS - 30, bass, 96)
        note("bass", start + 2 * TICKS, 2 * TICKS - 30, bass, 88)
        for p in tones:
            note("strings", start, bar - 20, p - 12 if p > 60 else p, 50)
    for track, channel, events in tracks.values():
        now = 0
        for tick, on, pitch, velocity in sorted(events, key=lambda e: (e[0], e[1])):
            kind = "note_on" if on else "note_off"
            track.append(mido.Message(kind, channel=channel, note=pitch, velocity=velocity, time=tick - now))
            now = tick
    beats, downbeats, chords = [], [], []
    for i, (label, cls, _, _) in enumerate(BARS):
        t0 = LEAD_IN + i * BEATS_PER_BAR * beat
        for b in range(BEATS_PER_BAR):
            beats.append({"t": round(t0 + b * beat, 6), "position": b + 1})
        downbeats.append(round(t0, 6))
        chords.append({"start": round(t0, 6), "end": round(t0 + BEATS_PER_BAR * beat, 6), "class": cls, "name": label})
    labels = {"tempo_bpm": BPM, "metre": "4/4", "beats": beats, "downbeats": downbeats,
              "key": {"class": KEY_CLASS, "name": KEY_NAME}, "chords": chords,
              "duration_s": round(LEAD_IN + len(BARS) * BEATS_PER_BAR * beat + 2.0, 6),
              "soundfont": os.path.basename(FONT)}
    return mid, labels


def main():
    os.makedirs(OUT, exist_ok=True)
    mid, labels = song()
    with tempfile.TemporaryDirectory() as tmp:
        midi, wav = os.path.join(tmp, "song.mid"), os.path.join(tmp, "song.wav")
        mid.save(midi)
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", "44100", "-F", wav, FONT, midi], check=True)
        subprocess.run(["sox", "-q", "-D", wav, "-b", "16", "-c", "1", "-r", "22050", os.path.join(OUT, "a-minor.flac"),
                        "trim", "0", str(labels["duration_s"]), "norm", "-3"], check=True)
    with open(os.path.join(OUT, "a-minor.json"), "w", encoding="utf-8") as f:
        json.dump(labels, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
