#!/usr/bin/python3
"""Trains the stem separator and writes its model folder (models/demucs).

The network is a spectrogram-mask model: the song is cut into 7 s segments, each
segment's STFT magnitude (n_fft 4096, hop 1024, periodic Hann, zero-padded
centred frames, both channels) is summed into 512 frequency bands and goes, as a
two-channel (band, frame) image, through a small 2-D U-Net that convolves over
frequency and time; the network answers one soft mask per source, channel and
frequency band (a softmax over the sources, so the stems add up to the mix). The
masks scale the mixture's complex STFT (its phase is reused) and the inverse
STFT gives each source. The STFT and its inverse run outside the graph (the separator's C++),
so the graph holds only operators the network runner reads.

Graph contract (written to htdemucs.yaml beside it):
  input  "magnitude"  float32 (1, channels, bands, frames), frames a multiple of 16
  output "masks"      float32 (1, sources, channels * bands, frames), channel-major
The Nyquist bin is left out of the input and takes the mask of the last band.
Bands: bins [0, 256) one each, [256, 1024) four each, [1024, 2048) sixteen each.

Training: random 3 to 6 s excerpts of the training split, with the stems of one
excerpt drawn from different songs half of the time (remixing), random gains per
stem and random channel swaps; the loss is the L1 distance between the masked
mixture band magnitudes and each source's band magnitudes. Songs are normalised
as the separator normalises them (mean and standard deviation of the channel
average). The validation split picks the best checkpoint; the test split is
measured once, at export, and only recorded.

Run (Debian's interpreter, python3-torch, CPU):
  nice /usr/bin/python3 tools/training/train_separator.py --corpus ~/.cache/tabulette/corpus-small --seed 57
Writes <out>/htdemucs.yaml, <out>/separator.onnx and <out>/provenance.json.

Recorded runs. Runs 1 to 3 trained the earlier network, a U-Net over frames only (both
channels' 512 bands as 1024 channels of a one-row image through 128 hidden channels; script
commit 9131085 holds it; --arch frames trains it again). The third run's graph was the one in
models/demucs until run 10's replaced it; then run 10's graph with its masks softened
(temperature 2, below); then run 10's bass with run 14's other sources, both softened, in one
graph (below); then the same with run 14's vocals softer still; then run 18 (run 14 trained on
with an SDR loss) in run 14's place; then run 19 (run 18 trained on) in run 18's; then run 21
(run 20 trained on with noise-burst drums) in run 19's; then run 22 (run 21 trained on) in run
21's; then run 22 alone, its own bass in place of run 10's (entry 24); today the same with a Wiener
step after its masks (entry 28). Runs 5 to 9, 11 to 13, 15 to 17, 20, 23 and 25 to 27 were not
shipped. The first two on an x86_64 AMD EPYC with 8 cores shared with two other trainers and builds
(load average 40 to 65), the third on the same machine at a load of 7 to 17, all under nice:
 1. seed 57, --steps 800 --batch 8 --valid-every 400 --valid-songs 4 --valid-seconds 20
    --test-seconds 20 on corpus-small (corpus seed 54: 60 training, 12 validation, 24 test
    songs), 2 torch threads; 1715 s (29 min) including the band cache. Its best checkpoint
    (step 800, the network committed at that time) was kept as small-800.pt.
 2. seed 57, --corpus ~/.cache/tabulette/corpus (seed 54: the first 256 of 900 training
    songs, the first 8 of 120 validation songs) --init small-800.pt --steps 240 --batch 12
    --lr 1e-3 --eq 0.3 --threads 3 --valid-every 120 --valid-seconds 20 --test-songs 24
    --test-seconds 20 --max-seconds 4350; 3980 s (66 min) of training and validation at 10
    to 32 s a step, the band cache of the 256 songs made beforehand (about 18 min, 4
    processes). Exported: step 120, the best on the validation songs (kept as run2-best.pt).
 3. seed 57, --corpus ~/.cache/tabulette/corpus (the first 526 of 900 training songs, the
    first 8 validation songs) --train-songs 526 --init run2-best.pt --steps 1200 --batch 12
    --lr 1e-3 --eq 0.3 --threads 2 --valid-every 300 --valid-songs 8 --valid-seconds 20
    --test-songs 24 --test-seconds 20 --max-seconds 3000; 3165 s (53 min) including the band
    cache of the 270 songs not cached before (215 s), at 1.2 to 2 s a step; stopped by
    --max-seconds at step 1087. Exported: step 900, the best on the validation songs.
 5. The 2-D U-Net (--width 16: 16 to 128 feature channels, 4 halvings, 1.62M parameters,
    6.5 MB graph) on the same 526 training songs and 8 validation songs, 3 torch threads,
    nice, on the same machine at a load of 7 to 24 (two other trainers and two test runs).
    A trial of 79 steps beforehand (4 validation songs) showed the loss falling and 4.6 s a
    step. Two stages, 2.6 to 15 s a step as the load rose and fell:
    a. seed 57 --steps 1050 --batch 8 --lr 2e-3 --eq 0.3 --valid-every 150 --max-seconds 4100,
       stopped by hand at step 300 (35 min) when the load made 1050 steps out of reach, so
       that a shorter schedule could anneal; last.pt of step 300 kept as stage1-300.pt.
    b. seed 58 --init stage1-300.pt --steps 200 --batch 8 --lr 1e-3 --eq 0.3 --valid-every 50
       --valid-songs 8 --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 2100;
       1472 s (25 min). Best on the validation songs: step 150 (kept as run5-best.pt).
    Validation medians (8 songs, first 20 s) at step 150: drums 5.03, bass 3.13, other 5.79,
    vocals 0.72 dB (mean 3.67); the shipped graph measured the same way (--judge-graph):
    drums 4.95, bass 4.28, other 6.14, vocals 0.33 (mean 3.93); on the first 40 validation
    songs, both graphs through --judge-graph: drums 4.15 / 4.64, bass 3.56 / 4.28, other
    4.47 / 4.92, vocals 1.16 / 0.90 (mean 3.33 / 3.69, run 5 / shipped). Not shipped. Its
    export (to a scratch folder) measured the test split as the script always does: drums
    5.73, bass 5.27, other 1.23, vocals 1.13 dB (24 songs, first 20 s).
 6. The same network from run5-best.pt: seed 59 --init run5-best.pt --steps 1200 --lr 1e-3
    --threads 4 --valid-every 200 --valid-songs 8 --max-seconds 4000, nice; 1.6 to 2.3 s a
    step while the machine was quiet, up to 19 s when it was not. Validation
    means (8 songs, first 20 s): 3.67 at step 0, 2.27 at step 200, 3.88 at step 400; stopped
    with the session at about step 425 (checkpoint.pt and last.pt both of step 400, kept in
    run6/). The rest of its command was not recorded.
 7. From run 6's step 400, checkpoints in run7/, 4 torch threads, nice 5, on the same machine
    with a second trainer (two rhythm runs) and another helper's builds and test runs beside it.
    A first try with --steps 2000 was stopped after 75 steps (up to 6 s a step) for a
    schedule that could anneal in the time left. Then two stages:
    a. seed 60 --init run6/checkpoint.pt --steps 1300 --batch 8 --lr 1e-3 --eq 0.3
       --valid-every 250 --valid-songs 16 --valid-seconds 20 --max-seconds 4400; 2.6 to 12 s a
       step at a load of 9 to 15, stopped by hand at about step 420 (41 min) when 1300 steps were
       out of reach; validation means (16 songs) 3.92 at step 0, 2.51 at step 250; last.pt of
       step 400 kept as stage-a-400.pt.
    b. seed 61 --init stage-a-400.pt --steps 160 --batch 8 --lr 5e-4 --eq 0.3 --valid-every 80
       --valid-songs 16 --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 2150
       --out (a scratch folder); 860 s (14 min), 2.3 to 7 s a step. Validation means (16 songs):
       3.76 at step 0, 0.93 at step 80, 4.16 at step 160 (drums 4.79, bass 3.86, other 5.39,
       vocals 2.59), exported.
    On the first 40 validation songs (first 20 s), both graphs through --judge-graph: drums
    4.73 / 4.64, bass 3.67 / 4.28, other 5.18 / 4.92, vocals 2.05 / 0.90 (mean 3.91 / 3.69,
    run 7 / shipped). Song by song the bass is worse on 22 of 31 songs (median difference
    -0.42 dB), so it was not shipped despite the mean. Its export measured the test split as
    the script always does: drums 6.00, bass 5.90, other 2.21, vocals 1.94 dB (24 songs,
    first 20 s; recorded only). The stems benchmark with its graph: 11.9 and 12.4 s for the
    4-minute song (0.05 x real time), peak growth 6.5 decoded songs, over the aim of 6
    (shipped: 9.3 and 9.8 s, 5.8 songs; load 2.5).
 8. seed 62 --init run7/checkpoint.pt --steps 1100 --batch 8 --lr 5e-4 --eq 0.3 --threads 6
    --valid-every 275 --valid-songs 16 --valid-seconds 20 --test-songs 24 --test-seconds 20
    --max-seconds 3000, checkpoints in run8/, nice 5, on the same machine alone (load 4 to 5):
    1958 s (33 min), about 1.7 s a step. Validation means (16 songs): 4.16 at step 0, 3.30 at
    275, 4.35 at 550 (exported), 3.12 at 825, 3.58 at 1100. On the first 40 validation songs
    (first 20 s) through --judge-graph: drums 4.74, bass 3.55, other 5.35, vocals 2.31 (mean
    3.99), against the shipped 4.64, 4.28, 4.92, 0.90 (3.69): the bass is worse again, so it
    was not shipped. Its export measured the test split (recorded only): drums 5.81, bass 5.70,
    other 1.74, vocals 2.44 dB (24 songs, first 20 s).
 9. The loss weighing the bass three times and the averaged weights (decay 0.995) validated:
    seed 63 --init run8/checkpoint.pt --steps 1200 --batch 8 --lr 5e-4 --eq 0.3
    --source-weights bass=3 --ema 0.995 --threads 4 --valid-every 200 --valid-songs 16
    --valid-seconds 20 --max-seconds 3900, checkpoints in run9/, nice 5, beside test runs and a
    helper's builds (load 5 to 10, 2.1 to 4.5 s a step). Validation means (16 songs) of the
    averaged weights: 4.35 at step 0 (bass 3.93), 3.90 at 200 (bass 3.28), 3.66 at 400 (bass
    3.29). Stopped by hand at about step 420 (22 min): the bass fell with the rest from the
    start, so its weight did not hold it. Nothing exported.
10. The frame network again (--arch frames), from run 3's best (run3-best.pt), with the bass
    weighed twice and the averaged weights: seed 64 --steps 1500 --batch 12 --lr 5e-4 --eq 0.3
    --source-weights bass=2 --ema 0.995 --threads 4 --valid-every 250 --valid-songs 16
    --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 2700, checkpoints in
    run10/, nice 5, beside two helpers' builds and test runs (load 4 to 14): 1749 s (29 min),
    about 1 s a step. Validation means (16 songs): 4.22 at step 0 (bass 5.42), 4.17, 4.22, 4.35,
    4.36 at step 1000, 4.40 at 1250 (bass 5.83; the best, exported), 4.36 at 1500. On the first 40
    validation songs (first 20 s) through --judge-graph: drums 5.01, bass 4.73, other 5.38,
    vocals 1.08 (mean 4.05), against run 3's 4.64, 4.28, 4.92, 0.90 (3.69): better on every
    source, so it is the graph in models/demucs. Its export measured the test split (recorded
    only): drums 5.56, bass 5.93, other 1.71, vocals 1.94 dB (24 songs, first 20 s).
11. The frame network twice as wide (--hidden 256, 4.40M parameters), from scratch on all 900
    training songs (band cache 237 s, 6 processes): seed 80 --arch frames --hidden 256 --steps 2400
    --batch 12 --lr 1.5e-3 --eq 0.3 --ema 0.995 --threads 3 --valid-every 400 --valid-songs 16
    --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 4300, nice, beside run 12
    (load 6 to 9): 3291 s (55 min), 1.1 to 1.5 s a step. Validation means (16 songs): 3.49 at step
    400, 3.68, 4.18, 4.34, 4.45 at 2000 (the best), 4.41 at 2400; run 10's graph, then shipped, gives 4.40 on
    the same songs (drums 5.28, bass 5.83, other 5.92, vocals 0.58). On the first 40 validation songs:
    drums 4.97, bass 4.51, other 5.46, vocals 1.41 (mean 4.09). Not shipped. Its export measured the
    test split (recorded only): drums 5.71, bass 6.12, other 2.05, vocals 1.70 dB.
12. Run 11's network with --local (each mask logit also hears its own band over three frames),
    seed 81, --steps 2100 --valid-every 350, the rest as run 11, beside it: 2203 s (37 min).
    Validation means (16 songs): 3.28 at step 350, 3.71, 4.12, 4.36, 4.48 at 1750 (the best; drums
    5.55, bass 5.65, other 6.34, vocals 0.37), 4.46 at 2100. On the first 40 validation songs:
    drums 5.24, bass 4.69, other 5.16, vocals 1.37 (mean 4.12), against run 10's 5.01, 4.73, 5.38,
    1.08 (4.05): no better on the bass and the other stem. Not shipped. Its export measured the
    test split (recorded only): drums 5.93, bass 6.19, other 2.09, vocals 1.57 dB.
13. Run 12's best (step 1750, its averaged weights) trained on with --balance (each source's loss
    divided by its level in the batch): seed 82 --init run12/checkpoint.pt --arch frames --hidden 256
    --local --balance --steps 2800 --batch 12 --lr 7e-4 --eq 0.3 --ema 0.995 --threads 3
    --valid-every 700 --valid-songs 16 --valid-seconds 20 --test-songs 24 --test-seconds 20
    --max-seconds 3400, nice, beside run 14 and the judging of runs 11 and 12 (load 6 to 11): 3443 s
    (57 min), 1.2 to 2 s a step, stopped by --max-seconds at step 1896. Validation means (16 songs):
    4.48 at step 0, 4.58, 4.70 at 1400 (the best; vocals 1.17), 4.68 at 1896. On the first 40
    validation songs: drums 5.69, bass 4.84, other 5.32, vocals 1.55 (mean 4.35). Not shipped: run
    14 is better on all but the vocals. Its export measured the test split (recorded only): drums
    6.37, bass 5.80, other 2.78, vocals 2.79 dB.
14. The same without --balance, seed 83, the rest as run 13, beside it: 3438 s (57 min), 1.1 to
    1.8 s a step, stopped by --max-seconds at step 2392 of 2800. Validation means (16 songs): 4.48
    at step 0, 4.53, 4.76, 4.87, 4.94 at 2392 (drums 5.86, bass 6.41, other 6.46, vocals 1.05; the
    best, exported). On the first 40 validation songs through --judge-graph: drums 6.01, bass 5.10,
    other 5.65, vocals 1.41 (mean 4.54), against run 10's 5.01, 4.73, 5.38, 1.08 (4.05) measured
    again the same way: better on every source. But the chords with bass inversions that the portable
    route makes from its bass stem were worse on the 120 validation songs (scripts/accuracy: majmin+bass
    84.8 against 86.6, full 74.2 against 75.1; agreement with the chords of the true bass 81.8 against
    81.9), so run 10's graph stays in models/demucs. Its export measured the test split (recorded
    only): drums 6.35, bass 6.06, other 2.94, vocals 3.45 dB (24 songs, first 20 s). To train it
    again: run 12, then run 14 from run 12's checkpoint.pt.
15. Run 14's best trained on: seed 84 --init run14/checkpoint.pt --arch frames --hidden 256 --local
    --steps 2000 --batch 12 --lr 5e-4 --eq 0.3 --ema 0.995 --threads 3 --valid-every 500
    --valid-songs 16 --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 3300, nice,
    beside run 16 and then run 17 (load 9 to 11): 3354 s (56 min), about 2 s a step, stopped by
    --max-seconds at step 1520. Validation means (16 songs): 4.94 at step 0, 4.87, 4.95 at 1000 (the
    best, exported), 4.89 at 1500. On the first 40 validation songs through --judge-graph: drums 6.05,
    bass 5.28, other 5.62, vocals 1.72 (mean 4.67). The portable route's chords with its bass stem on
    the 120 validation songs (scripts/accuracy): majmin+bass 85.6 and full 74.7, against run 10's 86.6
    and 75.1; the loss is in the 23 songs without a bass, where a stem that should be silent carries
    the accompaniment's low notes. Not shipped. Its export measured the test split (recorded only):
    drums 6.48, bass 5.99, other 3.15, vocals 4.36 dB.
16. The same with --source-weights bass=2, seed 85, beside run 15: stopped by hand at about step
    600 (21 min) for run 17, its validation mean at step 500 (4.78) below run 15's (4.87).
17. Run 14's best with --drop 0.15 (each source left out of an excerpt at that chance), so that a
    song without a bass would give a silent bass stem: seed 86 --init run14/checkpoint.pt --arch
    frames --hidden 256 --local --drop 0.15 --steps 1300 --batch 12 --lr 5e-4 --eq 0.3 --ema 0.995
    --threads 3 --valid-every 650 --valid-songs 16 --valid-seconds 20 --test-songs 24
    --test-seconds 20 --max-seconds 2700, nice, beside run 15 (load 9 to 11): 2595 s (43 min), about
    2 s a step. Validation means (16 songs): 4.94 at step 0, 4.81 at 650, 4.83 at 1300, so its
    export is run 14's graph again. The last raw weights (step 1300, not averaged), exported with
    --export-checkpoint, on the first 40 validation songs: drums 5.87, bass 4.97, other 5.47, vocals
    1.99 (mean 4.58); the portable route's majmin+bass on the 120 validation songs 84.7 (run 10:
    86.6), and in the 23 songs without a bass worse than run 10's graph, not better. The chord
    network hears a quiet stem as well as a loud one, so a fainter leak still gives chords. Not shipped.

Softer masks (--temperature; no training). The L1 loss on band magnitudes trains confident
masks: dividing the mask logits by a temperature before the softmax shares an unsure band
between the sources. On the first 40 validation songs (first 20 s) through --judge-graph, run
10's graph (the scan scaled its last layer, the same thing for a graph without --local):
  temperature  0.33  drums 4.87, bass 4.09, other 4.98, vocals 0.72 (mean 3.67)
               0.5   5.00 / 4.29 / 5.12 / 0.80 (3.80);  0.67  5.05 / 4.48 / 5.22 / 0.89 (3.91)
               1     5.01 / 4.73 / 5.38 / 1.08 (4.05, as shipped)
               1.25  4.95 / 4.84 / 5.48 / 1.23 (4.13);  1.67  4.99 / 4.92 / 5.58 / 1.47 (4.24)
               2     5.02 / 4.90 / 5.59 / 1.62 (4.28, the best mean; better on every source)
               2.5   4.86 / 4.76 / 5.45 / 1.79 (4.21);  3.33  4.46 / 4.43 / 5.01 / 1.94 (3.96)
  run 15's graph: 1 (as exported) 6.05 / 5.28 / 5.62 / 1.72 (4.67); 1.5 6.01 / 5.57 / 5.78 / 1.94
               (4.82); 2 5.77 / 5.69 / 5.86 / 2.12 (4.86).
The portable route's chords on the 120 validation songs (scripts/accuracy --roads portable):
majmin+bass / full / agreement with the chords of the true bass stem 86.6 / 75.1 / 93.6 with run
10's graph as exported, 89.0 / 76.6 / 94.8 at temperature 2; run 15's graph at 2: 87.6 / 76.1 /
94.8. Run 10's graph at 2 is shipped (the chords first; it is also the smaller network, within
the time and memory aims): made from run 10's folder as committed (`git archive e8cfb8c
models/demucs | tar -x -C <run10>`; today's models/demucs is already tempered) with
  --temper <run10>/models/demucs/separator.onnx --temperature 2 --out <folder> --valid-songs 40
  --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 6          123 s
(the folder's provenance.json is run 10's record with a "tempered" entry: the scores above and
the test split's, measured once: drums 5.46, bass 5.98, other 2.29, vocals 2.33 dB, 24 songs,
first 20 s, against run 10's 5.56, 5.93, 1.71, 1.94). Same machine, torch 1.13, 2 to 6 threads.
With the chord network of commit 8ddabc5 (trained with bass-only crops), run 14's graph
(`git archive 187a1ee models/demucs`) tempered at 2 the same way (--threads 4, 346 s, 8 cores):
drums 5.76, bass 5.38, other 6.01, vocals 1.90 (mean 4.76) on the first 40 validation songs;
the portable route on the 120, in one run beside run 10's graph at 2: majmin+bass 89.5 against
90.3, full 78.6 against 78.7, agreement 96.7 against 96.8. The gap is half what it was with
the chord network before, but run 10's graph stays.

Two graphs in one (--bag; shipped, its vocals softer since: below). Run 14's bass makes worse
inversions, its other stems are better: the shipped graph was run 14's tempered at 2 for the
drums, the other stem and the vocals, and run 10's tempered at 2 (the graph shipped before) for
the bass, the three sharing what run 10's bass mask leaves in run 14's proportions (masks still
sum to one; the bass stem is run 10's, so are the bass chords). Made, on 8 cores, with
  --temper <run14>/models/demucs/separator.onnx --temperature 2 --out <run14-t2> --valid-songs 40
  --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 4                    135 s
  --bag <run14-t2>/separator.onnx --bass-from <run10-t2>/models/demucs/separator.onnx --out <folder>
  --valid-songs 40 --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 6      137 s
(<run14>: `git archive 187a1ee models/demucs`, <run10-t2>: `git archive 276551f models/demucs`;
the same graph byte for byte when made again; the record holds both graphs' records). First 40
validation songs, first 20 s, run 10 at 2 / the bag / run 14 at 2: drums 5.02 / 5.36 / 5.76, bass
4.90 / 4.90 / 5.38, other 5.59 / 5.47 / 6.01, vocals 1.62 / 1.83 / 1.90; the same 40 songs of the
valid pool rendered with a sound font no split hears (corpus-font, make_corpus.py --fonts
sf_GMbank.sf2): drums 4.47 / 5.17 / 5.39, bass 5.80 / 5.80 / 6.54, other 4.85 / 5.25 / 5.46,
vocals 1.73 / 2.59 / 2.52. The accuracy harness on the 120 songs of both (whole songs; vocals,
drums, bass, other): valid 1.9, 4.3, 4.5, 3.3 / 2.6, 5.1, 4.5, 3.9 / 2.6, 5.3, 5.2, 3.9;
corpus-font 1.8, 4.4, 4.8, 3.3 / 2.6, 4.9, 4.8, 3.8 / 2.6, 5.3, 5.1, 4.0. The portable route's
chords on corpus-font with run 10's bass / run 14's (at 2): majmin+bass 90.2 / 89.4, full 82.2 /
81.5, agreement with the true bass's chords 97.1 / 96.7, the same loss as on the valid split, so
run 14 alone stays out. Test split at export (24 songs, first 20 s; recorded only): drums 6.15,
bass 5.98, other 3.27, vocals 3.65 dB (run 10 at 2: 5.46, 5.98, 2.29, 2.33). The stems benchmark
(4-minute song): 10.9 s against run 10's 7.9 s (0.045 x real time), peak growth 2.2 decoded songs
against 2.0. The graph is 23.4 MB (run 14's 17.7 and run 10's 5.7).

The vocals softer (--bag --vocals-temperature; shipped after the bag above, then with run 18 below). Run 14's masks at
temperature 3.33 on the first 40 validation songs, first 20 s: drums 5.01, bass 5.19, other 5.47,
vocals 2.39 (at 2: 5.76, 5.38, 6.01, 1.90), so the vocals gain from softer masks where the rest
lose. The shipped graph is the bag above with the vocals' part of run 14's proportions taken from
its mask logits at 3.33 (a second Mul and Softmax on the same logits); the drums and the other
stem keep run 14's at 2 and share with it what run 10's bass leaves, as before. Made with
  --temper <run14>/models/demucs/separator.onnx --temperature 3.33 --out <run14-t333>
  --valid-songs 40 --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 6   134 s
  (judging only; test split recorded: drums 5.54, bass 6.10, other 3.28, vocals 3.40)
  --bag <run14-t2>/separator.onnx --bass-from <run10-t2>/models/demucs/separator.onnx
  --vocals-temperature 3.33 --out <folder> --valid-songs 40 --valid-seconds 20 --test-songs 24
  --test-seconds 20 --threads 6                                                      121 s
on 2026-12-15, 8 cores. First 40 validation songs, first 20 s: drums 5.58, bass 4.90, other 5.26,
vocals 2.12 (the bag above: 5.36, 4.90, 5.47, 1.83). The accuracy harness on the 120 songs of both
validation sets (whole songs; vocals, drums, bass, other): valid 2.9, 5.2, 4.5, 3.9 (the bag
above: 2.6, 5.1, 4.5, 3.9); corpus-font 3.0, 4.9, 4.8, 3.9 (2.6, 4.9, 4.8, 3.8): the vocals up
on both, nothing down. The bass stem and so the bass chords are unchanged. Test split at export
(24 songs, first 20 s; recorded only): drums 6.28, bass 5.98, other 3.24, vocals 3.48 (the bag
above: 6.15, 5.98, 3.27, 3.65). The graph is 23.4 MB, as before. A first form took the vocals
from a third graph (run 14 tempered at 3.33): the same masks, but 41 MB, over the 30 MB allowed.

What the masks could reach (--judge-oracle: each band's share of the true stems, the
mixture's phase), on the first 40 validation songs, first 20 s, 6 threads, 4 min:
  shares of the band magnitudes: drums 8.85, bass 8.62, other 11.46, vocals 9.60 dB
  shares of the band powers:     drums 10.11, bass 9.56, other 12.42, vocals 10.30 dB
against run 10's graph's 5.01, 4.73, 5.38 and 1.08 on the same songs. Shares of single
bins in place of bands gave the same within 0.15 dB (16 songs, a scratch script). The band
layout and the reused phase leave room for every aim; the network's masks fall 4 to 9 dB
short of them, most of all for the vocals.
Nor does the network fit its own training songs better than new ones: run 14's graph (as
exported, through --judge-graph's way of judging, first 20 s, 6 threads) gives a mean of 4.30
on the first 40 training songs, which it trained on, 3.85 on training songs 1000 to 1039, which
no run has seen, and 4.54 on the first 40 validation songs. More songs would not lift it; what
is left is a larger network (within the 30 MB allowed) trained much longer.
Tried, no gain: each segment also separated with its channels swapped, the two sets of masks
averaged (the network is trained with random swaps, so both readings are its own). The shipped
graph on the first 40 validation songs, first 20 s: drums 5.58 -> 5.55, bass 4.90 -> 4.90, other
5.26 -> 5.33, vocals 2.12 -> 2.12; not worth twice the time.

18. Run 14 trained on with the measure itself as the loss (--loss sdr: each excerpt's and source's
    band-domain error energy against the source's, in dB, with a floor of a thousandth of the mix
    so that what leaks into a silent source still counts). Run 14's checkpoints are gone, so it
    starts from its exported graph (--init-graph; the folded batch norms stay frozen; step 0
    scores what run 14 scored): seed 87 --arch frames --hidden 256 --local --init-graph
    <run14>/separator.onnx --loss sdr --train-songs 900 --steps 4000 --batch 12 --lr 3e-4 --eq 0.3
    --ema 0.995 --threads 7 --valid-every 1000 --valid-songs 16 --valid-seconds 20 --test-songs 24
    --test-seconds 20 --max-seconds 4500, nice, alone (load 4): 4130 s (69 min), about 1 s a step.
    (A first start on all 1800 training songs filled the disk: the band cache takes 20 MB a song.)
    Validation means (16 songs): 4.94 at step 0, 4.97, 5.01, 5.02, 5.11 at 4000 (drums 6.39, bass
    6.10, other 6.77, vocals 1.19; the best, exported). On the first 40 validation songs through
    --judge-graph, at temperature 1 / 1.5 / 2 / 2.5: drums 6.49 / 6.20 / 5.73 / 5.29, bass 5.93 /
    5.83 / 5.54 / 5.06, other 6.11 / 6.22 / 6.03 / 5.65, vocals 1.69 / 1.96 / 2.19 / 2.35, against
    run 14's 6.01, 5.10, 5.65, 1.41 at 1 and 5.76, 5.38, 6.01, 1.90 at 2: the loss that counts a
    quiet stem as much as a loud one gives softer masks by itself. Its bass again makes worse
    inversions (the portable route on the 120 validation songs with run 18 alone at 1.5:
    majmin+bass 89.0, full 77.8, agreement with the true bass's chords 95.1, against 90.4, 78.8
    and 96.8 with the shipped graph), so run 10's bass stays. Shipped: run 18 at 1.5 in the bag
    in run 14's place (the vocals' share at 3.33 as before), made with
      --temper <run18>/separator.onnx --temperature 1.5 --out <run18-t1.5> --valid-songs 40
      --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 4                    149 s
      --bag <run18-t1.5>/separator.onnx --bass-from <run10-t2>/models/demucs/separator.onnx
      --vocals-temperature 3.33 --out <folder> (the rest as --temper)                     124 s
    (<run14>: `git archive 187a1ee models/demucs`). First 40 validation songs, first 20 s, the bag
    before / run 18 at 1 in it / at 1.5: drums 5.58 / 5.88 / 5.66, bass 4.90 (all three), other
    5.26 / 5.32 / 5.28, vocals 2.12 / 2.21 / 2.41. The accuracy harness on the 120 songs of both
    validation sets (whole songs; vocals, drums, bass, other): valid 2.9, 5.2, 4.5, 3.9 / 2.8,
    5.6, 4.5, 4.3 / 2.9, 5.4, 4.5, 4.2; corpus-font 3.0, 4.9, 4.8, 3.9 / 2.9, 5.3, 4.8, 4.1 / 3.0,
    5.1, 4.8, 4.1: at 1.5 nothing down on either set. The vocals' share at 2.5 / 3.33 / 4.5 in
    that bag (first 40 validation songs): drums 5.68 / 5.66 / 5.57, other 5.44 / 5.28 / 5.14,
    vocals 2.25 / 2.41 / 2.40, so 3.33 stays. Test split at export (24 songs, first 20 s;
    recorded only): run 18 drums 7.00, bass 6.57, other 3.94, vocals 4.32; the bag drums 6.62,
    bass 5.98, other 3.79, vocals 4.26 (the bag before: 6.28, 5.98, 3.24, 3.48). 2026-12-15, 8
    cores, torch 1.13.
19. Run 18 trained on with the same loss, from its exported graph: seed 88 --arch frames --hidden 256
    --local --init-graph <run18>/separator.onnx --loss sdr --train-songs 900 --steps 4000 --batch 12
    --lr 3e-4 --eq 0.3 --ema 0.995 --threads 6 --valid-every 1000 --valid-songs 16 --valid-seconds 20
    --test-songs 24 --test-seconds 20 --max-seconds 4800, nice, alone (load 2 to 4, then beside the
    judging below): 4843 s (81 min), 1.0 to 1.3 s a step, stopped by --max-seconds at step 3903.
    Validation means (16 songs): 5.11 at step 0, 5.12, 5.18, 5.52 at 3000, 5.53 at 3903 (drums 6.93,
    bass 6.36, other 6.73, vocals 2.08; the best, exported). On the first 40 validation songs through
    --judge-graph at temperature 1 / 1.5 / 2: drums 6.80 / 6.56 / 6.02, bass 6.14 / 5.98 / 5.71, other
    6.44 / 6.55 / 6.13, vocals 3.21 / 3.20 / 3.19, against run 18's 6.49 / 6.20 / 5.73, 5.93 / 5.83 /
    5.54, 6.11 / 6.22 / 6.03, 1.69 / 1.96 / 2.19. Its bass again makes worse inversions (the portable
    route on the 120 validation songs with run 19 alone: majmin+bass 88.7, full 77.7, agreement with
    the true bass's chords 95.0, against 90.4, 78.8 and 96.8), so run 10's bass stays.
    Bags with run 19 as the main graph (--temper, then --bag; --temperatures gives a source its own
    temperature from the main graph's logits). First 40 validation songs, first 20 s, then the
    accuracy harness on the 120 songs of both validation sets (whole songs; vocals, drums, bass, other):
                                              first 40, 20 s          valid                corpus-font
      the bag before (run 18 at 1.5, vocals 3.33)  5.66 4.90 5.28 2.41   2.86 5.38 4.50 4.23   3.01 5.11 4.79 4.09
      run 19 at 1                             5.80 4.90 5.75 3.11
      run 19 at 1, other 1.5                  5.87 4.90 5.78 3.21   3.07 5.50 4.50 4.05   2.96 5.36 4.79 3.91
      run 19 at 1, other 1.5, vocals 1.5      5.89 4.90 5.78 3.08
      run 19 at 1, drums 0.75, other 1.5      6.01 4.90 5.73 3.21   3.07 5.73 4.50 4.04   2.96 5.47 4.79 3.88
      run 19 at 1, drums 0.75, other 2                              3.09 5.75 4.50 4.05   3.05 5.43 4.79 3.87
      run 19 at 1.5, drums 1                  5.89 4.90 5.78 3.08   3.14 5.61 4.50 4.14   3.05 5.39 4.79 3.99
      run 19 at 1.5, vocals 3.33 (shipped)    5.77 4.90 5.47 2.82   3.28 5.47 4.50 4.24   3.06 5.21 4.79 4.22
    (the first-40 columns in the order drums, bass, other, vocals). Sharper drum masks gain the drums
    on both measures but take from the other stem over whole songs: the first 20 s, often before the
    vocals come in, overrate them. The same holds in the bag before: its drums at 0.75 gave 5.83 4.90
    5.37 2.42 on the first 40 (at 1: 5.76, 5.35; at 0.5: 5.86, 5.38), and 2.93 5.54 4.50 4.23 and 2.96
    5.33 4.79 4.04 on the two sets. Shipped: the bag before's recipe with run 19 in run 18's place,
    nothing down on either set. Made with
      --temper <run19>/separator.onnx --temperature 1.5 --out <run19-t1.5> --valid-songs 40
      --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 6                    132 s
      --bag <run19-t1.5>/separator.onnx --bass-from <run10-t2>/models/demucs/separator.onnx
      --vocals-temperature 3.33 --out <folder> (the rest as --temper)                     134 s
    Test split at export (24 songs, first 20 s; recorded only): run 19 drums 7.10, bass 6.72, other
    4.02, vocals 4.89; at 1.5 7.04, 6.60, 4.15, 5.02; the bag 6.55, 5.98, 3.77, 4.65 (the bag before:
    6.62, 5.98, 3.79, 4.26). 2026-12-15, 8 cores, torch 1.13.
20. Run 19 trained on once more, with run 19's flags but seed 89, --init-graph <run19>/separator.onnx,
    --steps 3500 and --max-seconds 4400. The machine had been restarted with /tmp emptied, so run 19's
    graph was taken back out of the shipped bag (its main graph's nodes and weights, without the
    temperature; the bag made again from it gave the shipped graph's masks exactly) and the corpus and
    band cache were made again (the harness's figures of the shipped graph came out as before to the
    third decimal). 3869 s (64 min) to step 3500, about 1.05 s a step, nice, beside the corpus of the
    other splits being made (load about 6). Validation means (16 songs): 5.53 at step 0 (run 19's), 5.42,
    5.69, 5.71 at 3000 (drums 6.99, bass 6.37, other 6.90, vocals 2.59; the best, exported). Between
    steps 3125 and 3150 the loss turned NaN and stayed so, most likely from an excerpt silent in every
    stem: such an excerpt made the SDR loss 0/0 (a batch holding one gives NaN with the loss before
    3194805, a finite loss after; the batch itself was not kept). The export took step 3000's weights,
    kept before. On the first 40 validation songs through
    --judge-graph at temperature 1 / 1.5 / 2: drums 6.97 / 6.65 / 6.09, bass 6.33 / 6.11 / 5.84, other
    6.49 / 6.59 / 6.18, vocals 3.57 / 3.18 / 3.19, against run 19's 6.80 / 6.56 / 6.02, 6.14 / 5.98 /
    5.71, 6.44 / 6.55 / 6.13, 3.21 / 3.20 / 3.19. Bags with run 20 as the main graph and run 10's bass
    (the bass graph also taken back out of the shipped bag), the accuracy harness on the 120 songs of
    both validation sets (vocals, drums, bass, other):
                                              valid                corpus-font
      the bag before (run 19 at 1.5, vocals 3.33)  3.27 5.47 4.50 4.24   3.06 5.21 4.78 4.22
      run 20 at 1.5, vocals 3.33              3.23 5.49 4.50 4.31   3.19 5.24 4.78 4.32
      run 20 at 1.5, vocals 1                 3.19 5.30 4.50 4.21   2.98 5.17 4.78 4.01
      run 20 at 1.5, vocals 2                 3.23 5.36 4.50 4.32   3.20 5.23 4.78 4.20
      run 20 at 1.5, vocals 5                 3.25 5.51 4.50 4.32   3.04 5.17 4.78 4.40
      run 20 at 1.25, vocals 3.33             3.19 5.57 4.50 4.36   3.17 5.38 4.78 4.31
    No bag kept every figure. The bag before's recipe came closest: its one fall is 0.04 dB of the
    valid split's vocals against 0.13 gained on the other set; at 1.25 the drums gain more but the
    valid split's vocals lose 0.09. Made with
      --temper <run20>/separator.onnx --temperature 1.5 --out <run20-t1.5> --valid-songs 40
      --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 8                    139 s
      --bag <run20-t1.5>/separator.onnx --bass-from <run10-t2>/separator.onnx
      --vocals-temperature 3.33 --out <folder> (the rest as --temper)                     145 s
    First 40 validation songs, first 20 s, the bag: drums 5.80, bass 4.90, other 5.50, vocals 2.90 (the
    bag before: 5.77, 4.90, 5.47, 2.82). Test split at export (24 songs, first 20 s; recorded only): run
    20 drums 7.63, bass 6.89, other 4.14, vocals 5.12; at 1.5 7.45, 6.76, 4.32, 5.15; the bag 6.68,
    5.98, 3.94, 4.69 (the bag before: 6.55, 5.98, 3.77, 4.65). The accuracy harness on the test split's
    60 songs, measured once after that choice: vocals 3.81, drums 6.56, bass 5.36, other 3.90 (the bag
    before, in the run after: 3.31, 6.50, 5.36, 3.78). Not shipped: every run 20 bag above sends the
    separator test's snare-like noise hits mostly to the other stem (drums 430, other 868 of the
    energy in the recipe's bag, 32 % to the drums where the test asks for more than half; the bag before
    passes), so the drums of real recordings, noisier than the sound fonts' kits, may go the same way.
    2026-12-15, 8 cores, torch 1.13.
21. Run 20 trained on with noise-burst drums (--hits 0.25: a quarter of the excerpts hear patterns of
    coloured noise hits in the drum stem, added to it or in its place, from a few thousandths of the
    song's power to as much as all of it; script commit a1cdb45): seed 90 --arch frames --hidden 256
    --local --init-graph <run20>/separator.onnx --loss sdr --train-songs 900 --steps 2700 --batch 12
    --lr 3e-4 --eq 0.3 --ema 0.995 --hits 0.25 --threads 6 --valid-every 900 --valid-songs 16
    --valid-seconds 20 --test-songs 24 --test-seconds 20 --max-seconds 3300, nice, beside a build of
    the unit tests (2 jobs): 2640 s (44 min) to step 2700, about 1 s a step. Validation means (16 songs): 5.71 at step 0
    (run 20's), 5.49, 5.58, 5.64 at 2700 (drums 6.94, bass 6.31, other 6.85, vocals 2.46), so the
    selection kept step 0 and the run's own export is run 20's graph. The last weights (step 2700, at
    the end of the schedule, not averaged) were exported with --export-checkpoint (the same flags,
    --threads 8; 100 s): valid mean 5.63. The separator test's noise hits (its signal through this
    script's separate_song, a scratch probe) went 0.999 to the drums by step 200 and at 2100, against
    0.28 for run 20's network and 0.45 for run 19's. The accuracy harness on the 120 songs of both
    validation sets (vocals, drums, bass, other), run 21 as the main graph, run 10's bass:
                                              valid                corpus-font
      the bag before (run 19 at 1.5, vocals 3.33)  3.27 5.47 4.50 4.24   3.06 5.21 4.78 4.22
      run 21 at 1.5, vocals 3.33              3.50 5.53 4.50 4.31   3.33 5.13 4.78 4.37
      run 21 at 1.25, vocals 3.33             3.48 5.61 4.50 4.36   3.30 5.27 4.78 4.36
      run 21 at 1.5, drums 1.25, vocals 3.33  3.50 5.65 4.50 4.32   3.33 5.21 4.78 4.35
      run 21 at 1.5, drums 1, vocals 3.33     3.50 5.71 4.50 4.34   3.33 5.29 4.78 4.34
    The last is shipped: every figure up on both sets. The share of the test's noise hits in its
    drums: 0.97 through the probe (the bag before: 0.50), and the test passes. Made with
      --temper <run21>/separator.onnx --temperature 1.5 --out <run21-t1.5> --valid-songs 40
      --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 8                    140 s
      --bag <run21-t1.5>/separator.onnx --bass-from <run10-t2>/separator.onnx
      --temperatures drums=1,vocals=3.33 --out <folder> (the rest as --temper)            141 s
    First 40 validation songs, first 20 s: run 21 at 1.5 drums 6.69, bass 5.65, other 6.69, vocals
    3.69; the bag 5.97, 4.90, 5.66, 3.23 (the bag before: 5.77, 4.90, 5.47, 2.82). Test split at
    export (24 songs, first 20 s; recorded only): run 21 drums 7.23, bass 6.87, other 4.20, vocals
    4.93; at 1.5 7.20, 6.77, 4.33, 5.00; the bag 6.94, 5.98, 4.08, 4.61 (the bag before: 6.55, 5.98,
    3.77, 4.65). The accuracy harness on the test split's 60 songs, measured once after that choice:
    vocals 3.55, drums 6.75, bass 5.36, other 3.99 (the bag before, in the run after: 3.31, 6.50,
    5.36, 3.78). 2026-12-15, 8 cores, torch 1.13.
22. Run 21 trained on, the same way: seed 91 --init-graph <run21>/separator.onnx (the export of its step
    2700), --steps 2400 --valid-every 800 --max-seconds 3200, the rest as run 21 (--hits 0.25), nice,
    its first 500 s beside a clean clone's test run (about 8 s a step then, 1 to 1.1 s after): 3161 s
    (53 min). Validation means (16 songs): 5.63 at step 0 (run 21's), 5.52, 5.83, 5.90 at 2400 (drums
    7.07, bass 6.52, other 7.06, vocals 2.95; the best, exported). The probe's noise hits: 1.00 to the
    network's drums, 0.97 in the bag. The accuracy harness on the 120 songs of both validation sets
    (vocals, drums, bass, other), run 10's bass:
                                              valid                corpus-font
      the bag before (run 21, drums 1)        3.50 5.71 4.50 4.34   3.33 5.29 4.78 4.34
      run 22 at 1.5, drums 1, vocals 3.33     3.55 5.75 4.50 4.36   3.42 5.31 4.78 4.38
      run 22 at 1.5, vocals 3.33              3.74 5.50 4.50 4.34   3.37 5.16 4.78 4.36
    The first is shipped, every figure up on both sets. Made with
      --temper <run22>/separator.onnx --temperature 1.5 --out <run22-t1.5> --valid-songs 40
      --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 8                    118 s
      --bag <run22-t1.5>/separator.onnx --bass-from <run10-t2>/separator.onnx
      --temperatures drums=1,vocals=3.33 --out <folder> (the rest as --temper)            127 s
    First 40 validation songs, first 20 s: run 22 at 1.5 drums 6.71, bass 5.89, other 6.95, vocals
    3.86; the bag 6.02, 4.90, 5.83, 3.30 (the bag before: 5.97, 4.90, 5.66, 3.23). Test split at
    export (24 songs, first 20 s; recorded only): run 22 drums 7.32, bass 7.02, other 4.38, vocals
    4.91; the bag 6.90, 5.98, 4.10, 4.65 (the bag before: 6.94, 5.98, 4.08, 4.61). The accuracy harness
    on the test split's 60 songs, measured once after that choice: vocals 3.14, drums 6.76, bass 5.36,
    other 3.96 (the bag before, in the run after: 3.55, 6.75, 5.36, 3.99): the vocals lose 0.4 dB
    there where both validation sets gained. 2026-12-15, 8 cores, torch 1.13.
23. Run 22 trained on, the same way: seed 92 --init-graph <run22>/separator.onnx, --steps 2400
    --valid-every 800 --max-seconds 3200, the rest as run 22 (script commit 79383a8), nice, beside the
    accuracy harness (1.3 to 1.7 s a step): stopped by --max-seconds at step 2285 (3235 s). Validation
    means (16 songs): 5.90 at step 0 (run 22's), 5.65, 5.90, 5.98 at 2285 (drums 7.11, bass 6.76, other
    7.03, vocals 3.01; the best, exported). Test split at export (24 songs, first 20 s; recorded only):
    drums 7.35, bass 7.19, other 4.57, vocals 5.05. The first bags that take the bass from the main
    graph's own logits (--bag without --bass-from) were made of it: the bass there at temperature 1.0
    to 3.0 changes every stem and the chords (run 22 at 1.5, drums 1, vocals 3.33, with its own bass
    at T; the accuracy harness's 120 validation songs; chords: majmin with bass, full vocabulary, and
    agreement with the chords the true bass stem gives):
      bass                        SDR vocals drums bass other     chords
      run 10's at 2 (the bag)     3.55 5.75 4.50 4.36             90.38 78.77 96.82
      its own at 1.0              3.77 6.73 5.83 4.90             87.06 76.48 94.13
      its own at 1.5              3.80 6.58 5.66 4.94             89.21 78.23 95.59
      its own at 2.0              3.81 6.37 5.34 4.88             89.67 78.30 96.17
      its own at 2.5              3.79 6.19 4.84 4.69             89.85 78.75 96.51
      its own at 3.0              3.70 6.08 4.40 4.63             90.50 79.43 97.14
    Run 10's soft bass takes its share from the drums and the other stem; a sharper bass of the main
    network's gives those back, but the chords lean on a soft bass. Run 23's bags (at 1.5, drums 1,
    vocals 3.33), on both validation sets and the valid split's chords:
                                  valid                corpus-font          chords
      run 10's bass               3.82 5.74 4.50 4.42  3.41 5.31 4.78 4.46  (the bag's)
      its own bass at 2.5         3.85 6.22 4.90 4.72  3.34 5.89 4.85 4.74  90.17 78.88 96.58
      its own bass at 2.75        3.84 6.13 4.64 4.70  3.33 5.85 4.51 4.74  90.19 79.20 96.81
      its own bass at 3.0         3.82 6.06 4.42 4.66  3.30 5.82 4.41 4.73  90.54 79.56 97.04
    Not shipped: the machine was reset before the choice was made, and run 23's graph and checkpoints
    went with it. 2026-12-15, 8 cores, torch 1.13.
24. Run 22 with its own bass, one network run once: the shipped bag's main graph (run 22 at 1.5)
    taken out with --unbag (it and run 10's, bagged again with drums=1,vocals=3.33, give the shipped
    file byte for byte), bagged again with its own bass at T. The accuracy harness on the 120 songs
    of both validation sets, the same run (SDR vocals, drums, bass, other; chords as above):
                              valid                corpus-font          chords valid       chords font
      run 10's bass (the bag) 3.55 5.75 4.50 4.36  3.42 5.31 4.78 4.38  90.38 78.77 96.82  90.33 82.15 97.19
      its own bass at 2.0     3.81 6.37 5.34 4.88  3.38 6.03 5.11 4.62  89.67 78.30 96.17
      its own bass at 2.5     3.79 6.19 4.84 4.69  3.43 5.98 4.74 4.62  89.85 78.75 96.51  91.06 82.48 97.37
      its own bass at 2.75    3.75 6.13 4.61 4.66  3.45 5.94 4.50 4.64  90.20 79.06 96.82  91.53 83.00 97.58
      its own bass at 3.0     3.70 6.08 4.40 4.63  3.47 5.90 4.29 4.66  90.50 79.43 97.14  91.84 83.31 97.59
    No bass kept every figure. Shipped: 2.5, whose one fall in the stems is 0.04 dB of the bass on the
    unheard font, against 0.34 gained on the valid split and 0.24 to 0.67 on the drums and the other
    stem of both sets; its chords lose 0.5 (majmin with bass) on the valid split and gain 0.7 on the
    unheard font. A sharper bass (2.0) costs the chords on the valid split 0.7; a softer one (3.0)
    gains them but loses the bass stem on both sets. The noise hits of the separator test (the probe of
    entry 21): 0.998 to the drums (the bag: 0.971), the bass line 0.993 to the bass (0.981). Made with
      --unbag <the bag>/separator.onnx --out <run22-t1.5>                                   1 s
      --bag <run22-t1.5>/separator.onnx --temperatures drums=1,vocals=3.33,bass=2.5 --out <folder>
      --valid-songs 40 --valid-seconds 20 --test-songs 24 --test-seconds 20 --threads 8     306 s
    (the graph equals the scratch one measured above byte for byte). 17.7 MB against the bag's 23.4
    MB. First 40 validation songs, first 20 s: drums 6.70, bass 5.15, other 6.50, vocals 3.35 (the bag:
    6.02, 4.90, 5.83, 3.30). Test split at export (24 songs, first 20 s; recorded only): drums 7.07,
    bass 5.97, other 4.13, vocals 4.43 (the bag: 6.90, 5.98, 4.10, 4.65). The accuracy harness on the
    test split's 60 songs, measured once after that choice: vocals 3.51, drums 6.97, bass 5.94, other
    4.04 (the bag, in an earlier run: 3.14, 6.76, 5.36, 3.96). 2026-12-15, 8 cores, torch 1.13.
25. Run 22 trained on once more, the recipe of runs 22 and 23 (script commit 6bb3996): seed 93
    --init-graph <run22>/separator.onnx (the shipped graph with its temperature node taken out: bagged
    again as in entry 24 it gives the shipped file byte for byte) --steps 2400 --valid-every 800
    --threads 3 --max-seconds 4300, the rest as run 22, nice, beside run 26 (1.2 to 1.4 s a step):
    3752 s (63 min) with the band cache of the 900 training songs (419 s). Validation means (16
    songs): 5.90 at step 0 (run 22's), 5.75, 5.93, 6.03 at 2400 (drums 7.22, bass 6.72, other 7.11,
    vocals 3.09; the best, exported). Test split at export (24 songs, first 20 s; recorded only):
    drums 7.75, bass 7.30, other 4.57, vocals 5.03. The accuracy harness on the 120 songs of both
    validation sets (vocals, drums, bass, other), bagged as the shipped graph is (at 1.5, drums 1,
    vocals 3.33, its own bass at 2.5):
                                          valid                corpus-font
      the shipped graph (run 22)          3.79 6.19 4.84 4.69  3.43 5.98 4.74 4.62
      run 25                              3.81 6.27 4.90 4.66  3.40 5.93 4.87 4.64
      the mean of run 22's and run 25's   3.80 6.24 4.89 4.70  3.38 5.99 4.83 4.64
      weights (one graph, bagged the same way)
    Not shipped: both level with the shipped graph, within 0.13 dB either way, the unheard font's
    vocals down in both. Like run 23's, a fourth run of this recipe no longer moves the songs the
    harness measures.
26. The same beside it with the vocals' loss weighed twice (--source-weights vocals=2), seed 94,
    --max-seconds 4000: 2728 s (45 min). Validation means (16 songs): 5.90 at step 0, 5.66, 5.80,
    5.88 at 2400 (vocals 2.54, 2.77, 2.83 against 2.95 at step 0), so the export is run 22's graph
    again: the weight took from the rest without lifting the vocals. 2026-12-15, 8 cores, torch 1.13.
27. Run 25 annealed at half the rate: seed 95 --init-graph <run25>/separator.onnx --steps 1400 --lr 1.5e-4
    --valid-every 700 --threads 7 --max-seconds 1800, the rest as run 25, nice, alone: 1606 s (27 min).
    Validation means (16 songs): 6.03 at step 0 (run 25's), 6.00, 6.10 at 1400 (drums 7.18, bass 6.78,
    other 7.23, vocals 3.19; exported). Test split at export (recorded only): drums 7.54, bass 7.26,
    other 4.57, vocals 5.03. The accuracy harness, bagged as in entry 25: valid 3.70 6.25 4.92 4.73,
    corpus-font 3.46 5.98 4.70 4.62 (the shipped graph: 3.79 6.19 4.84 4.69 and 3.43 5.98 4.74 4.62).
    Not shipped: level again, the valid split's vocals 0.09 dB down. 2026-12-15, 8 cores, torch 1.13.
28. No training: a Wiener step after the masks (--wiener-power, --masked-sources; the separator's
    sound_utils_wiener.h, script commit 8129282). From the masked estimates of a 7 s segment each source
    gets a variance per frame and bin (the mean over channels of its power, raised to power / 2) and a
    spatial covariance per bin, and the mix is shared by them, bin by bin: sources panned apart (the
    corpus pans the other stem's parts) come out cleaner than the band masks leave them. On the first 24
    valid songs, first 40 s, through this script's separate_song with a scratch form of the step (single
    precision, no relative ridge; every source in it) (medians; drums, bass, other, vocals):
      the shipped graph's masks              6.45 5.08 4.47 4.21
      with the step at power 2 / 1           6.86 6.08 5.31 4.18  /  6.79 5.89 5.48 4.27
      run 22's graph untempered, masks       6.71 6.07 4.87 4.19
      the same with the step at 2 / 1        6.92 6.09 4.97 3.86  /  7.23 6.30 5.22 4.08
    (a second iteration of the step lost to one on the first three songs). The accuracy harness on the 120
    songs of both validation sets (vocals, drums, bass, other), the shipped graph with the step:
                                          valid                corpus-font
      the masks alone (shipped)           3.79 6.19 4.84 4.69  3.43 5.98 4.74 4.62
      power 0.5                           4.51 5.70 5.47 5.35
      power 1                             4.32 6.20 5.68 5.45  4.12 6.08 5.34 5.08
      power 1.5                           4.11 6.45 5.92 5.25
      power 2                             4.01 6.75 6.00 5.03  3.67 6.08 5.41 4.94
      power 1, the vocals at 5            4.44 6.26 5.75 5.27
      power 1, the bass at 1.5 / 2 / 3.5  4.32 6.52 6.02 5.31 / 4.31 6.31 5.87 5.38 / 4.33 6.05 5.22 5.23
      power 1, the bass at 5              4.31 5.91 4.56 4.97
      run 22 untempered, power 1          3.74 6.44 5.95 5.23
    But the portable route's chords, made from the bass stem, lose with every bass the step gives (valid
    split; majmin with bass, full, agreement with the chords of the true bass): the masks alone 89.85
    78.75 96.51; power 1 88.21 77.37 94.19; with the bass at 3.5 88.22 77.65 95.00, at 5 89.26 78.16
    95.67. So the bass keeps its masked estimate (masked_sources: [bass]) and the step shares what it
    leaves among the other three; the bass stem, and with it the chords, stay as they were bit for bit:
      bass masked, power 1                4.43 6.35 4.84 4.80  3.99 5.92 4.74 4.92
      bass masked, power 1.5 / 2          4.00 6.48 4.84 4.80 / 3.90 6.42 4.84 4.70
    Shipped: the bass masked, power 1. Vocals +0.64 and +0.56 dB, the other stem +0.11 and +0.30, the
    drums +0.16 on the valid split and 0.06 down on the unheard font. Made with
      --unbag <the shipped folder>/separator.onnx --out <run22-t1.5>                          1 s
      --bag <run22-t1.5>/separator.onnx --temperatures drums=1,vocals=3.33,bass=2.5 --wiener-power 1
      --masked-sources bass --out <folder> --valid-songs 40 --valid-seconds 20 --test-songs 24
      --test-seconds 20 --threads 4                                                        799 s
    (the graph is the shipped one byte for byte; only htdemucs.yaml gains the step). First 40 validation
    songs, first 20 s: drums 6.51, bass 5.15, other 6.94, vocals 4.05 (without the step: 6.70, 5.15, 6.50,
    3.35). Test split at export (24 songs, first 20 s; recorded only): drums 6.81, bass 5.97, other 4.69,
    vocals 5.30 (without: 7.07, 5.97, 4.13, 4.43).
    The accuracy harness on the test split's 60 songs, measured once after that choice:
    vocals 4.08, drums 6.88, bass 5.94, other 4.22 (without the step, 2026-12-15: 3.51, 6.97, 5.94, 4.04).
    The separator bench (4-minute song, three runs each, alternating): 6.0 to 6.2 s against 4.5 to 5.6 s
    without the step, peak growth 2.63 against 2.28 decoded songs.
    The temperatures again under the step (the bass masked, power 1; the same harness, after the choice):
      the other stem at 1.0 / 2.0 / 2.5      3.94 6.25 4.84 4.89 / 4.59 6.42 4.84 4.80 / 4.63 6.45 4.84 4.75
      the other stem at 2.0, corpus-font     4.02 5.95 4.74 4.94
      the vocals at 2 / 5                    4.28 6.31 4.84 4.79 / 4.36 6.42 4.84 4.93
    The other stem at 2.0 is up 0.16 dB in the valid split's vocals and level on the unheard font (within
    0.03): too little to trust, and not shipped. The script cannot temper a tempered graph again, so
    shipping it would also need run 22's untempered graph made by a committed step.
    2026-12-16, 8 cores, torch 1.13.
29. No training: the bass sharper under the step, for a chord network trained on separated bass stems
    (train_chords.py's notes). The accuracy harness on the valid split's 120 songs (vocals, drums, bass,
    other), the shipped graph with its bass at 1 in place of 2.5:
      bass masked (as shipped)            4.38 6.90 5.83 4.93
      the step on every source            4.34 6.66 6.00 5.19
    The stems gain up to 1 dB, but majmin with bass loses 2.8 to 4.2 points with each chord network, most
    in the songs without a bass instrument (train_chords.py), so the bass stays at 2.5. Made, for judging only,
    with --bag <run22-t1.5>/separator.onnx --temperatures drums=1,vocals=3.33,bass=1 --wiener-power 1
    --masked-sources bass --out <folder> (the rest as entry 28, --threads 2; 1100 s): first 40
    validation songs, first 20 s, drums 7.15, bass 6.14, other 7.37, vocals 4.11. 2026-12-16, 8 cores.
    Sharper drums under the step (the shipped graph, its drums' share at 0.75 and 0.5 in place of 1), the
    same harness (valid, then corpus-font):
      drums at 0.75                       4.43 6.53 4.84 4.80  3.93 6.04 4.74 4.92
      drums at 0.5                        4.33 6.73 4.84 4.79
    The drums gain 0.12 to 0.38 dB for up to 0.10 of the vocals; nothing else moves. Not shipped: a trade
    between two stems short of their aims, the unheard font's vocals down.
30. No training: what the masks could reach, measured again on whole songs, and at smaller frames (a scratch
    script doing what --judge-oracle does, 4 processes of 2 threads, 30 min). Median SDR of the valid split's
    120 songs (vocals, drums, bass, other), the shipped graph's in the harness beside them:
      shares of the band magnitudes       8.82 9.02 8.81 9.53
      shares of the band powers           9.76 10.23 9.67 10.38
      the shipped graph (the harness)     4.4  6.4  4.8  4.8
    On 24 of those songs, per-bin shares of the magnitudes at three frame sizes (hop a quarter of the frame):
      4096                                8.11 10.37 9.01 11.21
      2048                                7.62  9.59 7.78 10.62
      1024                                6.83  8.72 6.47  9.70
    and per-bin phase-sensitive masks (the real part of each source's ratio to the mix), clipped to 0..1, at
    4096: 9.84 12.37 10.55 12.93 (shares of the bin powers there: 8.95 11.59 9.82 12.31). Shorter frames lose
    on every source, the drums too, so a network over shorter frames would start from a lower ceiling. The
    drums' and the bass's aims lie about 1 dB under what shares of the band magnitudes give at best, and 2 to
    4 dB under the clipped phase-sensitive masks; the network's masks fall 2.6 to 4.7 dB short of the first.
    2026-12-16, 8 cores.
"""
import argparse
import copy
import json
import math
import multiprocessing
import os
import platform
import queue
import random
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
import scipy.fft
import scipy.signal
import soundfile
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import provenance  # noqa: E402

