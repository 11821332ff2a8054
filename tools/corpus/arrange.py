"""A song from a seed: its plan (metre, tempo, key, form, instruments) and the notes of every part.

Time is kept in MIDI ticks (PPQ per quarter note) on a straight grid of beats; the tempo map
gives the grid its seconds, so drift, fermatas and ritardandi move beats without moving notes
off them. Swing and humanised timing are applied to the notes last, never to the beats.
"""
import math
import random

import progressions
import vocabulary

PPQ = 960
STEMS = ("vocals", "drums", "bass", "other")

# name: beats a bar, beat unit, beat groupings (first listed is the usual one), tempo range of the beat, weight
METRES = {
    "4/4": (4, 4, [[2, 2]], (50, 220), 0.46),
    "3/4": (3, 4, [[3]], (50, 220), 0.15),
    "6/8": (6, 8, [[3, 3]], (90, 220), 0.12),
    "2/4": (2, 4, [[1, 1]], (50, 200), 0.09),
    "5/4": (5, 4, [[3, 2], [2, 3]], (50, 200), 0.09),
    "7/8": (7, 8, [[2, 2, 3], [3, 2, 2]], (110, 220), 0.09),
}
# Where a bar's second chord starts (beats), by grouping.
HALF = {(2, 2): 2, (3,): 2, (3, 3): 3, (1, 1): 1, (3, 2): 3, (2, 3): 2, (2, 2, 3): 4, (3, 2, 2): 3}

GM_KICK, GM_SNARE, GM_SIDE, GM_CLAP, GM_HAT, GM_PEDAL, GM_OPEN, GM_RIDE, GM_CRASH, GM_STICKS = \
    36, 38, 37, 39, 42, 44, 46, 51, 49, 31
GM_TOMS = [50, 48, 47, 45, 43, 41]

STYLES = {
    "pop": dict(comp=[0, 1, 4, 5, 25, 27, 2, 16], patterns=["block", "arp", "strum", "offbeat", "block"],
                pad=[48, 49, 50, 88, 89, 91, 52], pad_p=0.45, bass=[33, 34, 35, 38, 33], bass_p=0.95,
                bass_patterns=["root8", "root5", "sync", "whole"],
                lead=[53, 52, 54, 85, 80, 73, 65, 56, 40, 71], drums_p=0.9, kits=[0, 8, 16, 24],
                grooves=["rock", "rock2", "half", "pop16", "push"], humanise=(3, 12), swing_p=0.12),
    "rock": dict(comp=[29, 30, 27, 25, 18], patterns=["chug", "strum", "block"], pad=[16, 18, 0, 48], pad_p=0.3,
                 bass=[33, 34], bass_p=1.0, bass_patterns=["root8", "root8", "root5", "sync"],
                 lead=[81, 84, 29, 85, 53, 56], drums_p=1.0, kits=[0, 8, 16],
                 grooves=["rock", "rock2", "half", "push"], humanise=(3, 10), swing_p=0.05),
    "ballad": dict(comp=[0, 1, 4, 24, 25, 46, 2], patterns=["arp", "block", "arp"], pad=[48, 49, 89, 92, 52, 94],
                   pad_p=0.6, bass=[32, 33, 35, 42], bass_p=0.8, bass_patterns=["whole", "root5"],
                   lead=[53, 52, 73, 71, 68, 40, 85, 54], drums_p=0.5, kits=[0, 8, 40],
                   grooves=["ballad", "half"], humanise=(5, 14), swing_p=0.05),
    "jazz": dict(comp=[0, 4, 26, 11, 2, 1], patterns=["charleston", "block", "arp"], pad=[48, 61, 65, 0],
                 pad_p=0.2, bass=[32], bass_p=1.0, bass_patterns=["walk", "walk", "root5"],
                 lead=[65, 66, 56, 57, 71, 73, 53, 64, 11], drums_p=0.85, kits=[32, 40], grooves=["jazz"],
                 humanise=(4, 12), swing_p=0.8),
    "acoustic": dict(comp=[24, 25, 0, 46, 21, 6], patterns=["strum", "arp", "arp"], pad=[48, 49, 21, 22],
                     pad_p=0.25, bass=[32, 43], bass_p=0.5, bass_patterns=["whole", "root5"],
                     lead=[73, 40, 53, 22, 71, 68, 75, 74], drums_p=0.0, kits=[0], grooves=["ballad"],
                     humanise=(5, 14), swing_p=0.1),
    "electronic": dict(comp=[90, 81, 80, 5, 50, 95, 88, 4, 62], patterns=["offbeat", "arp", "block"],
                       pad=[88, 89, 90, 94, 95, 50], pad_p=0.6, bass=[38, 39, 87, 81], bass_p=1.0,
                       bass_patterns=["root8", "sync", "root5"], lead=[80, 81, 85, 54, 87, 82, 84],
                       drums_p=0.95, kits=[24, 25], grooves=["four", "funk16", "half"], humanise=(0, 3),
                       swing_p=0.1),
    "classical": dict(comp=[48, 49, 0, 6, 46, 19], patterns=["arp", "block"], pad=[48, 49, 19, 52], pad_p=0.3,
                      bass=[42, 43, 32, 70], bass_p=0.7, bass_patterns=["whole", "root5"],
                      lead=[40, 68, 73, 71, 56, 52, 60], drums_p=0.0, kits=[48], grooves=["ballad"],
                      humanise=(4, 12), swing_p=0.0),
}
FLAVOUR_STYLES = {
    "pop": [("pop", 45), ("ballad", 15), ("acoustic", 15), ("electronic", 15), ("rock", 10)],
    "modal": [("pop", 30), ("rock", 30), ("acoustic", 20), ("electronic", 20)],
    "rock": [("rock", 60), ("pop", 25), ("electronic", 15)],
    "blues": [("rock", 35), ("jazz", 35), ("pop", 30)],
    "jazz": [("jazz", 70), ("ballad", 30)],
    "classical": [("classical", 45), ("acoustic", 25), ("ballad", 30)],
    "ambient": [("electronic", 45), ("ballad", 35), ("pop", 20)],
}
SWING_METRES = ("4/4", "3/4", "2/4", "5/4")
DISTORTED = (29, 30)
BASS_PROGRAMS = {32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 70, 87}


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.random() * total
    for item, w in pairs:
        x -= w
        if x < 0:
            return item
    return pairs[-1][0]


