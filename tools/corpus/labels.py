"""labels.json of a song, read off its score: every time comes from the score's tempo map."""
import statistics

import vocabulary


def _r(t):
    return round(t, 6)


def chord_spans(song, sec, duration_s):
    """Contiguous spans over [0, duration): each chord (repeats at bar lines joined) and "No Chord" between."""
    spans = []
    for s, e, cls in song.merged_chords():
        a, b = sec(s), sec(e)
        if spans and spans[-1][1] < a:
            spans.append([spans[-1][1], a, 0])
        elif not spans and a > 0:
            spans.append([0.0, a, 0])
        spans.append([a, b, cls])
    if not spans:
        spans.append([0.0, duration_s, 0])
    elif spans[-1][1] < duration_s:
        spans.append([spans[-1][1], duration_s, 0])
    return spans


def segment_bounds(beats):
    """Beat-half segments: a boundary at every beat and halfway between neighbours; the last beat's
    segment runs half of the interval before it."""
    out = []
    for i, t in enumerate(beats):
        if i + 1 < len(beats):
            mid = (t + beats[i + 1]) / 2
            out += [(t, mid), (mid, beats[i + 1])]
        elif i > 0:
            out.append((t, t + (t - beats[i - 1]) / 2))
    return out


def majority_class(spans, a, b):
    best, cls = -1.0, 0
    for s, e, c in spans:
        overlap = min(b, e) - max(a, s)
        if overlap > best + 1e-12:
            best, cls = overlap, c
    return cls


def build(song, tempo_map, duration_s, effects, mix_only):
    sec = tempo_map.seconds
    beats = [(sec(t), pos) for t, pos in song.beats]
    times = [t for t, _ in beats]
    curve = []
    for i, t in enumerate(times):
        dt = times[i + 1] - t if i + 1 < len(times) else t - times[i - 1]
        curve.append({"t": _r(t), "bpm": round(60.0 / dt, 3)})
    spans = chord_spans(song, sec, duration_s)
    key = song.key_class
    onsets = []
    for part in song.parts:
        for n in part.notes:
            onsets.append((sec(n.start), part.stem, n.pitch))
    onsets.sort()
    return {
        "id": song.id, "split": song.split, "seed": song.seed, "soundfont": song.font,
        "duration_s": _r(duration_s), "sample_rate": 44100,
        "metre": song.metre, "beats_per_bar": song.beats_per_bar,
        "tempo_bpm": round(statistics.median(c["bpm"] for c in curve), 3),
        "beat_unit": song.beat_unit,
        "tempo_curve": curve,
        "beats": [{"t": _r(t), "position": pos} for t, pos in beats],
        "downbeats": [_r(t) for t, pos in beats if pos == 1],
        "key": {"class": key, "name": vocabulary.KEY_NAMES[key]},
        "chords": [{"start": _r(a), "end": _r(b), "class": c, "entry": vocabulary.entry(c),
                    "name": vocabulary.name(c, key)} for a, b, c in spans],
        "segments": [{"t": _r(a), "class": majority_class(spans, a, b)} for a, b in segment_bounds(times)],
        "onsets": [{"t": _r(t), "pitch": p, "stem": s} for t, s, p in onsets],
        "has_drums": song.has_drums, "has_vocals": song.has_vocals,
        "swing": round(song.swing, 4), "humanise_ms": song.humanise_ms,
        "progression_id": song.template.id,
        "effects": effects, "mix_only": mix_only,
    }
