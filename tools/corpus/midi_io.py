"""MIDI files of a song: the score (tempo map, metre, key, one track a part) and flat render files.

The synthesizer's player re-anchors its clock at every tempo change and drifts by a fraction of
a millisecond each time; over a song with a tempo change on every beat that adds up to several
milliseconds. So each part is rendered from a file with one fixed tempo whose ticks are tenths
of a millisecond, holding the same events at the times the score's tempo map gives them.
"""
import bisect

import mido

import arrange

RENDER_PPQ = 10000           # ticks a quarter note in the render files
RENDER_TEMPO = 1000000       # one quarter note a second: a render tick is 0.1 ms


class TempoMap:
    def __init__(self, changes, ppq):
        """changes: [(tick, microseconds a quarter note)], sorted, the first at tick 0."""
        self.ppq = ppq
        self.ticks = [t for t, _ in changes]
        self.us = [u for _, u in changes]
        self.start_s = [0.0]
        for i in range(1, len(changes)):
            self.start_s.append(self.start_s[-1] + (self.ticks[i] - self.ticks[i - 1]) * self.us[i - 1] / 1e6 / ppq)

    def seconds(self, tick):
        i = bisect.bisect_right(self.ticks, tick) - 1
        return self.start_s[i] + (tick - self.ticks[i]) * self.us[i] / 1e6 / self.ppq


def _track(events):
    """[(tick, order, message)] -> MidiTrack with delta times; note-offs sort before note-ons at one tick."""
    track = mido.MidiTrack()
    last = 0
    for tick, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
        track.append(msg.copy(time=tick - last))
        last = tick
    return track


def _setup(part):
    ch = part.channel
    msgs = [mido.Message("program_change", channel=ch, program=part.program)]
    for cc, value in ((7, part.volume), (10, part.pan), (91, part.reverb), (93, part.chorus)):
        msgs.append(mido.Message("control_change", channel=ch, control=cc, value=value))
    return msgs


def _notes(part, when):
    events = []
    for n in part.notes:
        events.append((when(n.start), 2, mido.Message("note_on", channel=part.channel, note=n.pitch, velocity=n.vel)))
        events.append((when(n.end), 1, mido.Message("note_off", channel=part.channel, note=n.pitch, velocity=0)))
    return events


def write_score(song, path, key_name):
    """The song as written: tempo map, time signature and key, one track a part."""
    mid = mido.MidiFile(type=1, ticks_per_beat=arrange.PPQ)
    conductor = [(0, 0, mido.MetaMessage("time_signature", numerator=song.beats_per_bar, denominator=song.beat_unit,
                                         clocks_per_click=24 if song.beat_unit == 4 else 12)),
                 (0, 0, mido.MetaMessage("key_signature", key=key_name))]
    for tick, us in song.tempo_map():
        conductor.append((tick, 0, mido.MetaMessage("set_tempo", tempo=us)))
    conductor.append((song.end_tick, 3, mido.MetaMessage("end_of_track")))
    mid.tracks.append(_track(conductor))
    for part in song.parts:
        events = [(0, 0, mido.MetaMessage("track_name", name="%s (%s)" % (part.name, part.stem)))]
        events += [(0, 0, m) for m in _setup(part)]
        events += _notes(part, lambda t: t)
        mid.tracks.append(_track(events))
    mid.save(path)


def write_render(part, path, tempo_map, end_s):
    """One part on a fixed tempo, each event at its time in seconds rounded to 0.1 ms."""
    def when(tick):
        return int(round(tempo_map.seconds(tick) * 1e4))

    mid = mido.MidiFile(type=0, ticks_per_beat=RENDER_PPQ)
    events = [(0, 0, mido.MetaMessage("set_tempo", tempo=RENDER_TEMPO))]
    events += [(0, 0, m) for m in _setup(part)]
    events += _notes(part, when)
    events.append((int(round(end_s * 1e4)), 3, mido.MetaMessage("end_of_track")))
    mid.tracks.append(_track(events))
    mid.save(path)
