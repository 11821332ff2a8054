"""The chord and key network: its fixed front end, its learned part, and the whole
graph in the contract both routes read.

Contract (one 60-second window):
  in   "input"        1 x 1323000  mono audio at 22050 Hz, zeros past the end
       "beats"        1 x 2 x 2584 1.0 on beat frames (row 0) and downbeat frames (row 1)
       "segmentation" 1 x 2584     1.0 on segment boundaries, always on frame 0
  out  "mask"         1 x 1292     1.0 for the first (marks - 1) rows: the segments that a
                                   later mark closes; the kit's collector and the portable
                                   timeline both count the rows from its sum
       "chord_type"   1 x 1292 x 409  per segment, ALPHA x log-probability of each chord
                                   class; the decoders add transition scores to these as
                                   they are, so their scale sets how readily a chord changes
       "key"          1 x 1292 x 35   per segment, the log-probability of each key (the
                                   same row for every segment of a window)
Row k belongs to the segment that starts at the (k+1)-th mark.

Only operators the network runner reads: no indexing or shape-reading ones. Segment
pooling therefore works on constants and products: a running count of the marks is a
convolution with ones, the frame-to-segment assignment is relu(1 - |count - 1 - k|)
against a constant ramp, pooling is a matrix product.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

RATE, HOP, WINDOW, FRAMES = 22050, 512, 1323000, 2584
CHORDS, KEYS = 409, 35
# Semitone bins of the front end: MIDI 24 (C1, 32.7 Hz) to 107 (B7), seven octaves.
LOW, BINS = 24, 84
# The cache keeps MARGIN more bins on each side, so that a transposition of up to
# MARGIN semitones is a shift of the cached bins.
MARGIN = 6
GAMMA = 100.0  # log(1 + GAMMA * magnitude): a partial at -40 dB sits near log 2
# Rows out. The kit keeps beats at least 0.1 s apart, so a window holds at most 1201
# boundaries; the portable route's beat decoder stays far below that.
SEGMENTS = FRAMES // 2


def octave_freqs(low, octave):
    """The 12 semitone frequencies of one octave group, from MIDI note low + octave."""
    return [440.0 * 2.0 ** ((low + octave + i - 69) / 12.0) for i in range(12)]


def octave_kernels(freqs, rate):
    """Windowed cosine and sine pairs [24, L] for one octave at `rate`, cosines in rows 0-11
    and sines in rows 12-23. Each kernel spans Q periods (constant Q: a semitone apart
    resolves) and is scaled so a unit sinusoid at its frequency reads as magnitude 1."""
    q = 1.0 / (2.0 ** (1.0 / 12.0) - 1.0)
    lengths = [int(math.ceil(q * rate / f)) for f in freqs]
    size = lengths[0] + lengths[0] % 2
    w = np.zeros((24, size))
    for i, (f, n) in enumerate(zip(freqs, lengths)):
        window = np.hanning(n + 2)[1:-1]
        t = (np.arange(n) - (n - 1) / 2.0) / rate
        start = size // 2 - n // 2
        w[i, start:start + n] = window * np.cos(2 * np.pi * f * t) * 2.0 / window.sum()
        w[12 + i, start:start + n] = window * np.sin(2 * np.pi * f * t) * 2.0 / window.sum()
    return w


def bank(low, bins):
    """The front end's kernels, one group per octave: [(weights [24, 1, 1, L]), ...]."""
    groups = []
    for octave in range(0, bins, 12):
        w = octave_kernels(octave_freqs(low, octave), RATE)
        groups.append(w.astype(np.float32).reshape(24, 1, 1, w.shape[1]))
    return groups