SOURCES = ("drums", "bass", "other", "vocals")
RATE = 44100
CHANNELS = 2
N_FFT = 4096
HOP = 1024
BINS = N_FFT // 2
# (first bin, bins per band) of each stretch; the last stretch runs to BINS.
BAND_LAYOUT = ((0, 1), (256, 4), (1024, 16))
# Halvings of the band and frame axes in the network; frames come padded to a multiple of 2 ** LEVELS.
LEVELS = 4
FRAME_MULTIPLE = 2 ** LEVELS
SEGMENT_SECONDS = 7.0
OVERLAP = 0.1


def band_of_bin():
    """Band index of each of the BINS bins."""
    index, band = [], 0
    for k, (start, width) in enumerate(BAND_LAYOUT):
        end = BAND_LAYOUT[k + 1][0] if k + 1 < len(BAND_LAYOUT) else BINS
        for b in range(start, end, width):
            index.extend([band] * min(width, end - b))
            band += 1
    return np.asarray(index, dtype=np.int64), band


BAND_INDEX, BANDS = band_of_bin()


class Separator(nn.Module):
    """A 2-D U-Net over the (band, frame) image of both channels' log band
    magnitudes: two 3x3 convolutions (BatchNorm, ReLU) per level, `levels`
    halvings of both axes by strided 2x2 convolutions and doublings by nearest
    upsampling and a 3x3 convolution, skip connections by concatenation, and a 1x1 convolution to
    one mask logit per source and channel, a softmax over the sources. Frames
    run along the last axis throughout; the only reshape is the final constant
    one, so the runner reads the graph for any frame count that is a multiple
    of 2 ** levels."""

    def __init__(self, width=16, levels=LEVELS, widest=128):
        super().__init__()

        def block(cin, cout, convs=2):
            layers = []
            for k in range(convs):
                layers += [nn.Conv2d(cin if k == 0 else cout, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout),
                           nn.ReLU()]
            return nn.Sequential(*layers)

        def norm(layer, cout):
            return nn.Sequential(layer, nn.BatchNorm2d(cout), nn.ReLU())

        widths = [min(widest, width * 2 ** k) for k in range(levels + 1)]
        # One convolution at full resolution, where each costs most.
        self.enc = nn.ModuleList([block(CHANNELS if k == 0 else widths[k], widths[k], 1 if k == 0 else 2)
                                  for k in range(levels + 1)])
        self.down = nn.ModuleList([norm(nn.Conv2d(widths[k], widths[k + 1], 2, 2, bias=False), widths[k + 1])
                                   for k in range(levels)])
        # Nearest doubling and a 3x3 convolution: torch's CPU transposed convolution is several times slower.
        self.up = nn.ModuleList([nn.Sequential(nn.Upsample(scale_factor=2, mode="nearest"),
                                               *norm(nn.Conv2d(widths[k + 1], widths[k], 3, padding=1, bias=False),
                                                     widths[k]))
                                 for k in range(levels)])
        self.dec = nn.ModuleList([block(2 * widths[k], widths[k], 1 if k == 0 else 2) for k in range(levels)])
        self.out = nn.Conv2d(widths[0], len(SOURCES) * CHANNELS, 1)
        # A fixed batch makes the final reshape a constant one (the runner reads no shape arithmetic).
        self.batch = None

    def forward(self, magnitude):
        batch = self.batch or magnitude.shape[0]
        h, skips = torch.log(magnitude + 1.0), []             # (B, channels, BANDS, T)
        for enc, down in zip(self.enc, self.down):
            h = enc(h)
            skips.append(h)
            h = down(h)
        h = self.enc[-1](h)
        for up, dec in reversed(list(zip(self.up, self.dec))):
            h = dec(torch.cat([up(h), skips.pop()], 1))
        # (B, sources * channels, BANDS, T) holds the same order as (B, sources, channels * BANDS, T).
        y = self.out(h)
        return torch.softmax(y.reshape(batch, len(SOURCES), CHANNELS * BANDS, -1), 1)


