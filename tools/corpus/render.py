"""Audio of a song: each part through the synthesizer, its stem through the effects, the mix as their sum.

Every part is rendered alone and moved earlier by the time its sound font takes to speak for
that instrument (the player's block latency plus the attack of the sample), so a note's audible
attack lands on the time its label gives. The effects run on every stem alike; whatever only
the mix gets (noise) is reported as such.
"""
import os
import struct
import subprocess

import numpy as np

import midi_io

RATE = 44100
FONT_DIR = {"FluidR3_GM.sf2": "/usr/share/sounds/sf2", "TimGM6mb.sf2": "/usr/share/sounds/sf2",
            "OPL-3_FM_128M.sf2": "/usr/share/sounds/sf2", "MuseScore_General_Full.sf3": "/usr/share/sounds/sf3",
            "sf_GMbank.sf2": "/usr/share/sounds/sf2"}
LATENCY_CAP_MS = 25.0        # a slower attack is the instrument's character, not render latency


def font_path(name):
    return os.path.join(FONT_DIR[name], name)


def drum_kits(font):
    """Program numbers of the font's drum kits (bank 128), read from its preset headers."""
    kits = set()
    with open(font_path(font), "rb") as f:
        riff, _, form = struct.unpack("<4sI4s", f.read(12))
        while True:
            head = f.read(8)
            if len(head) < 8:
                break
            cid, size = struct.unpack("<4sI", head)
            if cid == b"LIST" and f.read(4) == b"pdta":
                end = f.tell() + size - 4
                while f.tell() < end:
                    sid, ssize = struct.unpack("<4sI", f.read(8))
                    body = f.read(ssize)
                    if sid == b"phdr":
                        for i in range(0, ssize - 38, 38):   # the last record is the terminal one
                            _, program, bank = struct.unpack("<20sHH", body[i:i + 24])
                            if bank == 128:
                                kits.add(program)
                        return kits
            elif cid == b"LIST":
                f.seek(size - 4, 1)
            else:
                f.seek(size + (size & 1), 1)
    return kits


def fluidsynth(font, midi_path, raw_path, fx=None):
    """Renders a MIDI file to 44.1 kHz stereo float samples (n x 2)."""
    fx = fx or {}
    args = ["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RATE), "-O", "float", "-T", "raw", "-F", raw_path,
            "-R", "1" if fx else "0", "-C", "1" if fx else "0",
            "-o", "synth.dynamic-sample-loading=1", "-o", "synth.cpu-cores=1", "-o", "synth.polyphony=256"]
    for k, v in fx.items():
        args += ["-o", "%s=%s" % (k, v)]
    subprocess.run(args + [font_path(font), midi_path], check=True, capture_output=True)
    x = np.fromfile(raw_path, dtype=np.float32).reshape(-1, 2)
    os.unlink(raw_path)
    return x


def attack_onset(a, at, peak_window=0.3):
    """First sample from `at` on that reaches a tenth of the note's peak (within peak_window seconds)
    and stands well above what still sounded just before `at`."""
    seg = a[at:at + int(peak_window * RATE)]
    if len(seg) == 0 or seg.max() <= 0:
        return None
    before = a[max(0, at - RATE // 100):at]
    floor = 4.0 * before.max() if len(before) else 0.0
    hits = np.nonzero(seg >= max(0.1 * seg.max(), floor))[0]
    return at + int(hits[0]) if len(hits) else None


def measure_latency(font, programs, kits, workdir, bass_programs=()):
    """Milliseconds from a note's MIDI time to its audible attack, per melodic program ("p33") and kit ("k0").

    Each instrument plays alone, three notes in its register (bass_programs low) at odd times so
    the player's block grid is sampled; the median counts.
    """
    import mido

    items = [("p%d" % p, p, False) for p in sorted(programs)] + [("k%d" % k, k, True) for k in sorted(kits)]
    out = {}
    events, times, t = [], {}, 0.5
    mid = mido.MidiFile(type=0, ticks_per_beat=midi_io.RENDER_PPQ)
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("set_tempo", tempo=midi_io.RENDER_TEMPO))
    for name, prog, drums in items:
        ch = 9 if drums else 0
        events.append((int(t * 1e4) - 500, 0, mido.Message("program_change", channel=ch, program=prog)))
        if drums:
            notes = [(36, 0.0), (38, 1.2), (42, 2.4)]
        elif prog in bass_programs:
            notes = [(31, 0.0), (38, 1.2), (45, 2.4)]
        else:
            notes = [(52, 0.0), (62, 1.2), (72, 2.4)]
        for pitch, dt in notes:
            on = t + dt + 0.00137 * len(times.get(name, []))
            events.append((int(round(on * 1e4)), 2, mido.Message("note_on", channel=ch, note=pitch, velocity=100)))
            events.append((int(round((on + 0.3) * 1e4)), 1, mido.Message("note_off", channel=ch, note=pitch)))
            times.setdefault(name, []).append(int(round(on * 1e4)) / 1e4)
        t += 3.8
    last = 0
    for tick, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
        track.append(msg.copy(time=tick - last))
        last = tick
    track.append(mido.MetaMessage("end_of_track", time=10000))
    mid.tracks.append(track)
    path = os.path.join(workdir, "latency-%s.mid" % font)
    mid.save(path)
    x = fluidsynth(font, path, path + ".raw")
    os.unlink(path)
    a = np.abs(x).max(axis=1)
    for name, ts in times.items():
        found = []
        for s in ts:
            at = int(round(s * RATE))
            k = attack_onset(a, at)
            if k is not None:
                found.append((k - s * RATE) / RATE * 1000.0)
        out[name] = round(min(LATENCY_CAP_MS, float(np.median(found))) if found else 0.0, 2)
    return out


def sox(x, effects):
    """Runs float stereo samples through a sox effects chain (no length change)."""
    if not effects:
        return x
    fmt = ["-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(RATE), "-c", "2"]
    r = subprocess.run(["sox", "-R"] + fmt + ["-"] + fmt + ["-"] + effects, input=np.ascontiguousarray(x).tobytes(),
                       capture_output=True, check=True)
    y = np.frombuffer(r.stdout, dtype=np.float32).reshape(-1, 2)
    return y[:len(x)] if len(y) >= len(x) else np.vstack([y, np.zeros((len(x) - len(y), 2), np.float32)])


def write_flac(path, x):
    """16-bit stereo FLAC of float samples in [-1, 1], rounded to the nearest step."""
    q = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")
    tmp = path + ".part"
    subprocess.run(["sox", "-R", "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", str(RATE), "-c", "2", "-",
                    "-t", "flac", tmp], input=q.tobytes(), check=True, capture_output=True)
    os.replace(tmp, path)


def read_audio(path):
    """Any file sox reads -> float32 (n x channels) at its own rate."""
    info = subprocess.run(["sox", "--i", "-c", path], capture_output=True, check=True, text=True)
    ch = int(info.stdout.strip())
    r = subprocess.run(["sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-"], capture_output=True,
                       check=True)
    return np.frombuffer(r.stdout, dtype=np.float32).reshape(-1, ch)


def pink_noise(n, rng):
    """Stereo noise with a 1/f power spectrum, unit RMS."""
    out = np.zeros((n, 2), np.float32)
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    shape = 1.0 / np.sqrt(np.maximum(f, 20.0))
    for c in range(2):
        spectrum = (rng.standard_normal(len(f)) + 1j * rng.standard_normal(len(f))) * shape
        y = np.fft.irfft(spectrum, n)
        out[:, c] = y / (np.sqrt(np.mean(y * y)) + 1e-12)
    return out