class FrontEnd(nn.Module):
    """Audio [1, N] -> magnitudes [1, bins, 1, N // HOP + 1]; frame f centred on sample f * HOP."""

    def __init__(self, low=LOW, bins=BINS):
        super().__init__()
        self.banks = nn.ParameterList(
            [nn.Parameter(torch.from_numpy(w), requires_grad=False) for w in bank(low, bins)])
        pairs = np.zeros((12, 24, 1, 1), np.float32)
        for i in range(12):
            pairs[i, i] = pairs[i, 12 + i] = 1.0
        self.pairs = nn.Parameter(torch.from_numpy(pairs), requires_grad=False)

    def forward(self, audio):
        x = audio.view(1, 1, 1, -1)
        out = []
        for w in self.banks:
            y = F.conv2d(x, w, stride=(1, HOP), padding=(0, int(w.shape[-1]) // 2))
            out.append(torch.sqrt(F.conv2d(y * y, self.pairs)))
        return torch.cat(out, 1)


def compress(magnitudes):
    return torch.log(1.0 + GAMMA * magnitudes)


def log_probabilities(x, dim):
    """log_softmax; in the exported graph the log of the probabilities plus a floor, since the
    runner's LogSoftmax takes the log of probabilities that underflow to 0 (-inf) for the
    classes a confident network rules out. The floor (1e-30) lies far below any class that
    can win, so the decoded chords and keys are those of the trained network."""
    if torch.onnx.is_in_onnx_export():
        return torch.log(torch.softmax(x, dim) + 1e-30)
    return torch.log_softmax(x, dim)


def constant(array):
    return torch.from_numpy(np.ascontiguousarray(array, dtype=np.float32))


class ChordNet(nn.Module):
    """The learned part: log magnitudes, beat rows and boundary marks -> the three outputs."""

    def __init__(self, width=128, seg_width=256, glob=64):
        super().__init__()
        self.f1 = nn.Conv2d(BINS + 2, width, (1, 3), padding=(0, 1))
        self.f2 = nn.Conv2d(width, width, (1, 3), padding=(0, 2), dilation=(1, 2))
        self.attend = nn.Conv2d(width, 1, 1)
        self.glob = nn.Conv2d(width, glob, 1)
        self.key = nn.Conv2d(glob, KEYS, 1)
        pooled = BINS + width + 1 + glob
        self.s1 = nn.Conv2d(pooled, seg_width, (1, 3), padding=(0, 1))
        self.s2 = nn.Conv2d(seg_width, seg_width, (1, 3), padding=(0, 2), dilation=(1, 2))
        self.s3 = nn.Conv2d(seg_width, seg_width, (1, 3), padding=(0, 4), dilation=(1, 4))
        self.chord = nn.Conv2d(seg_width, CHORDS, 1)
        self.drop = nn.Dropout(0.2)
        # Scale of the chord scores against the decoders' transition scores; set after training.
        self.register_buffer("alpha", torch.tensor(1.0))

    @staticmethod
    def ones(rows, columns):
        return constant(np.ones((rows, columns)))

    @staticmethod
    def ramp(segments):
        """[2, S]: a product with [value, 1] gives value - 1 - k in column k."""
        return constant(np.stack([np.ones(segments), -1.0 - np.arange(segments)]))

    @classmethod
    def beside_ones(cls, column, rows):
        return torch.cat([column.view(rows, 1), cls.ones(rows, 1)], 1)

    def pool(self, count, frames, glob, segments):
        """One window: the mean frame features of each segment, with log of its length and
        the window's summary, as [C + 1 + G, S]. count [1, T] (marks up to each frame),
        frames [C, T]. The sums are a 1x1 convolution whose weights are the assignment
        (frames as its input channels): the runner does those fast, products of two
        computed matrices slowly."""
        t, c = int(frames.shape[1]), int(frames.shape[0])
        ramp = self.ramp(segments).transpose(0, 1).reshape(segments, 2, 1, 1)
        offsets = F.conv2d(torch.cat([count.view(1, 1, 1, t), self.ones(1, t).view(1, 1, 1, t)], 1), ramp)  # [1,S,1,T]
        assign = F.relu(1.0 - torch.abs(offsets)).view(segments, t, 1, 1)
        with_ones = torch.cat([frames, self.ones(1, t)], 0).view(1, c + 1, 1, t)  # the ones count the frames
        sums = F.conv2d(with_ones.permute(0, 3, 2, 1), assign)  # [1, S, 1, C + 1]
        n = sums[:, :, :, c:c + 1]
        n = n + F.relu(1.0 - n)  # empty rows divide by 1
        means = (sums[:, :, :, :c] / n).permute(0, 3, 2, 1).reshape(c, segments)
        summary = torch.matmul(glob.view(-1, 1), self.ones(1, segments))
        return torch.cat([means, torch.log(n).reshape(1, segments), summary], 0)

    @staticmethod
    def pool_batch(count, frames, glob, segments):
        """pool for a training batch, by indexing (never exported): the same sums in a
        fraction of the time. count [B, T], frames [B, C, T]."""
        b, c, t = frames.shape
        ids = (count - 1.0).round().long().clamp(0, segments - 1)  # [B, T]
        sums = torch.zeros(b, segments, c + 1, dtype=frames.dtype)
        with_ones = torch.cat([frames.transpose(1, 2), torch.ones(b, t, 1)], 2)
        sums = sums.scatter_add(1, ids.unsqueeze(2).expand(b, t, c + 1), with_ones)
        n = sums[:, :, c:]
        n = n + F.relu(1.0 - n)
        means = (sums[:, :, :c] / n).transpose(1, 2)
        summary = glob.view(b, -1, 1).expand(b, glob.shape[1], segments)
        return torch.cat([means, torch.log(n).transpose(1, 2), summary], 1)

    def forward(self, logmag, beats, seg, segments=SEGMENTS):
        """logmag [B, BINS, 1, T], beats [B, 2, T], seg [B, T] -> mask [B, S], chord [B, S, 409],
        key [B, S, 35]; chord holds alpha x log-probabilities."""
        b, t = int(logmag.shape[0]), int(logmag.shape[3])
        x = torch.cat([logmag, beats.view(b, 2, 1, t)], 1)
        h = F.relu(self.f1(x))
        h = F.relu(self.f2(h)) + h
        width = int(h.shape[1])
        weights = torch.softmax(self.attend(h).view(b, 1, t), 2)
        glob = F.relu(self.glob(torch.matmul(h.view(b, width, t), weights.view(b, t, 1)).view(b, width, 1, 1)))
        key = log_probabilities(self.key(glob).view(b, 1, KEYS), 2)

        past = np.zeros((1, 1, 2 * t - 1), np.float32)
        past[..., :t] = 1.0
        if b == 1:
            count = F.conv1d(seg.view(b, 1, t), constant(past), padding=t - 1).view(b, t)
        else:
            count = torch.cumsum(seg, 1)
        frames = torch.cat([logmag.view(b, BINS, t), h.view(b, width, t)], 1)
        if b == 1:
            pooled = self.pool(count, frames.view(-1, t), glob, segments)
        else:
            pooled = self.pool_batch(count, frames, glob, segments)
        s = pooled.view(b, -1, 1, segments)
        s = F.relu(self.s1(self.drop(s)))
        s = F.relu(self.s2(s)) + s
        s = F.relu(self.s3(s)) + s
        logits = self.chord(self.drop(s)).view(b, CHORDS, segments).transpose(1, 2)
        chord = self.alpha * log_probabilities(logits, 2)
        keys = torch.matmul(key.view(b, KEYS, 1), self.ones(1, segments)).transpose(1, 2)
        left = torch.matmul(self.beside_ones(count[:, t - 1:t], b), self.ramp(segments))  # marks - 1 - k
        mask = F.relu(left) - F.relu(left - 1.0)
        return mask, chord, keys


class Whole(nn.Module):
    """The exported graph: the front end, then the learned part."""

    def __init__(self, net):
        super().__init__()
        self.front = FrontEnd()
        self.net = net

    def forward(self, audio, beats, segmentation):
        logmag = compress(self.front(audio))
        return self.net(logmag, beats, segmentation)


# Operators the exported graph may hold: all read by the network runner.
ALLOWED_OPS = {"Abs", "Add", "Concat", "Constant", "Conv", "Div", "Log", "LogSoftmax", "MatMul", "Mul", "Relu",
               "Reshape", "Slice", "Softmax", "Sqrt", "Sub", "Transpose"}


def export(net, path):
    """Writes the whole network as ONNX (opset 13); returns the operator set it holds."""
    import onnx
    whole = Whole(net).eval()
    inputs = (torch.zeros(1, WINDOW), torch.zeros(1, 2, FRAMES), torch.zeros(1, FRAMES))
    inputs[2][0, 0] = 1.0
    with torch.no_grad():
        torch.onnx.export(whole, inputs, path, input_names=["input", "beats", "segmentation"],
                          output_names=["mask", "chord_type", "key"], opset_version=13, do_constant_folding=True)
    model = onnx.load(path)
    ops = {n.op_type for n in model.graph.node}
    if not ops <= ALLOWED_OPS:
        raise RuntimeError(f"the exported graph holds operators the runner may not read: {sorted(ops - ALLOWED_OPS)}")
    onnx.checker.check_model(model)
    return ops


class Spectrum(nn.Module):
    def __init__(self):
        super().__init__()
        self.front = FrontEnd()

    def forward(self, audio):
        return compress(self.front(audio))


def export_front_end(path):
    """The fixed front end alone (audio in, log magnitudes out): what the benchmark sets
    the whole network against."""
    with torch.no_grad():
        torch.onnx.export(Spectrum().eval(), (torch.zeros(1, WINDOW),), path, input_names=["input"],
                          output_names=["spectrum"], opset_version=13, do_constant_folding=True)