class FrameSeparator(nn.Module):
    """The earlier network (--arch frames; runs 1 to 3, the one shipped first): a
    U-Net over frames only. A per-frame projection of both channels' band
    magnitudes, three halvings and doublings of the frame rate with skip
    connections, and a per-frame projection to one mask per source, channel and
    band. Frames run along the last axis throughout, so the graph needs no
    reshape but the first and the last."""

    def __init__(self, hidden=128, levels=3, kernel=5, local=False):
        super().__init__()

        def conv(cin, cout, k, stride=1):
            pad = (0, k // 2 if stride == 1 else 0)
            return nn.Sequential(nn.Conv2d(cin, cout, (1, k), (1, stride), pad, bias=False),
                                 nn.BatchNorm2d(cout), nn.ReLU())

        self.inp = nn.Sequential(nn.Conv2d(CHANNELS * BANDS, hidden, 1, bias=False), nn.BatchNorm2d(hidden), nn.ReLU())
        self.enc = nn.ModuleList([conv(hidden, hidden, kernel) for _ in range(levels + 1)])
        self.down = nn.ModuleList([conv(hidden, hidden, 2, 2) for _ in range(levels)])
        self.up = nn.ModuleList([nn.Sequential(nn.ConvTranspose2d(hidden, hidden, (1, 2), (1, 2), bias=False),
                                               nn.BatchNorm2d(hidden), nn.ReLU()) for _ in range(levels)])
        self.dec = nn.ModuleList([conv(hidden, hidden, kernel) for _ in range(levels)])
        self.out = nn.Conv2d(hidden, len(SOURCES) * CHANNELS * BANDS, 1)
        # The frame summary is too narrow to place every band's mask by itself: with `local`,
        # each mask logit also hears its own band's log magnitude over three frames.
        self.local = None
        if local:
            logits = len(SOURCES) * CHANNELS * BANDS
            self.local = nn.Conv2d(logits, logits, (1, 3), padding=(0, 1), groups=logits)
        # A fixed batch makes the final reshape a constant one (the runner reads no shape arithmetic).
        self.batch = None

    def forward(self, magnitude):
        batch = self.batch or magnitude.shape[0]
        # Both channels' bands as the channels of a one-row image: a 1x1 convolution
        # is a plain matrix product (a (bands, 1) kernel takes a much slower path).
        x = torch.log(magnitude + 1.0).reshape(batch, CHANNELS * BANDS, 1, -1)
        h0 = self.inp(x)                                   # (B, hidden, 1, T)
        h, skips = h0, []
        for enc, down in zip(self.enc, self.down):
            h = enc(h)
            skips.append(h)
            h = down(h)
        h = self.enc[-1](h)
        for up, dec in zip(self.up, self.dec):
            h = dec(up(h) + skips.pop())
        y = self.out(h + h0)
        if self.local is not None:
            y = y + self.local(torch.cat([x] * len(SOURCES), 1))
        return torch.softmax(y.reshape(batch, len(SOURCES), CHANNELS * BANDS, -1), 1)


class FrozenBatchNorm2d(nn.BatchNorm2d):
    """A batch norm that always normalises with its stored statistics."""

    def train(self, mode=True):
        return super().train(False)


def load_graph(model, path):
    """Loads an exported FrameSeparator graph's weights into `model` (same --hidden and --local).
    The export folded each convolution's batch norm into it: those convolutions take the
    folded weights, and their norms become frozen identities carrying the folded bias, so
    the network computes what the graph does and trains on from there."""
    import onnx
    from onnx import numpy_helper
    graph = onnx.load(path).graph
    weights = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in graph.initializer}
    folded = [n.input[1:] for n in graph.node
              if n.op_type == "Conv" and n.input[1] not in ("out.weight", "local.weight")]
    # The folded convolutions in the graph's (the forward pass's) order.
    blocks = [model.inp]
    for enc, down in zip(model.enc, model.down):
        blocks += [enc, down]
    blocks += [model.enc[-1], *model.dec]
    if len(folded) != len(blocks):
        raise SystemExit(f"{path}: {len(folded)} folded convolutions, the network has {len(blocks)}")
    for block, (weight, bias) in zip(blocks, folded):
        conv, norm = block[0], block[1]
        if conv.weight.shape != weights[weight].shape:
            raise SystemExit(f"{path}: {weight} is {tuple(weights[weight].shape)}, not {tuple(conv.weight.shape)}")
        frozen = FrozenBatchNorm2d(norm.num_features, eps=norm.eps)
        with torch.no_grad():
            conv.weight.copy_(weights[weight])
            frozen.weight.fill_(1.0)
            frozen.bias.copy_(weights[bias])
            frozen.running_mean.zero_()
            frozen.running_var.fill_(1.0 - norm.eps)
        block[1] = frozen
    named = {k: v for k, v in weights.items() if not k.startswith("onnx::")}
    state = model.state_dict()
    missing = [k for k in state if k.split(".")[0] in ("up", "out", "local") and k not in named
               and not k.endswith("num_batches_tracked")]
    if missing or any(k not in state for k in named):
        raise SystemExit(f"{path} does not match the network: {missing or sorted(set(named) - set(state))}")
    state.update(named)
    model.load_state_dict(state)


