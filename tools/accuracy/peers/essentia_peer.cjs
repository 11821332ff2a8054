// The essentia.js peer of the accuracy harness: its classic beat tracker (the rhythm
// extractor with the multi-feature tracker), its key extractor and its chord detection
// from HPCP frames over the beats, on one 44.1 kHz WAV.
//
//   node essentia_peer.cjs song.wav answer.json
//
// answer.json: {"bpm": n, "beats": [s, ...], "key": "A minor",
//               "chords": [{"t": s, "label": "C#m"}, ...]}, each chord holding from
// its beat to the next, "N" from the last beat on. Errors go to standard error with
// exit status 1.
"use strict";

const fs = require("fs");
const path = require("path");
const { EssentiaWASM, Essentia } = require("essentia.js");
const wav = require("node-wav");

const RATE = 44100;
// The library's tonal defaults: 4096-sample frames every 2048 samples.
const FRAME = 4096;
const HOP = 2048;

function main([input, output]) {
  if (!input || !output) throw new Error("usage: node essentia_peer.cjs song.wav answer.json");
  const decoded = wav.decode(fs.readFileSync(input));
  if (decoded.sampleRate !== RATE) throw new Error(`${input}: ${decoded.sampleRate} Hz, wants ${RATE} Hz`);
  const channels = decoded.channelData;
  const mono = new Float32Array(channels[0].length);
  for (const channel of channels) for (let i = 0; i < mono.length; i++) mono[i] += channel[i] / channels.length;

  const essentia = new Essentia(EssentiaWASM);
  const signal = essentia.arrayToVector(mono);
  const rhythm = essentia.RhythmExtractor2013(signal, 208, "multifeature", 40);
  const key = essentia.KeyExtractor(signal);

  const frames = essentia.FrameGenerator(mono, FRAME, HOP);
  const hpcp = new EssentiaWASM.VectorVectorFloat();
  for (let i = 0; i < frames.size(); i++) {
    const windowed = essentia.Windowing(frames.get(i), true, FRAME, "blackmanharris62");
    const spectrum = essentia.Spectrum(windowed.frame, FRAME);
    const peaks = essentia.SpectralPeaks(spectrum.spectrum, 0.00001, 5000, 100, 40, "magnitude", RATE);
    hpcp.push_back(essentia.HPCP(peaks.frequencies, peaks.magnitudes).hpcp);
  }
  const ticks = essentia.vectorToArray(rhythm.ticks);
  const chords = [];
  if (ticks.length >= 2) {
    const detected = essentia.ChordsDetectionBeats(hpcp, rhythm.ticks, "interbeat_median", HOP, RATE);
    for (let i = 0; i < detected.chords.size() && i < ticks.length; i++)
      chords.push({ t: ticks[i], label: detected.chords.get(i) });
    // Nothing is detected after the last beat.
    chords.push({ t: ticks[ticks.length - 1], label: "N" });
  }

  const answer = {
    bpm: rhythm.bpm,
    beats: Array.from(ticks),
    key: `${key.key} ${key.scale}`,
    chords,
  };
  const temporary = path.join(path.dirname(output), `.${path.basename(output)}.${process.pid}`);
  fs.writeFileSync(temporary, JSON.stringify(answer));
  fs.renameSync(temporary, output);
}

try {
  main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`essentia_peer: ${error && error.message ? error.message : error}\n`);
  process.exit(1);
}