class Note:
    __slots__ = ("pitch", "start", "end", "vel")

    def __init__(self, pitch, start, end, vel):
        self.pitch, self.start, self.end, self.vel = int(pitch), int(start), int(end), int(vel)


class Part:
    """One instrument on one channel; parts of a stem are rendered and summed into it."""

    def __init__(self, name, stem, channel, program, drums=False):
        self.name, self.stem, self.channel, self.program, self.drums = name, stem, channel, program, drums
        self.notes = []
        self.volume, self.pan, self.reverb, self.chorus = 100, 64, 40, 0

    def add(self, pitch, start, end, vel):
        if end > start:
            self.notes.append(Note(pitch, start, end, max(1, min(127, vel))))


class Song:
    """Everything a song is made of, decided from its seed alone."""

    def __init__(self, seed, split, song_id, fonts, templates, kits_of_font, overrides=None):
        """fonts: sound fonts to pick from; templates: the split's progression pool;
        kits_of_font: font -> its drum kit programs; overrides: fixed choices (tests, samples)."""
        self.seed, self.split, self.id = seed, split, song_id
        rng = self.rng = random.Random(seed)
        o = overrides or {}
        self.font = o.get("font") or rng.choice(fonts)
        self.template = o.get("template") or weighted(rng, [(t, getattr(t, "weight", 1.0)) for t in templates])
        t = self.template
        self.style = o.get("style") or weighted(rng, FLAVOUR_STYLES[t.flavour])
        st = STYLES[self.style]
        if "metre" in o:
            self.metre = o["metre"]
        elif t.beatwise:
            self.metre = "4/4"
        else:
            pairs = [(m, v[4]) for m, v in METRES.items()]
            if self.style == "jazz":
                pairs = [("4/4", 70), ("3/4", 20), ("5/4", 10)]
            self.metre = weighted(rng, pairs)
        num, den, groupings, (tlo, thi), _ = METRES[self.metre]
        self.beats_per_bar, self.beat_unit = num, den
        self.groups = o.get("groups") or rng.choice(groupings)
        self.beat_ticks = PPQ * 4 // den
        self.bar_ticks = num * self.beat_ticks
        self.tempo = o.get("tempo") or math.exp(rng.uniform(math.log(tlo), math.log(thi)))
        self.tonic = o.get("tonic", rng.randrange(12))
        self.minor = t.mode == "minor"
        self.key_class = vocabulary.key_class(self.tonic, self.minor)
        self.duration_target = o.get("duration", rng.uniform(30.0, 90.0))
        self.has_drums = o.get("drums", rng.random() < st["drums_p"])
        self.has_vocals = o.get("vocals", rng.random() < 0.85)
        self.has_bass = o.get("bass", rng.random() < st["bass_p"])
        swing_ok = self.metre in SWING_METRES
        self.swing = 0.0
        if swing_ok and rng.random() < st["swing_p"]:
            self.swing = rng.uniform(0.2, 0.4) if self.style == "jazz" else rng.uniform(0.12, 0.34)
        self.swing = o.get("swing", self.swing)
        self.swing_unit = self.beat_ticks // 2 if self.tempo < 90 and self.style != "jazz" else self.beat_ticks
        lo, hi = st["humanise"]
        self.humanise_ms = o.get("humanise_ms", 0.0 if rng.random() < 0.2 else round(rng.uniform(lo, hi), 1))
        # Subdivision of the beat the parts move in: sixteenths when the beat is slow.
        self.sub = 2 if (den == 4 and self.tempo < 180) or (den == 8 and self.tempo < 140) else 1
        if den == 4 and self.tempo < 85:
            self.sub = 4
        self.kits = [k for k in st["kits"] if k in kits_of_font[self.font]] or [0]
        self.overrides = o
        self.parts = []
        self.chords = []          # (start tick, end tick, class), in order, no gaps inside a run
        self.beats = []           # (tick, position in bar)
        self.tempo_us = []        # microseconds a quarter note, per beat interval
        self._plan()
        self._perform()

    # ---- form ----
    def _q_to_beats(self, q):
        """Quarter-bar position inside a template bar -> beats, for this metre and harmonic rhythm."""
        n = self.beats_per_bar
        if self.bar_scale == 2:
            return q * n // 2
        return {0: 0, 1: 1, 2: HALF[tuple(self.groups)], 3: 3, 4: n}[q]

    def _plan(self):
        rng, o = self.rng, self.overrides
        bar_s = self.bar_ticks / self.beat_ticks * 60.0 / self.tempo
        # Short bars carry one template bar over two: the harmony keeps a human pace.
        self.bar_scale = o.get("bar_scale", 2 if bar_s < 1.3 and not self.template.beatwise and
                               rng.random() < 0.7 else 1)
        chords = [(progressions.parse_token(tok), q) for tok, q in self.template.chords]
        tbars = self.template.bars
        # A template longer than a minute at this tempo is cut to its first phrases.
        while tbars > 4 and tbars * self.bar_scale * bar_s > 60:
            tbars //= 2
        kept, pos = [], 0
        for c, q in chords:
            if pos >= tbars * 4:
                break
            kept.append((c, min(q, tbars * 4 - pos)))
            pos += q
        pass_bars = tbars * self.bar_scale
        self.lead_in = o.get("lead_in", rng.uniform(0.2, 2.0))
        self.count_in = self.has_drums and o.get("count_in", rng.random() < 0.15)
        self.pickup = 0 if self.count_in or not self.has_vocals else o.get(
            "pickup", rng.choice([0, 0, 1, 2]) if self.beats_per_bar > 2 else 0)
        self.pickup = min(self.pickup, self.beats_per_bar - 1)
        drum_intro = self.has_drums and not self.count_in and rng.random() < 0.1
        fixed = self.count_in + drum_intro + 1
        passes = max(1, int(round(((self.duration_target - self.lead_in - 2.5) / bar_s - fixed) / pass_bars)))
        longest, shortest = o.get("max_s", 84.0), o.get("min_s", 31.0)
        pickup_s = self.pickup * bar_s / self.beats_per_bar
        while passes > 1 and (passes * pass_bars + fixed) * bar_s + self.lead_in + pickup_s > longest:
            passes -= 1
        while (passes * pass_bars + fixed) * bar_s + self.lead_in < shortest:
            passes += 1
        break_after = rng.randrange(1, passes) if self.has_drums and passes > 2 and rng.random() < 0.12 else -1
        self.passes = passes

        bars = []   # each: dict(kind, chords=[(beat in bar start, beat end, class)], pass, index)
        if self.count_in:
            bars.append(dict(kind="count", chords=[]))
        if drum_intro:
            bars.append(dict(kind="drums", chords=[]))
        lead_from = 1 if passes > 1 and rng.random() < 0.3 else 0
        drums_from = 1 if self.has_drums and passes > 1 and rng.random() < 0.25 else 0
        n = self.beats_per_bar
        for p in range(passes):
            start = len(bars)
            for b in range(pass_bars):
                bars.append(dict(kind="body", chords=[], pass_=p, index=b, lead=p >= lead_from,
                                 drums=self.has_drums and p >= drums_from, last=b == pass_bars - 1))
            pos = 0
            for (off, fam), q in kept:
                cls = vocabulary.chord_class(fam, self.tonic + off)
                a, e = pos, pos + q
                pos = e
                # spread the chord over the song bars it covers
                ta, te = a // 4, (e - 1) // 4
                for tb in range(ta, te + 1):
                    qa = a - tb * 4 if tb == ta else 0
                    qe = e - tb * 4 if tb == te else 4
                    ba, be = self._q_to_beats(qa), self._q_to_beats(qe)
                    for sb in range(self.bar_scale):
                        lo, hi = sb * n, (sb + 1) * n
                        s, t2 = max(ba, lo), min(be, hi)
                        if s < t2:
                            bars[start + tb * self.bar_scale + sb]["chords"].append((s - lo, t2 - lo, cls))
            if p == break_after:
                bars.append(dict(kind="break", chords=[]))
        # The song ends on its tonic; jazz likes it with a sixth or seventh, classical minor with a Picardy third.
        ext = rng.choice(["6", "maj7", ""]) if self.template.flavour == "jazz" else ""
        if self.minor and self.template.flavour == "classical" and rng.random() < 0.25:
            end_token = "I"
        else:
            end_token = ("i" if self.minor else "I") + ext
        off, fam = progressions.parse_token(end_token)
        bars.append(dict(kind="final", chords=[(0, n, vocabulary.chord_class(fam, self.tonic + off))]))
        self.bars = bars

        # grid
        lead_in_ticks = int(round(self.lead_in * self.tempo / 60.0 * self.beat_ticks))
        self.first_bar = lead_in_ticks + self.pickup * self.beat_ticks
        for b, bar in enumerate(bars):
            bar["tick"] = self.first_bar + b * self.bar_ticks
        for k in range(self.pickup):
            self.beats.append((lead_in_ticks + k * self.beat_ticks, n - self.pickup + k + 1))
        for bar in bars[:-1]:
            for k in range(n):
                self.beats.append((bar["tick"] + k * self.beat_ticks, k + 1))
        self.beats.append((bars[-1]["tick"], 1))   # the last chord's downbeat ends the pulse
        self.end_tick = bars[-1]["tick"] + self.bar_ticks
        for bar in bars:
            for s, e, cls in bar["chords"]:
                self.chords.append((bar["tick"] + s * self.beat_ticks, bar["tick"] + e * self.beat_ticks, cls))
        self._tempo_curve(bars)

    def _tempo_curve(self, bars):
        rng, o = self.rng, self.overrides
        nb = len(self.beats)
        factors = [1.0] * nb
        self.drift = o.get("drift", rng.random() < 0.3)
        if self.drift:
            a1, a2 = rng.uniform(0.01, 0.04), rng.uniform(0.005, 0.02)
            p1, p2 = rng.uniform(24, 64), rng.uniform(8, 20)
            ph1, ph2 = rng.uniform(0, 6.283), rng.uniform(0, 6.283)
            for k in range(nb):
                factors[k] *= 1.0 + a1 * math.sin(6.283 * k / p1 + ph1) + a2 * math.sin(6.283 * k / p2 + ph2)
        self.ritardando = o.get("ritardando", rng.random() < 0.35)
        if self.ritardando:
            span = min(nb - 1, 2 * self.beats_per_bar)
            slow = rng.uniform(0.75, 0.92)
            for j in range(span):
                k = nb - 1 - span + j
                factors[k] *= 1.0 - (1.0 - slow) * (j + 1) / span
        # A fermata holds the last beat of a pass (the chord and a held note); the pulse then goes on.
        self.fermatas = []
        if o.get("fermata", rng.random() < 0.12):
            ends = [bar["tick"] + self.bar_ticks - self.beat_ticks for bar in bars
                    if bar.get("last") and bar.get("pass_", -1) < self.passes - 1]
            if ends:
                tick = rng.choice(ends)
                k = [b[0] for b in self.beats].index(tick)
                factors[k] /= rng.uniform(1.8, 3.0)
                self.fermatas.append(tick)
        # tempo as MIDI writes it: whole microseconds per quarter note
        quarter = self.beat_ticks / PPQ
        self.tempo_us = [int(round(60e6 / (self.tempo * f) / quarter)) for f in factors]
        self.final_us = int(round(self.tempo_us[-1] * (rng.uniform(1.0, 1.6) if self.ritardando else 1.0)))
        self.base_us = int(round(60e6 / self.tempo / quarter))

    def tempo_map(self):
        """[(tick, microseconds a quarter)], starting at tick 0."""
        changes = [(0, self.base_us)]
        for (tick, _), us in zip(self.beats[:-1], self.tempo_us[:-1]):
            if us != changes[-1][1]:
                changes.append((tick, us))
        if self.final_us != changes[-1][1]:
            changes.append((self.beats[-1][0], self.final_us))
        return changes

    # ---- parts ----
    def chord_at(self, tick):
        for s, e, cls in self.chords:
            if s <= tick < e:
                return cls
        return 0

    def _perform(self):
        rng = self.rng
        st = STYLES[self.style]
        o = self.overrides
        ch = iter([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11])
        self.comp = Part("comp", "other", next(ch), o.get("comp_program", rng.choice(st["comp"])))
        # Distortion turns anything richer than a fifth into a smear of difference tones: rock
        # guitarists keep it for power chords, and so do we.
        if self.comp.program in DISTORTED and any(vocabulary.FAMILIES[f][0] != "5" for (_, f), _ in self.template.parsed):
            self.comp.program = rng.choice([27, 25, 18])
        self.comp_pattern = o.get("comp_pattern", rng.choice(st["patterns"]))
        if self.comp_pattern in ("strum", "chug") and not 24 <= self.comp.program <= 31:
            self.comp_pattern = "block"
        self.parts.append(self.comp)
        self.pad = None
        if rng.random() < st["pad_p"] and not o.get("no_pad"):
            self.pad = Part("pad", "other", next(ch), rng.choice(st["pad"]))
            self.parts.append(self.pad)
        self.bass = Part("bass", "bass", next(ch), rng.choice(st["bass"])) if self.has_bass else None
        if self.bass:
            self.bass_pattern = o.get("bass_pattern", rng.choice(st["bass_patterns"]))
            if self.bass_pattern == "walk" and self.metre not in ("4/4", "3/4"):
                self.bass_pattern = "root5"
            self.parts.append(self.bass)
        self.lead = Part("lead", "vocals", next(ch), o.get("lead_program", rng.choice(st["lead"])))
        if self.has_vocals:
            self.parts.append(self.lead)
        self.drums = None
        if self.has_drums:
            self.drums = Part("drums", "drums", 9, rng.choice(self.kits), drums=True)
            self.groove = o.get("groove", self._pick_groove(st))
            self.parts.append(self.drums)
        for p in self.parts:
            p.volume = rng.randint(85, 115)
            p.reverb = rng.randint(10, 70)
            p.chorus = rng.randint(0, 40) if p.stem == "other" else 0
            p.pan = 64 if p.stem in ("bass", "drums", "vocals") else rng.randint(30, 98)

        self._comp()
        if self.pad:
            self._pad()
        if self.bass:
            self._bass()
        if self.has_vocals:
            self._lead()
        if self.drums:
            self._drums()
        self._finish()

    # helpers on the grid
    def strength(self, tick):
        """Metric weight of a tick: 1 downbeat, 0.75 group start, 0.55 beat, 0.35 between beats."""
        bar_pos = (tick - self.first_bar) % self.bar_ticks
        if bar_pos == 0:
            return 1.0
        if bar_pos % self.beat_ticks:
            return 0.35
        beat = bar_pos // self.beat_ticks
        starts, acc = set(), 0
        for g in self.groups:
            starts.add(acc)
            acc += g
        return 0.75 if beat in starts else 0.55

    def vel(self, base, tick, spread=8):
        return int(base * (0.75 + 0.3 * self.strength(tick)) + self.rng.gauss(0, spread) * 0.5)

    def merged_chords(self):
        """Chord spans joined where the class does not change at a bar line ("I | -")."""
        out = []
        for s, e, cls in self.chords:
            if out and out[-1][2] == cls and out[-1][1] == s:
                out[-1][1] = e
            else:
                out.append([s, e, cls])
        return out

    def group_starts(self):
        starts, acc = [], 0
        for g in self.groups:
            starts.append(acc)
            acc += g
        return starts

    # ---- voicings ----
    def voicing(self, cls, prev, low, high, with_bass):
        tones = vocabulary.tones(cls)
        fam, root = vocabulary.family_root(cls)
        quality = vocabulary.FAMILIES[fam][0]
        if quality == "5":
            base = low + (root - low) % 12
            notes = [base, base + 7, base + 12]
            ext = [t for t in tones if (t - root) % 12 not in (0, 7)]
            notes += [base + (e - root) % 12 for e in ext]
            v = sorted(notes)
        else:
            best = None
            for inv in range(len(tones)):
                order = tones[inv:] + tones[:inv]
                for start in range(low, low + 12):
                    if start % 12 != order[0]:
                        continue
                    v, p = [start], start
                    for t in order[1:]:
                        p = p + 1 + (t - p - 1) % 12
                        v.append(p)
                    if v[-1] > high:
                        continue
                    cost = abs(sum(v) / len(v) - (sum(prev) / len(prev) if prev else (low + high) / 2))
                    cost += 0.1 * abs(v[-1] - (prev[-1] if prev else (low + high) / 2 + 4))
                    if best is None or cost < best[0]:
                        best = (cost, v)
            v = best[1] if best else sorted(low + (t - low) % 12 for t in tones)
        if with_bass:
            b = vocabulary.bass(cls)
            bass_note = 36 + (b - 36) % 12
            v = [bass_note] + [x for x in v if x > bass_note + 2]
        return v

    def guitar_voicing(self, cls, with_bass):
        """Strummed shape: a low chord note, then chord tones stacked at least a third apart up to about G4."""
        tones = vocabulary.tones(cls)
        low_pc = vocabulary.bass(cls) if with_bass or self.rng.random() < 0.5 else tones[0]
        start = 40 + (low_pc - 40) % 12
        v = [start]
        p = start
        while len(v) < 6:
            cands = [p + d for d in range(3, 8) if (p + d) % 12 in tones]
            if not cands or cands[0] > 69:
                break
            p = cands[0]
            v.append(p)
        for t in tones:                 # every chord tone sounds
            if all(x % 12 != t for x in v):
                v.append(52 + (t - 52) % 12)
        return sorted(set(v))

    # ---- comp ----
    def _comp_hits(self):
        n, bt = self.beats_per_bar, self.beat_ticks
        pat = self.comp_pattern
        gs = self.group_starts()
        if pat == "block":
            choice = self._bar_rhythm
            return [(int(x * bt), 1.0) for x in choice]
        if pat == "offbeat":
            hits = [(int((b + 0.5) * bt), 0.8) for b in range(n)] if self.beat_unit == 4 else \
                [(b * bt, 0.8) for b in range(n) if b not in gs]
            if self._downbeat_hit:
                hits = [(0, 1.0)] + hits
            return hits
        if pat == "charleston":
            return [(0, 1.0), (int(1.5 * bt), 0.8)] if n == 4 else [(g * bt, 1.0 if g == 0 else 0.8) for g in gs]
        return []

    def _comp(self):
        rng = self.rng
        part = self.comp
        bt, sub = self.beat_ticks, self.sub
        gs = self.group_starts()
        with_bass = not self.has_bass
        rhythms = {
            "4/4": [[0, 1, 2, 3], [0, 2], [0, 1.5, 2, 3.5], [0, 2.5], [0, 1, 2, 2.5, 3]],
            "3/4": [[0, 1, 2], [0], [0, 1, 2], [0, 1.5]], "6/8": [[0, 3], [0, 1, 2, 3, 4, 5], [0, 2, 3, 5]],
            "2/4": [[0, 1], [0, 0.5, 1, 1.5], [0]], "5/4": [gs, list(range(5))], "7/8": [gs, list(range(7))]}
        self._bar_rhythm = rng.choice(rhythms[self.metre])
        self._downbeat_hit = rng.random() < 0.5 or not self.has_bass   # the bass note must land on the one
        arp_shape = rng.choice(["up", "updown", "broken", "up"])
        arp_step = bt // (sub if self.beat_unit == 4 else max(1, sub))
        if self.comp_pattern == "arp" and self.beat_unit == 4 and self.tempo > 150:
            arp_step = bt
        strum_ms = rng.uniform(7, 18)
        strum_ticks = strum_ms / 1000.0 * self.tempo / 60.0 * bt
        strums = {"4/4": [(0, "D"), (1, "D"), (1.5, "U"), (2.5, "U"), (3, "D"), (3.5, "U")],
                  "3/4": [(0, "D"), (1, "D"), (1.5, "U"), (2, "D"), (2.5, "U")],
                  "6/8": [(0, "D"), (1, "D"), (2, "U"), (3, "D"), (4, "D"), (5, "U")],
                  "2/4": [(0, "D"), (0.5, "U"), (1, "D"), (1.5, "U")],
                  "5/4": [(b, "D") for b in range(5)] + [(1.5, "U"), (3.5, "U")],
                  "7/8": [(b, "D" if b in gs else "U") for b in range(7)]}[self.metre]
        if self.tempo > 160 and self.beat_unit == 4:
            strums = [(p, d) for p, d in strums if p == int(p)]
        prev = None
        for s, e, cls in self.chords:
            bar_tick = self.first_bar + ((s - self.first_bar) // self.bar_ticks) * self.bar_ticks
            pat = self.comp_pattern
            if pat in ("strum", "chug"):
                v = self.guitar_voicing(cls, with_bass)
            else:
                v = self.voicing(cls, prev, 52, 79, with_bass)
            prev = [x for x in v if x >= 48] or v
            if pat in ("block", "offbeat", "charleston"):
                hits = [(bar_tick + off, acc) for off, acc in self._comp_hits()]
                times = sorted({t for t, _ in hits if s <= t < e} | {s})
                accs = dict(hits)
                short = pat in ("offbeat", "charleston")
                for i, t in enumerate(times):
                    end = times[i + 1] if i + 1 < len(times) else e
                    if short:
                        end = min(end, t + bt // 2)
                    vel = self.vel(82 * accs.get(t, 1.0), t)
                    for p in v:
                        part.add(p, t, end - 10, vel + rng.randint(-4, 4))
            elif pat == "arp":
                order = {"up": v, "updown": v + v[-2:0:-1], "broken": [v[0]] + v[2:] + v[1:2]}[arp_shape]
                k = 0
                t = s
                if with_bass:
                    part.add(v[0], s, e - 10, self.vel(85, s))
                    order = [x for x in order if x != v[0]] or order
                while t < e:
                    p = order[k % len(order)]
                    part.add(p, t, min(e, t + 2 * arp_step) - 10, self.vel(74, t))
                    k += 1
                    t += arp_step
            elif pat == "strum":
                for pos, d in strums:
                    for bar0 in range(bar_tick, e, self.bar_ticks):
                        t = bar0 + int(pos * bt)
                        if not s <= t < e:
                            continue
                        nxt = min([bar0 + int(p2 * bt) for p2, _ in strums if bar0 + int(p2 * bt) > t] + [e, t + 2 * bt])
                        strings = v if d == "D" else v[::-1][:max(3, len(v) - 2)]
                        base = self.vel(88 if d == "D" else 66, t)
                        for i, p in enumerate(strings):
                            on = t + int(round(i * strum_ticks))
                            part.add(p, on, min(nxt, e) - 10, base - 2 * i)
            elif pat == "chug":
                root = v[:2]
                step = bt // 2 if self.beat_unit == 4 else bt
                t = s
                while t < e:
                    acc = self.strength(t)
                    for p in (root if acc < 0.5 else v[:3]):
                        part.add(p, t, min(e, t + step) - 20, self.vel(80, t))
                    t += step

    def _pad(self):
        prev = None
        for s, e, cls in self.merged_chords():
            v = self.voicing(cls, prev, 55, 81, False)
            prev = v
            for p in v:
                self.pad.add(p, s, e - 5, self.vel(60, s, 4))

    # ---- bass ----
    def _bass(self):
        rng, part = self.rng, self.bass
        bt, n = self.beat_ticks, self.beats_per_bar
        pat = self.bass_pattern
        gs = self.group_starts()
        prev = 40
        spans = self.chords

        def near(pc, ref, lo=28, hi=50):
            best = None
            for p in range(lo, hi + 1):
                if p % 12 == pc % 12 and (best is None or abs(p - ref) < abs(best - ref)):
                    best = p
            return best

        for i, (s, e, cls) in enumerate(spans):
            fam, root = vocabulary.family_root(cls)
            bpc = vocabulary.bass(cls)
            b = near(bpc, prev)
            prev = b
            inverted = bpc != root
            fifth = near(root + 7, b + 5)
            nxt = spans[i + 1] if i + 1 < len(spans) else None
            if pat == "whole":
                for t in range(s, e, self.bar_ticks):
                    part.add(b, t, min(e, t + self.bar_ticks) - 15, self.vel(90, t))
            elif pat == "root8":
                step = bt // 2 if self.beat_unit == 4 and self.tempo < 170 else bt
                t = s
                while t < e:
                    p = b if inverted or rng.random() < 0.85 else b + 12
                    part.add(p, t, min(e, t + step) - 30, self.vel(88, t))
                    t += step
            elif pat == "root5":
                bar_tick = self.first_bar + ((s - self.first_bar) // self.bar_ticks) * self.bar_ticks
                times = sorted({s} | {bar0 + g * bt for bar0 in range(bar_tick, e, self.bar_ticks)
                                      for g in gs if s <= bar0 + g * bt < e})
                for j, t in enumerate(times):
                    p = b if j == 0 or inverted or t == s else (fifth if j % 2 else b)
                    end = times[j + 1] if j + 1 < len(times) else e
                    part.add(p, t, end - 20, self.vel(90, t))
            elif pat == "sync":
                offs = {4: [0, 1.5, 2, 3.5], 2: [0, 0.75, 1, 1.5], 3: [0, 1.5, 2], 5: [0, 1.5, 3, 4],
                        6: [0, 2, 3, 5], 7: [0, 2, 4, 6]}[n]
                bar_tick = self.first_bar + ((s - self.first_bar) // self.bar_ticks) * self.bar_ticks
                times = sorted({s} | {bar0 + int(x * bt) for bar0 in range(bar_tick, e, self.bar_ticks)
                                      for x in offs if s <= bar0 + int(x * bt) < e})
                for j, t in enumerate(times):
                    p = b if t == s or inverted else rng.choice([b, b, b + 12, fifth])
                    end = times[j + 1] if j + 1 < len(times) else e
                    part.add(p, t, min(end, t + bt) - 20, self.vel(92, t))
            elif pat == "walk":
                tones = vocabulary.tones(cls)
                scale = self.scale_for(cls)
                t = s
                cur = b
                while t < e:
                    if t == s:
                        p = b
                    elif t + bt >= e and nxt:
                        target = near(vocabulary.bass(nxt[2]), cur)
                        p = target + rng.choice([-1, 1, -2 if (target - 2) % 12 in scale else 1])
                    else:
                        cands = [x for x in range(cur - 5, cur + 6) if x % 12 in tones and x != cur and 28 <= x <= 50]
                        cands = cands or [x for x in range(cur - 2, cur + 3) if x % 12 in scale and x != cur]
                        p = rng.choice(cands) if cands else cur
                    cur = p
                    part.add(p, t, min(e, t + bt) - 25, self.vel(90, t, 6))
                    t += bt

    def scale_for(self, cls):
        """The key's scale bent to the chord: a chord tone outside the scale replaces its neighbours."""
        steps = [0, 2, 3, 5, 7, 8, 10] if self.minor else [0, 2, 4, 5, 7, 9, 11]
        scale = {(self.tonic + x) % 12 for x in steps}
        if cls:
            for t in vocabulary.tones(cls):
                if t not in scale:
                    scale -= {(t - 1) % 12, (t + 1) % 12}
                    scale.add(t)
        return scale

    # ---- lead ----
    def _lead_rhythm(self, beats):
        """Onsets and lengths (in beats) of one phrase of `beats` beats, ending on a held note and a breath."""
        rng = self.rng
        slow = (self.beat_unit == 4 and self.tempo < 100) or (self.beat_unit == 8 and self.tempo < 130)
        fast = (self.beat_unit == 4 and self.tempo > 150) or (self.beat_unit == 8 and self.tempo > 190)
        events, t = [], 0.0
        end = beats - rng.choice([1, 1, 2]) - (1 if beats > 6 else 0)
        while t < end:
            r = rng.random()
            if fast:
                cell = [1] if r < 0.5 else [2] if r < 0.75 else [0.5, 0.5] if r < 0.9 else ["r1"]
            elif slow:
                cell = [0.5, 0.5] if r < 0.35 else [1] if r < 0.55 else [0.75, 0.25] if r < 0.65 else \
                    [0.25, 0.25, 0.5] if r < 0.75 else [2] if r < 0.85 else ["r0.5", 0.5] if r < 0.95 else ["r1"]
            else:
                cell = [1] if r < 0.35 else [0.5, 0.5] if r < 0.6 else [2] if r < 0.72 else \
                    [0.75, 0.25] if r < 0.8 else ["r0.5", 0.5] if r < 0.9 else ["r1"]
            for c in cell:
                if isinstance(c, str):
                    t += float(c[1:])
                else:
                    events.append((t, c))
                    t += c
        if events:
            last_t, _ = events[-1]
            events[-1] = (last_t, max(1.0, end + 1 - last_t))
        return [(a, d) for a, d in events if a + 0.01 < beats]

    def _lead(self):
        rng, part = self.rng, self.lead
        bt, n = self.beat_ticks, self.beats_per_bar
        centre = rng.randint(62, 71)
        lo, hi = centre - 9, centre + 9
        phrase_bars = 4 if n <= 2 else 2
        if n * 60.0 / self.tempo < 1.2:
            phrase_bars *= 2
        motifs = [self._lead_rhythm(phrase_bars * n) for _ in range(2)]
        form = [0, 0, 1, 0]
        cur = centre
        body = [b for b in self.bars if b["kind"] == "body"]
        k = 0
        # the pickup: a short run up into the first downbeat
        if self.pickup:
            first = self.chords[0][2] if self.chords else 0
            target = self._nearest(vocabulary.tones(first) if first else [self.tonic], cur, lo, hi)
            scale = sorted(self.scale_for(first))
            notes = []
            p = target
            for j in range(self.pickup):
                p = self._step(p, -1, scale)
                notes.append(p)
            for j, p in enumerate(reversed(notes)):
                t = self.first_bar - (self.pickup - j) * bt
                part.add(p, t, t + bt - 30, self.vel(80, t))
        i = 0
        while i < len(body):
            group = body[i:i + phrase_bars]
            i += phrase_bars
            if not group[0].get("lead"):
                continue
            rhythm = motifs[form[k % len(form)]]
            k += 1
            base = group[0]["tick"]
            limit = group[-1]["tick"] + self.bar_ticks
            for a, d in rhythm:
                t = base + int(round(a * bt))
                if t >= limit:
                    continue
                end = min(limit, base + int(round((a + d) * bt)))
                cls = self.chord_at(t)
                if not cls:
                    continue
                tones = vocabulary.tones(cls)
                strong = (t - self.first_bar) % bt == 0 and self.strength(t) >= 0.75 or d >= 1
                if strong:
                    p = self._nearest(tones, cur + rng.choice([-4, -2, 0, 0, 2, 4, 7, -7]), lo, hi)
                else:
                    p = self._step(cur, rng.choice([-1, 1, 1, -1, 2, -2]), sorted(self.scale_for(cls)))
                    p = min(hi, max(lo, p))
                cur = p
                part.add(p, t, end - int(0.06 * bt), self.vel(90, t, 10))
        # the last note: a chord tone on the final downbeat, held
        fb = self.bars[-1]
        cls = fb["chords"][0][2]
        p = self._nearest([vocabulary.tones(cls)[0], vocabulary.tones(cls)[1]], cur, lo, hi)
        part.add(p, fb["tick"], self.end_tick - 10, self.vel(85, fb["tick"]))

    @staticmethod
    def _nearest(pcs, ref, lo, hi):
        cands = [p for p in range(lo, hi + 1) if p % 12 in pcs]
        return min(cands, key=lambda p: (abs(p - ref), p)) if cands else ref

    @staticmethod
    def _step(p, steps, scale):
        scale = sorted(set(scale))
        q = p
        for _ in range(abs(steps)):
            q += 1 if steps > 0 else -1
            while q % 12 not in scale:
                q += 1 if steps > 0 else -1
        return q

    # ---- drums ----
    GROOVES = {
        "4/4": {"rock": (2, {"K": "x...x...", "S": "..x...x.", "H": "xxxxxxxx"}),
                "rock2": (2, {"K": "x..xx...", "S": "..x...x.", "H": "xxxxxxxx"}),
                "half": (2, {"K": "x..x....", "S": "....x...", "H": "xxxxxxxx"}),
                "push": (2, {"K": "x.....xx", "S": "..x...x.", "H": "xxxxxxxx"}),
                "pop16": (4, {"K": "x.....x.x.......", "S": "....x.......x...", "H": "x.x.x.x.x.x.x.x."}),
                "funk16": (4, {"K": "x.....x...x.....", "S": "....x.......x...", "H": "xxxxxxxxxxxxxxxx"}),
                "four": (2, {"K": "x.x.x.x.", "C": "..x...x.", "O": ".x.x.x.x", "H": "x.x.x.x."}),
                "ballad": (2, {"K": "x....x..", "s": "..x...x.", "H": "x.x.x.x."}),
                "jazz": (2, {"R": "x.xxx.xx", "P": "..x...x.", "K": "x.......", "s": "......x."}),
                "onedrop": (2, {"K": "....x...", "s": "....x...", "H": "xxxxxxxx"})},
        "3/4": {"rock": (2, {"K": "x.....", "S": "..x.x.", "H": "xxxxxx"}),
                "half": (2, {"K": "x...x.", "S": "..x...", "H": "x.x.x."}),
                "ballad": (2, {"K": "x.....", "s": "....x.", "H": "x.x.x."}),
                "jazz": (2, {"R": "x.xxx.", "P": "..x.x.", "K": "x....."})},
        "6/8": {"rock": (1, {"K": "x.....", "S": "...x..", "H": "xxxxxx"}),
                "rock2": (1, {"K": "x.x...", "S": "...x..", "H": "xxxxxx"}),
                "ballad": (2, {"K": "x...........", "s": "......x.....", "H": "x.x.x.x.x.x."})},
        "2/4": {"rock": (2, {"K": "x...", "S": "..x.", "H": "xxxx"}),
                "polka": (2, {"K": "x.x.", "S": ".x.x", "H": "...."})},
        "5/4": {"rock": (2, {"K": "x.....x...", "S": "....x...x.", "H": "xxxxxxxxxx"}),
                "ballad": (2, {"K": "x.........", "s": "....x...x.", "H": "x.x.x.x.x."})},
        "5/4b": {"rock": (2, {"K": "x...x.....", "S": "..x.....x.", "H": "xxxxxxxxxx"})},
        "7/8": {"rock": (1, {"K": "x...x..", "S": "..x..x.", "H": "xxxxxxx"})},
        "7/8b": {"rock": (1, {"K": "x....x.", "S": "...x..x", "H": "xxxxxxx"})},
    }
    KEYS = {"K": GM_KICK, "S": GM_SNARE, "s": GM_SIDE, "C": GM_CLAP, "H": GM_HAT, "O": GM_OPEN, "P": GM_PEDAL,
            "R": GM_RIDE}

    def _groove_table(self):
        key = self.metre
        if self.metre == "5/4" and self.groups == [2, 3]:
            key = "5/4b"
        if self.metre == "7/8" and self.groups == [3, 2, 2]:
            key = "7/8b"
        return self.GROOVES[key]

    def _pick_groove(self, st):
        table = self._groove_table()
        names = [g for g in st["grooves"] if g in table] or list(table)
        if self.metre == "4/4" and self.rng.random() < 0.04:
            return "onedrop"
        return self.rng.choice(names)

    def _drums(self):
        rng, part = self.rng, self.drums
        bt = self.beat_ticks
        table = self._groove_table()
        sub, lanes = table.get(self.groove) or table[next(iter(table))]
        step = bt // sub
        crash_every = rng.choice([4, 8])
        fill_p = rng.uniform(0.3, 0.9)
        drop_p = rng.uniform(0.0, 0.08)

        def hit(key, t, v):
            part.add(key, t, t + min(step, bt // 2), v)

        if self.count_in:
            key = rng.choice([GM_STICKS, GM_PEDAL, GM_HAT])
            for k in range(self.beats_per_bar):
                t = self.bars[0]["tick"] + k * bt
                hit(key, t, self.vel(95, t, 6))
        prev_fill = True
        body_index = 0
        for bi, bar in enumerate(self.bars):
            kind = bar["kind"]
            t0 = bar["tick"]
            if kind == "count":
                continue
            if kind == "final":
                hit(GM_CRASH, t0, 110)
                hit(GM_KICK, t0, 112)
                continue
            if kind == "body" and not bar["drums"]:
                continue
            nxt = self.bars[bi + 1] if bi + 1 < len(self.bars) else None
            fill = kind == "break" or (nxt is not None and (bar.get("last") or nxt["kind"] == "final") and
                                        rng.random() < fill_p)
            fill_from = self.bar_ticks - (2 * bt if rng.random() < 0.4 else bt)
            if self.beat_unit == 8:
                fill_from = self.bar_ticks - bt * self.groups[-1]
            if kind == "break":
                fill_from = self.bar_ticks // 2
            phrase_start = kind == "body" and (bar["index"] % crash_every == 0 or prev_fill)
            for lane, pattern in lanes.items():
                key = self.KEYS[lane]
                for j, c in enumerate(pattern):
                    if c != "x":
                        continue
                    t = t0 + j * step
                    if fill and t - t0 >= fill_from:
                        continue
                    if lane == "K" and j == 0 and body_index > 0 and rng.random() < drop_p:
                        continue
                    base = {"K": 105, "S": 100, "s": 80, "C": 95, "H": 80, "O": 70, "P": 60, "R": 82}[lane]
                    if lane in ("H", "R") and (j * step) % bt:
                        base -= 18
                    if lane == "H" and phrase_start and j == 0:
                        continue
                    hit(key if not (lane == "H" and rng.random() < 0.03) else GM_OPEN, t, self.vel(base, t, 8))
            if phrase_start:
                hit(GM_CRASH, t0, self.vel(105, t0, 6))
            if fill:
                fstep = bt // (2 if self.tempo > 130 or self.beat_unit == 8 else 4)
                toms = list(GM_TOMS)
                t = t0 + fill_from
                k = 0
                while t < t0 + self.bar_ticks:
                    key = GM_SNARE if k % 3 == 0 or rng.random() < 0.3 else toms[min(len(toms) - 1, k // 2)]
                    hit(key, t, self.vel(92 + 2 * k, t, 6))
                    t += fstep
                    k += 1
            prev_fill = fill
            body_index += 1

    # ---- timing ----
    def _finish(self):
        """Fermatas, swing, then humanised onsets and velocities; no voice overlaps itself on one pitch."""
        rng = self.rng
        for f in self.fermatas:
            for part in self.parts:
                kept = []
                for note in part.notes:
                    if note.start == f:
                        note.end = max(note.end, f + self.beat_ticks - 10)
                    if not f < note.start < f + self.beat_ticks:
                        kept.append(note)
                part.notes = kept
        sd_ticks = self.humanise_ms / 1000.0 * self.tempo / 60.0 * self.beat_ticks
        scale = {"drums": 0.7, "bass": 0.8, "other": 1.0, "vocals": 1.3}
        unit = self.swing_unit
        split = 0.5 + self.swing / 2.0

        def swing(t):
            if not self.swing:
                return t
            base = t - (t - self.first_bar) % unit
            u = (t - base) / unit
            u = u * 2 * split if u < 0.5 else split + (u - 0.5) * 2 * (1 - split)
            return base + int(round(u * unit))

        for part in self.parts:
            sd = sd_ticks * scale[part.stem]
            for note in part.notes:
                dur = note.end - note.start
                start = swing(note.start)
                if sd > 0:
                    start += int(round(max(-2.5, min(2.5, rng.gauss(0, 1))) * sd))
                    note.vel = max(1, min(127, note.vel + int(round(rng.gauss(0, 4)))))
                note.start = max(0, start)
                note.end = min(note.start + dur, self.end_tick)
            part.notes.sort(key=lambda x: (x.start, x.pitch))
            last = {}
            for note in part.notes:
                p = last.get(note.pitch)
                if p is not None and p.end > note.start - 2:
                    p.end = note.start - 2
                last[note.pitch] = note
            if part is self.lead:
                for a, b in zip(part.notes, part.notes[1:]):
                    a.end = min(a.end, b.start - 5)
            part.notes = [x for x in part.notes if x.end > x.start]