WINDOW = torch.hann_window(N_FFT, periodic=True)
BAND_TENSOR = torch.from_numpy(BAND_INDEX)


def stft(x):
    """(..., samples) -> complex (..., BINS + 1, frames), zero-padded centred frames."""
    shape = x.shape
    spectrum = torch.stft(x.reshape(-1, shape[-1]), N_FFT, HOP, window=WINDOW, center=True, pad_mode="constant",
                          return_complex=True)
    return spectrum.reshape(*shape[:-1], spectrum.shape[-2], spectrum.shape[-1])


def istft(spectrum, length):
    shape = spectrum.shape
    x = torch.istft(spectrum.reshape(-1, shape[-2], shape[-1]), N_FFT, HOP, window=WINDOW, center=True, length=length)
    return x.reshape(*shape[:-2], length)


def band_magnitude(spectrum):
    """complex (..., BINS + 1, frames) -> (..., BANDS, frames): the square root of
    each band's power (the Nyquist bin is left out)."""
    power = spectrum[..., :BINS, :].abs() ** 2
    bands = torch.zeros(*power.shape[:-2], BANDS, power.shape[-1])
    return torch.sqrt(bands.index_add_(power.dim() - 2, BAND_TENSOR, power))


def bin_masks(masks):
    """(batch, sources, channels * BANDS, frames) -> (batch, sources, channels, BINS + 1, frames);
    the Nyquist bin takes the last band's mask."""
    b, s, _, t = masks.shape
    m = masks.reshape(b, s, CHANNELS, BANDS, t)
    index = torch.from_numpy(np.append(BAND_INDEX, BAND_INDEX[-1]))
    return m.index_select(3, index)


def padded_frames(frames):
    return -(-frames // FRAME_MULTIPLE) * FRAME_MULTIPLE


# Above 0: the separator's Wiener step after the masks (--wiener-power; written to htdemucs.yaml),
# and the sources that keep their masked estimates (--masked-sources).
WIENER_POWER = 0.0
MASKED_SOURCES = ()
RIDGE_ABS, RIDGE_REL = 1e-10, 1e-6


def wiener(spectrum, masks, power, masked=()):
    """The separator's Wiener step (sound_utils_wiener.h): complex (C, BINS + 1, T) and bin masks
    (S, C, BINS + 1, T) -> complex (S, C, BINS + 1, T). The `masked` sources keep their masked
    estimates; for the others, each source's variance is the mean over channels of its masked power
    raised to power / 2, its spatial covariance per bin is summed over the segment, and each is
    v_j R_j (sum of v_k R_k)^-1 times what the masked sources leave of the mix, in double precision."""
    x = spectrum.to(torch.complex128).permute(1, 2, 0)          # (F, T, C)
    y = masks.to(torch.float64).permute(0, 2, 3, 1) * x[None]  # (S, F, T, C)
    keep = torch.tensor([name in masked for name in SOURCES])
    rest = x - y[keep].sum(0)
    share = y[~keep]
    energy = (share.abs() ** 2).mean(-1)                         # (S', F, T)
    v = energy if power == 2 else energy ** (power / 2)
    r = torch.einsum("sftc,sftd->sfcd", share, share.conj()) / (v.sum(-1)[..., None, None] + RIDGE_ABS)
    cov = torch.einsum("sft,sfcd->ftcd", v.to(torch.complex128), r)
    trace = cov.diagonal(dim1=-2, dim2=-1).real.sum(-1)
    eye = torch.eye(x.shape[-1], dtype=torch.complex128)
    cov = cov + (RIDGE_ABS + RIDGE_REL * trace)[..., None, None] * eye
    z = torch.linalg.solve(cov, rest[..., None])[..., 0]         # (F, T, C)
    out = y.clone()
    out[~keep] = torch.einsum("sft,sfcd,ftd->sftc", v.to(torch.complex128), r, z)
    return out.permute(0, 3, 1, 2).to(spectrum.dtype)


def separate_segment(model, segment):
    """(channels, samples) normalised audio -> (sources, channels, samples)."""
    spectrum = stft(segment)                                   # (C, BINS + 1, T)
    frames = spectrum.shape[-1]
    magnitude = F.pad(band_magnitude(spectrum), (0, padded_frames(frames) - frames))
    masks = bin_masks(model(magnitude[None]))[0, ..., :frames]  # (S, C, BINS + 1, T)
    if WIENER_POWER > 0:
        return istft(wiener(spectrum, masks, WIENER_POWER, MASKED_SOURCES), segment.shape[-1])
    return istft(masks * spectrum[None], segment.shape[-1])


def separate_song(model, mix):
    """The separator's procedure on a whole song: (channels, samples) float32 ->
    (sources, channels, samples), normalised by the song's channel average,
    7 s segments every (1 - OVERLAP) segments, triangle-weighted overlap-add."""
    mix = torch.from_numpy(mix)
    ref = mix.mean(0)
    mean, std = ref.mean(), ref.std()
    if std < 1e-8:
        return np.zeros((len(SOURCES),) + tuple(mix.shape), np.float32)
    x = (mix - mean) / std
    frames = x.shape[-1]
    length = int(RATE * SEGMENT_SECONDS)
    stride = max(1, int((1 - OVERLAP) * length))
    half = length // 2
    w = torch.tensor([i + 1 if i < half else length - i for i in range(length)], dtype=torch.float32)
    w = w / max(half, length - half)
    out = torch.zeros(len(SOURCES), CHANNELS, frames)
    total = torch.zeros(frames)
    with torch.no_grad():
        for offset in range(0, frames, stride):
            count = min(length, frames - offset)
            skip = (length - count) // 2
            start = offset - skip
            seg = torch.zeros(CHANNELS, length)
            lo, hi = max(0, start), min(frames, start + length)
            seg[:, lo - start:hi - start] = x[:, lo:hi]
            y = separate_segment(model, seg)
            out[..., offset:offset + count] += w[:count] * y[..., skip:skip + count]
            total[offset:offset + count] += w[:count]
    out = out / total
    return (out * std + mean).numpy()


def sdr(reference, estimate):
    """Signal-to-distortion ratio in dB over the whole song (both channels)."""
    num = float(np.sum(reference.astype(np.float64) ** 2))
    den = float(np.sum((reference.astype(np.float64) - estimate) ** 2))
    return 10 * math.log10((num + 1e-9) / (den + 1e-9))


def evaluate(model, songs, seconds=None):
    """Median SDR per source over the songs whose source is not silent."""
    model.eval()
    scores = {s: [] for s in SOURCES}
    for song in songs:
        mix = corpus.mix(song)
        if seconds:
            mix = mix[:, :int(seconds * RATE)]
        est = separate_song(model, mix)
        for i, name in enumerate(SOURCES):
            ref = corpus.stem(song, name)[:, :mix.shape[1]]
            if np.max(np.abs(ref)) < 1e-4:
                continue
            scores[name].append(sdr(ref, est[i]))
    model.train()
    return {s: (float(np.median(v)) if v else float("nan"), len(v)) for s, v in scores.items()}


BAND_STARTS = np.flatnonzero(np.diff(np.r_[-1, BAND_INDEX]))


def band_magnitude_np(x):
    """band_magnitude(stft(x)) for (..., samples) float32, in single precision
    (torch's STFT here is many times slower than scipy's float32 FFT)."""
    n = x.shape[-1]
    frames = n // HOP + 1
    pad = np.zeros(x.shape[:-1] + (n + N_FFT,), np.float32)
    pad[..., N_FFT // 2:N_FFT // 2 + n] = x
    framed = np.lib.stride_tricks.sliding_window_view(pad, N_FFT, axis=-1)[..., ::HOP, :][..., :frames, :]
    window = WINDOW.numpy()
    out = np.empty(x.shape[:-1] + (BANDS, frames), np.float32)
    for i in range(0, frames, 256):
        spectrum = scipy.fft.rfft(framed[..., i:i + 256, :] * window, axis=-1)[..., :BINS]
        power = spectrum.real ** 2 + spectrum.imag ** 2
        out[..., i:i + 256] = np.swapaxes(np.sqrt(np.add.reduceat(power, BAND_STARTS, axis=-1)), -1, -2)
    return out


def cache_song(song, folder):
    """Band magnitudes of a song's stems, (sources, channels, BANDS, frames) float16 in a
    .npy file, and the song's spread (standard deviation of the mix's channel average)."""
    name = os.path.basename(song.rstrip("/"))
    path = os.path.join(folder, name + ".npy")
    meta = os.path.join(folder, name + ".json")
    if os.path.exists(path) and os.path.exists(meta):
        return path, json.load(open(meta))["std"]
    stems = np.stack([corpus.stem(song, s) for s in SOURCES])
    std = float(stems.sum(0).mean(0).std())
    bands = band_magnitude_np(stems).astype(np.float16)
    np.save(path + ".part.npy", bands)
    os.replace(path + ".part.npy", path)
    json.dump({"std": std}, open(meta, "w"))
    return path, std


class Excerpts:
    """Random training excerpts in the band domain: the stems' band magnitudes,
    each divided by its own song's spread and scaled by a random gain, and the
    mixture's band magnitude as the square root of the summed powers (sources
    of unrelated phase add up in power). Half of the excerpts mix stems of
    different songs; channels are swapped at random. Each stem also takes a
    random smooth equaliser curve (up to `eq` natural-log units per cosine),
    since the test songs' instruments come from a sound font training never hears.
    With `hits`, that share of the excerpts also hears noise-burst drums (noise_hits)
    in the drum stem, added to it or in its place."""

    def __init__(self, cached, seed, eq=0.0, drop=0.0, hits=0.0):
        self.songs = [(np.load(path, mmap_mode="r"), std) for path, std in cached if std > 1e-4]
        self.rng = np.random.default_rng(seed)
        self.eq = eq
        self.drop = drop
        self.hits = hits
        self.bank = noise_hits(np.random.default_rng(seed + 1), 96, 300) if hits > 0 else None
        self.cosines = np.cos(np.pi * np.arange(1, 4)[:, None] * np.linspace(0, 1, BANDS)[None])

    def batch(self, size, frames):
        rng = self.rng
        stems = np.zeros((size, len(SOURCES), CHANNELS, BANDS, frames), np.float32)
        for b in range(size):
            base = rng.integers(len(self.songs))
            remix = rng.random() < 0.5
            scale = math.exp(rng.uniform(-0.5, 0.5))
            for s in range(len(SOURCES)):
                # A source left out now and then: songs without a bass or a lead line should
                # give a silent stem, not the low or high end of the others.
                if self.drop > 0 and rng.random() < self.drop:
                    continue
                bands, std = self.songs[rng.integers(len(self.songs)) if remix else base]
                total = bands.shape[-1]
                start = rng.integers(0, max(1, total - frames))
                piece = np.asarray(bands[s, :, :, start:start + frames], np.float32)
                if rng.random() < 0.5:
                    piece = piece[::-1]
                gain = rng.uniform(0.5, 1.5) * scale / std
                if self.eq > 0:
                    gain = gain * np.exp(rng.uniform(-self.eq, self.eq, 3) @ self.cosines)[:, None]
                stems[b, s, :, :, :piece.shape[-1]] = piece * gain
            if self.hits > 0 and rng.random() < self.hits:
                pattern = self.bank[rng.integers(len(self.bank))]
                start = rng.integers(0, pattern.shape[-1] - frames + 1)
                # From a few thousandths of a song's power, under the corpus's drums, to as much
                # as the whole song, where the bursts drown the rest.
                gain = math.exp(rng.uniform(math.log(0.1), 0.0)) * scale
                burst = np.asarray(pattern[:, :, start:start + frames], np.float32) * gain
                drums = stems[b, 0] if rng.random() < 0.5 else 0.0
                stems[b, 0] = np.sqrt(drums ** 2 + burst ** 2)
        stems = torch.from_numpy(stems)
        mix = torch.sqrt((stems ** 2).sum(1))
        return stems, mix


def noise_hits(rng, count, frames):
    """Band magnitudes (count, CHANNELS, BANDS, frames) float16 of noise-burst drum
    patterns, each of unit spread: snare-like hits of coloured noise on a random
    grid at 70 to 180 beats a minute, shorter brighter ticks between them, the same
    noise in both channels or not. The sound fonts' kits are cleaner than the drums
    of real recordings; without these a plain noise burst goes to the other stem."""
    length = frames * HOP
    bank = np.empty((count, CHANNELS, BANDS, frames), np.float16)
    t = np.arange(length) / RATE
    for k in range(count):
        beat = 60.0 / rng.uniform(70, 180)
        per_beat = rng.choice((1, 2, 4))
        step = beat / per_beat
        wide = rng.random() < 0.5
        noise = rng.standard_normal((CHANNELS if wide else 1, length))
        # A one-pole filter colours the noise: dark (towards 1), white (0) or bright (below 0).
        pole = rng.uniform(-0.7, 0.9)
        noise = scipy.signal.lfilter([1.0 - abs(pole)], [1.0, -pole], noise, axis=-1)
        envelope = np.zeros(length)
        phase = rng.uniform(0, step)
        for i, onset in enumerate(np.arange(phase, length / RATE, step)):
            on_beat = i % per_beat == 0
            if not on_beat and rng.random() < 0.3:
                continue
            decay = rng.uniform(0.03, 0.15) if on_beat else rng.uniform(0.005, 0.03)
            level = rng.uniform(0.5, 1.0) * (1.0 if on_beat else rng.uniform(0.2, 0.6))
            after = t >= onset
            envelope[after] += level * np.exp(-(t[after] - onset) / decay)
        x = (noise * envelope).astype(np.float32)
        x = np.broadcast_to(x, (CHANNELS, length)) / max(float(x.mean(0).std()), 1e-6)
        bank[k] = band_magnitude_np(np.ascontiguousarray(x))[..., :frames]
    return bank


def loss_of(model, stems, mix, weights=None, balance=False, kind="l1"):
    masks = model(mix)                                  # (B, S, C * BANDS, T)
    b, s, c, f, t = stems.shape
    estimate = masks * mix.reshape(b, 1, c * f, t)
    if kind == "sdr":
        # The measure itself, in the band domain: each excerpt's and source's error energy
        # against the source's own, in dB, so a quiet stem counts as much as a loud one, as
        # in a median over songs. The floor (a thousandth of the mix) keeps a silent source
        # from dividing by nothing and still charges what leaks into it; the constant keeps an
        # excerpt that is silent in every stem at 0 dB rather than 0/0.
        target = stems.reshape(b, s, c * f, t)
        error = ((estimate - target) ** 2).sum(dim=(2, 3))
        floor = 1e-3 * (mix ** 2).sum(dim=(1, 2, 3)).unsqueeze(1) + 1e-12
        ratio = 10 * torch.log10((error + floor) / ((target ** 2).sum(dim=(2, 3)) + floor))
        return ratio.mean() if weights is None else (ratio.mean(0) * weights).sum() / weights.sum()
    error = (estimate - stems.reshape(b, s, c * f, t)).abs().mean(dim=(0, 2, 3))
    if balance:
        # Each source's error relative to its own level in the batch: the measure of a stem
        # does not depend on its loudness, so a quiet source should not count for less.
        error = error / (stems.mean(dim=(0, 2, 3, 4)) + 0.01 * mix.mean())
    if weights is None:
        return error.mean()
    return (error * weights).sum() / weights.sum()


def source_values(text, option):
    """"bass=2,vocals=1.5" -> {source: value}; `option` names the flag in the error."""
    values = {}
    for item in filter(None, text.split(",")):
        source, _, value = item.partition("=")
        try:
            values[source] = float(value)
        except ValueError:
            source = None
        if source not in SOURCES:
            raise SystemExit(f"{option}: {item!r} is not source=number, a source one of {', '.join(SOURCES)}")
    return values


def source_weights(text):
    """"bass=2,vocals=1.5" -> a weight per source in SOURCES order (1 where not named)."""
    weights = dict.fromkeys(SOURCES, 1.0) | source_values(text, "--source-weights")
    return torch.tensor([weights[s] for s in SOURCES])


class Average:
    """An exponential moving average of the model's weights and batch statistics."""

    def __init__(self, model, decay):
        self.decay = decay
        self.state = {k: v.detach().clone() for k, v in model.state_dict().items()}

    @torch.no_grad()
    def update(self, model):
        for k, v in model.state_dict().items():
            if v.dtype.is_floating_point:
                self.state[k].mul_(self.decay).add_(v, alpha=1 - self.decay)
            else:
                self.state[k].copy_(v)

    def evaluate(self, model, songs, seconds):
        """Scores the averaged weights; the model keeps its own."""
        own = {k: v.clone() for k, v in model.state_dict().items()}
        model.load_state_dict(self.state)
        try:
            return evaluate(model, songs, seconds)
        finally:
            model.load_state_dict(own)


def export(model, folder):
    model.eval()
    model.batch = 1
    path = os.path.join(folder, "separator.onnx")
    example = torch.rand(1, CHANNELS, BANDS, 8 * FRAME_MULTIPLE)
    torch.onnx.export(model, example, path, input_names=["magnitude"], output_names=["masks"],
                      dynamic_axes={"magnitude": {3: "frames"}, "masks": {3: "frames"}}, opset_version=13,
                      do_constant_folding=True)
    # The runner's library must read the graph and agree with torch.
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    net.setInput(probe.numpy())
    got = net.forward()
    with torch.no_grad():
        want = model(probe).numpy()
    error = float(np.max(np.abs(got - want)))
    if error > 1e-4:
        raise RuntimeError(f"the runner's library disagrees with torch by {error}")
    with open(os.path.join(folder, "htdemucs.yaml"), "w") as f:
        f.write("# Spectrogram-mask separator trained by tools/training/train_separator.py.\n")
        f.write("graph: separator.onnx\n")
        f.write(f"samplerate: {RATE}\n")
        f.write(f"audio_channels: {CHANNELS}\n")
        f.write("sources: [" + ", ".join(SOURCES) + "]\n")
        f.write("spectrogram:\n")
        f.write(f"  n_fft: {N_FFT}\n")
        f.write(f"  hop_length: {HOP}\n")
        f.write(f"  frame_multiple: {FRAME_MULTIPLE}\n")
        f.write("  bands: [" + ", ".join(f"[{a}, {w}]" for a, w in BAND_LAYOUT) + "]\n")
    write_wiener_power(folder)
    return error


def write_wiener_power(folder):
    """Sets the Wiener step of folder's htdemucs.yaml to WIENER_POWER and MASKED_SOURCES (none at 0)."""
    path = os.path.join(folder, "htdemucs.yaml")
    with open(path) as f:
        lines = [line for line in f if not line.startswith(("  wiener_power:", "  masked_sources:"))]
    if WIENER_POWER > 0:
        lines.append(f"  wiener_power: {WIENER_POWER:g}\n")
        if MASKED_SOURCES:
            lines.append("  masked_sources: [" + ", ".join(MASKED_SOURCES) + "]\n")
    with open(path, "w") as f:
        f.writelines(lines)


def oracle_scores(songs, seconds=None):
    """What the network's masks could reach at best: each band's share of the true stems'
    band magnitudes, and of their powers, as the masks, with the mixture's phase; median
    SDR per source as evaluate() gives it, for both."""
    kinds = {"magnitude shares": 1, "power shares": 2}
    scores = {kind: {s: [] for s in SOURCES} for kind in kinds}
    for song in songs:
        mix = corpus.mix(song)
        if seconds:
            mix = mix[:, :int(seconds * RATE)]
        refs = [corpus.stem(song, name)[:, :mix.shape[1]] for name in SOURCES]
        bands = torch.stack([band_magnitude(stft(torch.from_numpy(np.ascontiguousarray(r)))) for r in refs])
        spectrum = stft(torch.from_numpy(np.ascontiguousarray(mix)))
        for kind, exponent in kinds.items():
            shares = bands ** exponent
            shares = shares / shares.sum(0, keepdim=True).clamp(min=1e-12)  # (S, C, BANDS, T)
            masks = bin_masks(shares.reshape(1, len(SOURCES), CHANNELS * BANDS, -1))[0]
            est = istft(masks * spectrum[None], mix.shape[1]).numpy()
            for i, name in enumerate(SOURCES):
                if np.max(np.abs(refs[i])) >= 1e-4:
                    scores[kind][name].append(sdr(refs[i], est[i]))
    return {kind: {s: (float(np.median(v)) if v else float("nan"), len(v)) for s, v in by.items()}
            for kind, by in scores.items()}


def temper_graph(source, target, temperature):
    """Copies an exported separator.onnx with its mask logits divided by `temperature` before
    the softmax over the sources: above 1 the masks are softer, so a band the network is unsure
    of is shared between the sources rather than given to one (the L1 loss trains confident
    masks). A Mul by a constant, an operator the runner reads; the contract is unchanged."""
    import onnx
    from onnx import helper, numpy_helper
    graph = onnx.load(source)
    nodes = list(graph.graph.node)
    if any(n.name == "mask_temperature" for n in nodes):
        raise SystemExit(f"{source} is tempered already: temper the graph it was made from")
    at = [i for i, n in enumerate(nodes) if n.op_type == "Softmax" and list(n.output) == ["masks"]]
    if len(at) != 1:
        raise SystemExit(f"{source}: no single softmax answering \"masks\"")
    softmax = nodes[at[0]]
    scale = numpy_helper.from_array(np.array(1.0 / temperature, np.float32), "mask_temperature_scale")
    graph.graph.initializer.append(scale)
    tempered = softmax.input[0] + "_tempered"
    nodes.insert(at[0], helper.make_node("Mul", [softmax.input[0], scale.name], [tempered], name="mask_temperature"))
    softmax.input[0] = tempered
    del graph.graph.node[:]
    graph.graph.node.extend(nodes)
    onnx.checker.check_model(graph)
    onnx.save(graph, target)


def judged(graph, args, error, started):
    """The figures a graph made from exported ones carries in its record: the runner's agreement,
    the validation songs' scores and the test split's, measured once."""
    valid = corpus.songs("valid", args.corpus)[:args.valid_songs]
    scores = evaluate(graph, valid, args.valid_seconds)
    test_songs = corpus.songs("test", args.corpus)[:args.test_songs]
    test = evaluate(graph, test_songs, args.test_seconds)
    return {
        "runner_agreement_max_abs": error,
        **({"wiener_power": WIENER_POWER, "masked_sources": list(MASKED_SOURCES)} if WIENER_POWER > 0 else {}),
        "valid_songs": len(valid),
        "valid_seconds_per_song": args.valid_seconds,
        "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()},
        "test_songs": len(test_songs),
        "test_seconds_per_song": args.test_seconds,
        "test_median_sdr_db": {s: round(v, 2) for s, (v, _) in test.items()},
        "test_songs_per_source": {s: n for s, (_, n) in test.items()},
        "seconds": round(time.time() - started),
    }


def write_record(target, record, key):
    with open(os.path.join(target, "provenance.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(json.dumps(record[key]), flush=True)


def check_bass(bass, temperatures):
    """The bass mask comes from a second graph or from the main one's logits at a temperature."""
    if bass is not None and "bass" in temperatures:
        raise SystemExit("the bass mask is --bass-from's: it takes no temperature here")
    if bass is None and "bass" not in temperatures:
        raise SystemExit("without --bass-from the bass mask is the --bag graph's own: give its temperature")


def bag_graphs(main, bass, target, temperatures=None):
    """Writes one graph answering `main`'s masks, except the bass: its mask is `bass`'s, and the
    other sources share what it leaves in `main`'s proportions, so the masks still sum to one.
    `temperatures` ({source: temperature}) takes a source's part of those proportions from
    `main`'s mask logits softened at that temperature instead (`main` must be a tempered graph).
    With `bass` None the bass mask is `main`'s own at temperatures["bass"]: one network, run once.
    Both graphs read the same input. Only Conv, Div, Mul, Concat and further Softmaxes are
    added, operators the runner reads; the contract is unchanged."""
    import onnx
    from onnx import compose, helper, numpy_helper
    bass_at = SOURCES.index("bass")
    temperatures = dict(temperatures or {})
    check_bass(bass, temperatures)
    parts = []
    for prefix, path in (("main_", main), ("bass_", bass)):
        if path is None:
            continue
        model = compose.add_prefix(onnx.load(path), prefix)
        model.graph.input[0].name = "magnitude"
        for node in model.graph.node:
            node.input[:] = ["magnitude" if i == prefix + "magnitude" else i for i in node.input]
        parts.append(model)
    merged = parts[0]
    for part in parts[1:]:
        merged.graph.node.extend(part.graph.node)
        merged.graph.initializer.extend(part.graph.initializer)
        merged.graph.value_info.extend(part.graph.value_info)
    del merged.graph.output[:]
    n = len(SOURCES)
    main_masks = "main_masks"
    if temperatures:
        tempered = [node for node in merged.graph.node if node.name == "main_mask_temperature"]
        softmax = [node for node in merged.graph.node
                   if node.op_type == "Softmax" and list(node.output) == ["main_masks"]]
        if len(tempered) != 1 or len(softmax) != 1:
            raise SystemExit(f"{main}: not a tempered graph (see --temper)")

        def softened(source, output):
            scale = np.array(1.0 / temperatures[source], np.float32)
            merged.graph.initializer.append(numpy_helper.from_array(scale, f"bag_{source}_scale"))
            softer = helper.make_node("Softmax", [f"bag_{source}_logits"], [output], name=f"bag_{source}_softmax")
            softer.attribute.extend(softmax[0].attribute)
            merged.graph.node.extend([
                helper.make_node("Mul", [tempered[0].input[0], f"bag_{source}_scale"], [f"bag_{source}_logits"],
                                 name=f"bag_{source}_temperature"), softer])

        if bass is None:
            softened("bass", "bass_masks")                            # read below as a bass graph's masks
    own = [s for s in SOURCES if s in temperatures and s != "bass"]
    if own:
        pick = np.zeros((n, n * (1 + len(own)), 1, 1), np.float32)
        for k in range(n):
            pick[k, k] = 1.0                                          # main's masks, unless softened below
        for at, source in enumerate(own, 1):
            softened(source, f"{source}_masks")
            k = SOURCES.index(source)
            pick[k, k] = 0.0
            pick[k, at * n + k] = 1.0
        merged.graph.initializer.append(numpy_helper.from_array(pick, "bag_swap"))
        merged.graph.node.extend([
            helper.make_node("Concat", ["main_masks"] + [f"{s}_masks" for s in own], ["bag_pair"], name="bag_pair",
                             axis=1),
            helper.make_node("Conv", ["bag_pair", "bag_swap"], ["bag_main"], name="bag_swap", kernel_shape=[1, 1])])
        main_masks = "bag_main"
    others = np.ones((n, n, 1, 1), np.float32)
    others[:, bass_at] = 0.0                                          # every row: the sum of the other sources
    pick = np.zeros((n, 2 * n, 1, 1), np.float32)
    for k in range(n):
        pick[k, k if k != bass_at else n + k] = 1.0                   # rescaled main, or the bass graph's bass
    tiny = np.full(n, 1e-20, np.float32)                             # no 0/0 where main's rest underflows
    merged.graph.initializer.extend([numpy_helper.from_array(others, "bag_others"),
                                     numpy_helper.from_array(tiny, "bag_tiny"),
                                     numpy_helper.from_array(pick, "bag_pick")])
    merged.graph.node.extend([
        helper.make_node("Conv", ["bass_masks", "bag_others"], ["bag_rest"], name="bag_rest", kernel_shape=[1, 1]),
        helper.make_node("Conv", [main_masks, "bag_others", "bag_tiny"], ["bag_main_rest"], name="bag_main_rest",
                         kernel_shape=[1, 1]),
        helper.make_node("Div", ["bag_rest", "bag_main_rest"], ["bag_ratio"], name="bag_ratio"),
        helper.make_node("Mul", [main_masks, "bag_ratio"], ["bag_scaled"], name="bag_scaled"),
        helper.make_node("Concat", ["bag_scaled", "bass_masks"], ["bag_both"], name="bag_both", axis=1),
        helper.make_node("Conv", ["bag_both", "bag_pick"], ["masks"], name="bag_pick", kernel_shape=[1, 1]),
    ])
    merged.graph.output.extend([helper.make_tensor_value_info("masks", onnx.TensorProto.FLOAT,
                                                                     [1, n, CHANNELS * BANDS, "frames"])])
    onnx.checker.check_model(merged)
    onnx.save(merged, target)


def unbag_graph(bagged, role, target):
    """Writes the graph that gave `role`'s part ("main" or "bass") to a graph of bag_graphs: its
    nodes, weights and shapes with their prefix taken off, answering "masks". Bagging the parts
    again with the same temperatures gives the bagged file back byte for byte."""
    import onnx
    prefix = role + "_"
    model = onnx.load(bagged)
    graph = model.graph

    def own(items):
        kept = [copy.deepcopy(item) for item in items if item.name.startswith(prefix)]
        for item in kept:
            item.name = item.name[len(prefix):]
        return kept

    nodes = own(list(graph.node))
    if not nodes:
        raise SystemExit(f"{bagged}: no {role} graph in it (not a bagged graph?)")
    for node in nodes:
        node.input[:] = [i[len(prefix):] if i.startswith(prefix) else i for i in node.input]
        node.output[:] = [o[len(prefix):] if o.startswith(prefix) else o for o in node.output]
    parts = own(list(graph.initializer)), own(list(graph.value_info))
    del graph.node[:], graph.initializer[:], graph.value_info[:]
    graph.node.extend(nodes)
    graph.initializer.extend(parts[0])
    graph.value_info.extend(parts[1])
    onnx.checker.check_model(model)
    onnx.save(model, target)


def source_temperatures(args):
    """--temperatures "drums=1,vocals=3.33" (and --vocals-temperature) as {source: temperature}."""
    temperatures = source_values(args.temperatures, "--temperatures")
    if not all(t > 0 for t in temperatures.values()):
        raise SystemExit(f"--temperatures: {args.temperatures!r} holds a temperature not above 0")
    if args.vocals_temperature:
        temperatures["vocals"] = args.vocals_temperature
    return temperatures


def bag(args):
    """--bag: the bagged graph of two exported ones (or of one, its bass at its own temperature),
    checked against them, judged and recorded."""
    torch.set_num_threads(args.threads)
    target = os.path.abspath(args.out)
    sources = {"main": os.path.abspath(args.bag)}
    if args.bass_from:
        sources["bass"] = os.path.abspath(args.bass_from)

    if target in {os.path.dirname(p) for p in sources.values()}:
        raise SystemExit("--out must be another folder than the graphs' own")
    temperatures = source_temperatures(args)                          # a bad one stops before --out is made
    check_bass(sources.get("bass"), temperatures)
    started = time.time()
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    bag_graphs(sources["main"], sources.get("bass"), path, temperatures)
    shutil.copyfile(os.path.join(os.path.dirname(sources["main"]), "htdemucs.yaml"),
                    os.path.join(target, "htdemucs.yaml"))
    write_wiener_power(target)
    graph = Graph(path, args.threads)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    with torch.no_grad():
        masks = {role: Graph(p, args.threads)(probe) for role, p in sources.items()}
        main = masks["main"]
        if temperatures:  # sources softened from the main graph's logits, which are log(masks) + a constant
            import onnx
            from onnx import numpy_helper
            scale = [numpy_helper.to_array(i) for i in onnx.load(sources["main"]).graph.initializer
                     if i.name == "mask_temperature_scale"][0]
            logits = torch.log(main)
            if "bass" not in masks:
                masks["bass"] = torch.softmax(logits / (float(scale) * temperatures["bass"]), 1)
            for source, temperature in temperatures.items():
                k = SOURCES.index(source)
                main[:, k] = torch.softmax(logits / (float(scale) * temperature), 1)[:, k]
        bass = masks["bass"]
        at = SOURCES.index("bass")
        rest = [k for k in range(len(SOURCES)) if k != at]
        want = main.clone()
        want[:, rest] = main[:, rest] / main[:, rest].sum(1, keepdim=True) * (1 - bass[:, at:at + 1])
        want[:, at] = bass[:, at]
        error = float(torch.max(torch.abs(graph(probe) - want)))
    if error > 1e-4:
        raise RuntimeError(f"the bagged graph disagrees with its graphs by {error}")
    softer = "".join(f", its {s} at temperature {t:g}" for s, t in temperatures.items())
    network = ("two separators in one graph: the bass of one, the other sources of the other" if args.bass_from
               else "one separator, each source's share at its own temperature")
    record = {"network": network + softer,
              "script": "tools/training/train_separator.py", "script_commit": provenance.git_commit(), "graphs": {}}
    for role, p in sources.items():
        with open(os.path.join(os.path.dirname(p), "provenance.json")) as f:
            part = json.load(f)
        part["graph_sha256"] = provenance.sha256(p)
        record["graphs"][role] = part
    record["bagged"] = judged(graph, args, error, started)
    write_record(target, record, "bagged")


def unbag(args):
    """--unbag: one graph of a bagged separator.onnx in a folder of its own, with the record the
    bag kept of it, so that it can be bagged again (another bass or temperatures)."""
    source = os.path.abspath(args.unbag)
    target = os.path.abspath(args.out)
    if os.path.dirname(source) == target:
        raise SystemExit("--out must be another folder than the graph's own")
    with open(os.path.join(os.path.dirname(source), "provenance.json")) as f:
        record = json.load(f)
    if args.role not in record.get("graphs", {}):
        raise SystemExit(f"{source}: its record holds no {args.role} graph")
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    unbag_graph(source, args.role, path)
    shutil.copyfile(os.path.join(os.path.dirname(source), "htdemucs.yaml"), os.path.join(target, "htdemucs.yaml"))
    part = record["graphs"][args.role]
    part["unbagged"] = {"script_commit": provenance.git_commit(), "role": args.role,
                        "from_graph_sha256": provenance.sha256(source),
                        "graph_sha256_before_bagging": part.pop("graph_sha256", None)}
    write_record(target, part, "unbagged")


class Graph(nn.Module):
    """An exported separator.onnx through the runner's library, for judging a
    shipped graph the way the validation judges the network in training."""

    def __init__(self, path, threads):
        super().__init__()
        import cv2
        cv2.setNumThreads(threads)
        self.net = cv2.dnn.readNetFromONNX(path)

    def forward(self, magnitude):
        self.net.setInput(magnitude.numpy())
        return torch.from_numpy(self.net.forward().copy())


def temper(args):
    """--temper: the tempered copy of an exported graph, judged and recorded like an export."""
    torch.set_num_threads(args.threads)
    source = os.path.dirname(os.path.abspath(args.temper))
    target = os.path.abspath(args.out)
    if source == target:
        raise SystemExit("--out must be another folder than the graph's own")
    started = time.time()
    os.makedirs(target, exist_ok=True)
    path = os.path.join(target, "separator.onnx")
    temper_graph(args.temper, path, args.temperature)
    shutil.copyfile(os.path.join(source, "htdemucs.yaml"), os.path.join(target, "htdemucs.yaml"))
    write_wiener_power(target)
    graph = Graph(path, args.threads)
    probe = torch.rand(1, CHANNELS, BANDS, 304) * 20
    with torch.no_grad():
        logits = torch.log(Graph(args.temper, args.threads)(probe).clamp(min=1e-30))
        want = torch.softmax(logits / args.temperature, 1)
        error = float(torch.max(torch.abs(graph(probe) - want)))
    if error > 1e-4:
        raise RuntimeError(f"the tempered graph disagrees with the tempered masks by {error}")
    with open(os.path.join(source, "provenance.json")) as f:
        record = json.load(f)
    record["tempered"] = {
        "script_commit": provenance.git_commit(),
        "temperature": args.temperature,
        "from_graph_sha256": provenance.sha256(args.temper),
        **judged(graph, args, error, started),
    }
    write_record(target, record, "tempered")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--corpus", default=None, help="corpus root (default $TB_CORPUS_DIR or ~/.cache/tabulette/corpus)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..", "models", "demucs"))
    p.add_argument("--cache", default=os.path.expanduser("~/.cache/tabulette/separator-cache"),
                   help="band magnitudes of the training songs (outside the repository)")
    p.add_argument("--seed", type=int, default=57)
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--arch", choices=("2d", "frames"), default="2d",
                   help="the 2-D U-Net, or the earlier U-Net over frames only")
    p.add_argument("--width", type=int, default=16, help="feature channels at full resolution")
    p.add_argument("--hidden", type=int, default=128, help="channels of the frame network (--arch frames)")
    p.add_argument("--local", action="store_true",
                   help="the frame network's mask logits also hear their own band (--arch frames)")
    p.add_argument("--source-weights", default="",
                   help="loss weight per source, e.g. bass=2 (the others 1)")
    p.add_argument("--balance", action="store_true",
                   help="weigh each source's loss by the inverse of its level in the batch")
    p.add_argument("--ema", type=float, default=0.0,
                   help="validate and export an exponential moving average of the weights with this decay")
    p.add_argument("--eq", type=float, default=0.0, help="strength of the random equaliser per stem")
    p.add_argument("--drop", type=float, default=0.0, help="chance that an excerpt leaves out each source")
    p.add_argument("--hits", type=float, default=0.0, help="chance that an excerpt's drums hear noise-burst hits")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--valid-every", type=int, default=500)
    p.add_argument("--valid-songs", type=int, default=12)
    p.add_argument("--valid-seconds", type=float, default=30.0)
    p.add_argument("--test-songs", type=int, default=None, help="judge only the first N test songs")
    p.add_argument("--test-seconds", type=float, default=None, help="judge only this much of each test song")
    p.add_argument("--checkpoint-every", type=int, default=100)
    p.add_argument("--checkpoints", default=None, help="folder of checkpoint.pt and last.pt (default: the cache)")
    p.add_argument("--train-songs", type=int, default=None, help="use only the first N training songs")
    p.add_argument("--init", default=None, help="start from this checkpoint (an earlier run's checkpoint.pt)")
    p.add_argument("--init-graph", default=None,
                   help="start from an exported separator.onnx of --arch frames (its batch norms stay frozen)")
    p.add_argument("--loss", choices=("l1", "sdr"), default="l1",
                   help="l1: distance of the band magnitudes; sdr: each excerpt's band-domain SDR per source")
    p.add_argument("--max-seconds", type=float, default=None,
                   help="stop training after this long (the steps run are recorded)")
    p.add_argument("--export-checkpoint", default=None,
                   help="skip training: export this checkpoint (the run's own, when time ran out) and judge it")
    p.add_argument("--judge-graph", default=None,
                   help="only measure this exported separator.onnx on the validation songs and stop")
    p.add_argument("--temperature", type=float, default=1.0,
                   help="with --judge-graph or --temper: divide the graph's mask logits by this before the softmax")
    p.add_argument("--temper", default=None,
                   help="only write this exported separator.onnx with --temperature to --out, judge it on the "
                        "validation songs, measure the test split and extend its folder's provenance record")
    p.add_argument("--bag", default=None,
                   help="only write one graph of this exported separator.onnx with the bass mask of --bass-from "
                        "(else its own, at --temperatures' bass) to --out, judge it on the validation songs, "
                        "measure the test split and record the graphs")
    p.add_argument("--bass-from", default=None, help="with --bag: the exported separator.onnx that gives the bass")
    p.add_argument("--unbag", default=None,
                   help="only write the --role graph of this bagged separator.onnx, and its record, to --out")
    p.add_argument("--role", choices=("main", "bass"), default="main", help="with --unbag: which graph")
    p.add_argument("--vocals-temperature", type=float, default=None,
                   help="with --bag: the vocals' share from the --bag graph's mask logits at this temperature")
    p.add_argument("--temperatures", default="",
                   help="with --bag: sources' shares from the --bag graph's mask logits at their own temperatures "
                        "(drums=1,vocals=3.33)")
    p.add_argument("--wiener-power", type=float, default=0.0,
                   help="judge with, and write to htdemucs.yaml, the separator's Wiener step after the masks at "
                        "this power (1: the sources' magnitudes as their variances; 0: the masks alone)")
    p.add_argument("--masked-sources", default="",
                   help="with --wiener-power: sources that keep their masked estimates (bass), the step sharing "
                        "what they leave among the others")
    p.add_argument("--judge-oracle", action="store_true",
                   help="only measure the best the masks could do (the true stems' band shares) on the validation "
                        "songs and stop")
    args = p.parse_args()
    if args.temperature <= 0:
        raise SystemExit("--temperature must be above 0")
    if args.wiener_power < 0:
        raise SystemExit("--wiener-power must be at least 0")
    global WIENER_POWER, MASKED_SOURCES
    WIENER_POWER = args.wiener_power
    MASKED_SOURCES = tuple(name for name in args.masked_sources.split(",") if name)
    if any(name not in SOURCES for name in MASKED_SOURCES):
        raise SystemExit(f"--masked-sources takes names of {', '.join(SOURCES)}")
    if MASKED_SOURCES and WIENER_POWER <= 0:
        raise SystemExit("--masked-sources goes with --wiener-power")
    if args.temper:
        temper(args)
        return
    if args.unbag:
        unbag(args)
        return
    if args.bass_from and not args.bag:
        raise SystemExit("--bass-from goes with --bag")
    if args.bag:
        bag(args)
        return
    if args.judge_graph or args.judge_oracle:
        torch.set_num_threads(args.threads)
        songs = corpus.songs("valid", args.corpus)[:args.valid_songs]
        if args.judge_oracle:
            judged = oracle_scores(songs, args.valid_seconds)
        else:
            with tempfile.TemporaryDirectory() as scratch:
                graph = args.judge_graph
                if args.temperature != 1.0:
                    graph = os.path.join(scratch, "separator.onnx")
                    temper_graph(args.judge_graph, graph, args.temperature)
                judged = {"graph": evaluate(Graph(graph, args.threads), songs, args.valid_seconds)}
        for name, scores in judged.items():
            print(f"valid, {name}: " + ", ".join(f"{s} {v:.2f}" for s, (v, _) in scores.items())
                  + f" (mean {np.nanmean([v for v, _ in scores.values()]):.2f})", flush=True)
        return

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    random.seed(args.seed)
    np.random.seed(args.seed)
    started = time.time()

    train = corpus.songs("train", args.corpus)[:args.train_songs]
    valid = corpus.songs("valid", args.corpus)[:args.valid_songs]
    folder = os.path.join(args.cache, os.path.basename(os.path.normpath(corpus.root(args.corpus))), "train")
    os.makedirs(folder, exist_ok=True)
    checkpoints = args.checkpoints or args.cache
    os.makedirs(checkpoints, exist_ok=True)
    fork = multiprocessing.get_context("fork")
    with fork.Pool(args.threads, initializer=torch.set_num_threads, initargs=(1,)) as pool:
        cached = pool.starmap(cache_song, [(song, folder) for song in train])
    print(f"cached {len(cached)} training songs in {time.time() - started:.0f}s", flush=True)
    data = Excerpts(cached, args.seed, args.eq, args.drop, args.hits)

    # Channels-last runs torch's CPU convolutions and their gradients markedly faster here.
    model = (FrameSeparator(args.hidden, local=args.local) if args.arch == "frames" else Separator(args.width)).to(
        memory_format=torch.channels_last)
    init_sha256 = None
    if args.init:
        init_sha256 = provenance.sha256(args.init)
        model.load_state_dict(torch.load(args.init)["state"])
    if args.init_graph:
        if args.arch != "frames" or args.init:
            raise SystemExit("--init-graph starts a --arch frames network, without --init")
        init_sha256 = provenance.sha256(args.init_graph)
        load_graph(model, args.init_graph)
    if args.export_checkpoint:
        state = torch.load(args.export_checkpoint)
        args.steps = state["step"]
        model.load_state_dict(state["state"])
    print(f"{len(train)} training songs, {len(valid)} validation songs, "
          f"{sum(p.numel() for p in model.parameters()) / 1e6:.2f}M parameters", flush=True)
    weights = source_weights(args.source_weights) if args.source_weights else None
    average = Average(model, args.ema) if args.ema else None
    opt = torch.optim.Adam(model.parameters(), args.lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, args.lr, total_steps=args.steps, pct_start=0.05)
    # Excerpt lengths (frames, a multiple of FRAME_MULTIPLE) of about 3 to 6 s.
    lengths = (128, 192, 256)
    rng = random.Random(args.seed)
    best, best_state, best_step, history = -1e9, None, None, []
    running = 0.0
    first = args.steps + 1 if args.export_checkpoint else 1
    # Reading the excerpts costs about a quarter of a step: a thread reads the next
    # few batches, in the same order, while the network trains on this one.
    prepared = queue.Queue(maxsize=3)
    threading.Thread(target=lambda: [prepared.put(data.batch(args.batch, rng.choice(lengths)))
                                     for _ in range(first, args.steps + 1)], daemon=True).start()
    if (args.init or args.init_graph) and not args.export_checkpoint:
        # The starting point competes in the selection too.
        scores = evaluate(model, valid, args.valid_seconds)
        history.append({"step": 0, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
        best = float(np.nanmean([v for v, _ in scores.values()]))
        best_state, best_step = {k: v.clone() for k, v in model.state_dict().items()}, 0
        print(f"valid step 0: {history[-1]['valid_median_sdr_db']} (mean {best:.2f}) {time.time() - started:.0f}s",
              flush=True)
    last = args.steps
    skipped = 0
    for step in range(first, args.steps + 1):
        if args.max_seconds and time.time() - started > args.max_seconds:
            last = step - 1
            break
        stems, mix = prepared.get()
        loss = loss_of(model, stems, mix, weights, args.balance, args.loss)
        if torch.isfinite(loss):
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            if average:
                average.update(model)
            running = 0.98 * running + 0.02 * loss.item() if step > 1 else loss.item()
        else:
            # One bad batch must not turn every weight into NaN, and the moving average with them.
            skipped += 1
            print(f"step {step}: loss {loss.item()}, not applied ({skipped} so far)", flush=True)
        sched.step()
        if step % 25 == 0:
            print(f"step {step} loss {running:.4f} {time.time() - started:.0f}s", flush=True)
        if step % args.checkpoint_every == 0:
            torch.save({"step": step, "state": model.state_dict()}, os.path.join(checkpoints, "last.pt"))
        out_of_time = args.max_seconds and time.time() - started > args.max_seconds
        if step % args.valid_every == 0 or step == args.steps or out_of_time:
            scores = average.evaluate(model, valid, args.valid_seconds) if average else evaluate(
                model, valid, args.valid_seconds)
            mean = float(np.nanmean([v for v, _ in scores.values()]))
            history.append({"step": step, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
            print(f"valid step {step}: " + ", ".join(f"{s} {v:.2f}" for s, (v, _) in scores.items())
                  + f" (mean {mean:.2f}) {time.time() - started:.0f}s", flush=True)
            if mean > best:
                best, best_step = mean, step
                best_state = {k: v.clone() for k, v in (average.state if average else model.state_dict()).items()}
                torch.save({"step": step, "state": best_state}, os.path.join(checkpoints, "checkpoint.pt"))

    if best_state is not None:
        model.load_state_dict(best_state)
    else:
        scores = evaluate(model, valid, args.valid_seconds)
        history.append({"step": last, "valid_median_sdr_db": {s: round(v, 2) for s, (v, _) in scores.items()}})
    os.makedirs(args.out, exist_ok=True)
    error = export(model, args.out)
    trained = time.time() - started
    test_songs = corpus.songs("test", args.corpus)[:args.test_songs]
    test = evaluate(model, test_songs, args.test_seconds)
    manifest_path = os.path.join(corpus.root(args.corpus), "manifest.json")
    manifest = json.load(open(manifest_path)) if os.path.exists(manifest_path) else {}
    record = {
        "network": ("spectrogram-mask U-Net over frames" if args.arch == "frames" else
                    "spectrogram-mask 2-D U-Net over bands and frames") + " (band magnitudes in, band masks out)",
        "script": "tools/training/train_separator.py",
        "script_commit": provenance.git_commit(),
        "seed": args.seed,
        "steps_run": last,
        "steps_not_applied": skipped,
        "exported_step": best_step if best_state is not None else last,
        "init_checkpoint_sha256": init_sha256,
        "arguments": {k: v for k, v in vars(args).items() if k not in ("corpus", "out", "cache", "checkpoints")},
        "corpus": {"root": os.path.basename(os.path.normpath(corpus.root(args.corpus))), "seed": manifest.get("seed"),
                   "generator": manifest.get("generator"), "train_songs": len(train),
                   "valid_songs_used": len(valid), "test_songs": len(test_songs)},
        "parameters": sum(p.numel() for p in model.parameters()),
        "torch": torch.__version__,
        "machine": f"{platform.machine()}, {os.cpu_count()} cores shared, {args.threads} torch threads, nice",
        "training_seconds": round(trained),
        "runner_agreement_max_abs": error,
        "valid_history": history,
        "test_seconds_per_song": args.test_seconds,
        "test_median_sdr_db": {s: round(v, 2) for s, (v, _) in test.items()},
        "test_songs_per_source": {s: n for s, (_, n) in test.items()},
    }
    with open(os.path.join(args.out, "provenance.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(json.dumps(record["test_median_sdr_db"]), flush=True)


if __name__ == "__main__":
    main()
