"""The rhythm network: beats, downbeats, tempo and beats per bar from log-mel frames.

Contract of both routes (one graph serves the portable manifest and the kit's
DownbeatTrackerCondMPS): input "input_melspec" [1, 4096, 131], per frame the 128
scaled log-mel bands (100 frames per second) and the 3 hint columns of the kit's
tracker (beat, downbeat, beat that is not a downbeat: 1 on a hinted frame, else 0);
outputs "output_beats", "output_beats_no_downbeats", "output_downbeats" [1, 4096, 1]
(probabilities), "output_tempo" [1, 4096, 251] (class k = k BPM) and "output_bpb"
[1, 4096, 13] (class k = k beats a bar), softmax over the classes.

Shape: the 131 columns of a frame are the channels of two short convolutions over
time; a stack of residual, non-causal dilated convolutions over time (kernel 5,
dilations 1 .. 2^(levels-1)) sees about 80 s around every frame with 11 levels; its
summed skip outputs feed three 1x1 heads; the tempo and bar heads add scores from the
mean of the whole window to every frame's. The beat head is one softmax over (no beat,
beat that is not a downbeat, downbeat), so the three beat outputs are consistent:
beats = the two beat classes together.

Everything is written in 2-D convolutions, element-wise operations, a global mean,
softmax, transpose and reshapes to constant shapes, the operators the project's network
runner (OpenCV dnn 4.6) reads; nothing reads a shape or indexes a tensor in the graph.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

FRAMES, COLUMNS, BANDS, HINTS = 4096, 131, 128, 3
TEMPO_CLASSES, BPB_CLASSES = 251, 13
OUTPUTS = ("output_beats", "output_beats_no_downbeats", "output_downbeats", "output_tempo", "output_bpb")


class Block(nn.Module):
    """A dilated convolution over time, merged back into the stream by a 1x1 convolution."""

    def __init__(self, channels, kernel, dilation, dropout):
        super().__init__()
        pad = (kernel - 1) // 2
        self.conv = nn.Conv2d(channels, channels, (kernel, 1), padding=(pad * dilation, 0), dilation=(dilation, 1))
        self.merge = nn.Conv2d(channels, channels, 1)
        self.drop = nn.Dropout2d(dropout)

    def forward(self, x):
        h = self.merge(self.drop(F.elu(self.conv(x))))
        return x + h, h


class RhythmNetwork(nn.Module):
    """Frames in as channels: [batch, 131, T, 1]; every convolution runs over time only."""

    def __init__(self, channels=32, levels=11, kernel=5, dropout=0.1):
        super().__init__()
        self.front = nn.Sequential(
            nn.Conv2d(COLUMNS, channels, (3, 1), padding=(1, 0)), nn.ELU(),
            nn.Conv2d(channels, channels, (3, 1), padding=(1, 0)), nn.ELU(), nn.Dropout2d(dropout))
        self.blocks = nn.ModuleList(Block(channels, kernel, 2 ** i, dropout) for i in range(levels))
        self.beat = nn.Conv2d(channels, 3, 1)
        self.tempo = nn.Conv2d(channels, TEMPO_CLASSES, 1)
        self.bpb = nn.Conv2d(channels, BPB_CLASSES, 1)
        # Tempo and metre hold over long stretches: each class head also hears the mean
        # of the window, added to every frame's scores.
        self.tempo_window = nn.Conv2d(channels, TEMPO_CLASSES, 1)
        self.bpb_window = nn.Conv2d(channels, BPB_CLASSES, 1)

    def trunk(self, image):
        """image [batch, 131, T, 1] -> the summed skip features [batch, C, T, 1]."""
        h = self.front(image)
        skip = 0
        for block in self.blocks:
            h, s = block(h)
            skip = skip + s
        return F.elu(skip)

    def heads(self, skip):
        """Beat, tempo and bar logits [b, classes, T, 1] of the skip features."""
        mean = F.adaptive_avg_pool2d(skip, 1)
        return (self.beat(skip), self.tempo(skip) + self.tempo_window(mean), self.bpb(skip) + self.bpb_window(mean))

    def logits(self, x, every=1, with_skip=False):
        """x: [batch, frames, 131] -> beat [b, 3, T], tempo [b, 251, T / every], bpb [b, 13, T / every]
        logits (the class heads at every `every`-th frame), and with `with_skip` the skip
        features [b, C, T]. The same network as trunk and heads, run as 1-D convolutions over
        time: on the CPU several times faster than the 2-D ones of the exported graph, for training."""
        def conv(layer, h):
            return F.conv1d(h, layer.weight.squeeze(3), layer.bias, padding=layer.padding[0],
                            dilation=layer.dilation[0])

        def drop(layer, h):
            return F.dropout1d(h, layer.p, self.training)

        front = self.front
        h = drop(front[4], F.elu(conv(front[2], F.elu(conv(front[0], x.transpose(1, 2))))))
        skip = 0
        for block in self.blocks:
            s = conv(block.merge, drop(block.drop, F.elu(conv(block.conv, h))))
            h, skip = h + s, skip + s
        skip = F.elu(skip)
        mean = skip.mean(2, keepdim=True)
        some = skip[:, :, ::every]
        heads = (conv(self.beat, skip), conv(self.tempo, some) + conv(self.tempo_window, mean),
                 conv(self.bpb, some) + conv(self.bpb_window, mean))
        return heads + (skip,) if with_skip else heads


def widened(net, channels):
    """A copy of `net` with `channels` channels that answers exactly as `net` does: the new
    channels hear the old ones (fresh weights) but no old channel or head hears them yet (zero
    weights), so training starts from the old network and can use the room it is given."""
    if channels < net.front[0].out_channels:
        raise ValueError(f"a trunk of {net.front[0].out_channels} channels cannot grow to {channels}")
    wide = RhythmNetwork(channels, len(net.blocks), net.blocks[0].conv.kernel_size[0], net.front[4].p)
    with torch.no_grad():
        for src, dst in zip(net.modules(), wide.modules()):
            if not isinstance(src, nn.Conv2d):
                continue
            cout, cin = src.weight.shape[:2]
            dst.weight[:cout, cin:] = 0     # old outputs never hear the new channels
            dst.weight[:cout, :cin] = src.weight
            dst.bias[:cout] = src.bias
            dst.bias[cout:] = 0
    return wide


class TempoFrom(nn.Module):
    """The beats and downbeats of `net` with the tempo head (and with `bar`, the bar head)
    of `tempo_net`: a run that weighs the class losses fully learns them but loses the
    downbeats on the shared layers, so the shipped graph runs both trunks and takes from
    each what it learnt."""

    def __init__(self, net, tempo_net, bar=False):
        super().__init__()
        self.net = net
        self.tempo_net = tempo_net
        self.bar = bar

    def trunk(self, image):
        return self.net.trunk(image), self.tempo_net.trunk(image)

    def heads(self, skips):
        beat, _, bpb = self.net.heads(skips[0])
        _, tempo, bpb2 = self.tempo_net.heads(skips[1])
        return beat, tempo, bpb2 if self.bar else bpb

    def logits(self, x, every=1):
        beat, _, bpb = self.net.logits(x, every)
        _, tempo, bpb2 = self.tempo_net.logits(x, every)
        return beat, tempo, bpb2 if self.bar else bpb


class Exported(nn.Module):
    """The graph both routes load: fixed shapes [1, 4096, 131] in, the five outputs out."""

    def __init__(self, net):
        super().__init__()
        self.net = net
        # Picks the beat outputs out of the beat softmax: 1x1 convolutions with fixed
        # weights (indexing a tensor would need a Gather the runner does not read).
        pick = torch.tensor([[0.0, 1.0, 1.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]).reshape(3, 3, 1, 1)
        self.register_buffer("pick", pick)

    def forward(self, x):
        net = self.net
        image = x.reshape(1, FRAMES, COLUMNS, 1).permute(0, 2, 1, 3)  # [1, 131, T, 1]
        beat, tempo, bpb = net.heads(net.trunk(image))
        beat = torch.softmax(beat, 1)                                   # [1, 3, T, 1]
        outputs = [F.conv2d(beat, self.pick[k:k + 1]).reshape(1, FRAMES, 1) for k in range(3)]
        for scores, classes in ((tempo, TEMPO_CLASSES), (bpb, BPB_CLASSES)):
            p = torch.softmax(scores, 1).permute(0, 2, 1, 3)            # [1, T, classes, 1]
            outputs.append(p.reshape(1, FRAMES, classes))
        return tuple(outputs)


def export(net, path):
    """Writes the ONNX graph of `net` (eval mode) to `path`: opset 13, fixed shapes."""
    net = net.eval()
    model = Exported(net).eval()
    example = torch.zeros(1, FRAMES, COLUMNS)
    with torch.no_grad():
        torch.onnx.export(model, example, path, opset_version=13, input_names=["input_melspec"],
                          output_names=list(OUTPUTS), do_constant_folding=True)
    import onnx
    graph = onnx.load(path)
    onnx.checker.check_model(graph)
    ops = sorted({n.op_type for n in graph.graph.node})
    banned = {"Shape", "Gather", "Unsqueeze", "Squeeze", "ConstantOfShape", "Expand", "Where"} & set(ops)
    if banned:
        raise SystemExit(f"{path}: operators the runner cannot read: {sorted(banned)}")
    return ops


BAR_POOL, BAR_LAGS = 4, 320                  # 25 frames a second; lags up to 12.8 s
BAR_BEATS = [m / 2 for m in range(1, 17)]    # 0.5 .. 8 beats


def shifted_copies():
    """Fixed convolution weights: `shift` makes channel c*lags + L of x_c(t + L), `tile`
    channel c*lags + L of x_c(t), for the two channels and lags 0 .. BAR_LAGS."""
    lags = BAR_LAGS + 1
    shift = torch.zeros(2 * lags, 1, lags, 1)
    tile = torch.zeros(2 * lags, 2, 1, 1)
    for c in range(2):
        tile[c * lags:(c + 1) * lags, c] = 1.0
        for lag in range(lags):
            shift[c * lags + lag, 0, lag, 0] = 1.0
    return shift, tile


def lag_reader(multiples):
    """read[L, i*251 + k]: the weight of lag L (pooled frames) in the value at `multiples[i]`
    beats of tempo k, linearly interpolated between the two nearest lags (tempi from 30 BPM)."""
    read = torch.zeros(BAR_LAGS + 1, len(multiples) * TEMPO_CLASSES)
    for i, m in enumerate(multiples):
        for k in range(30, TEMPO_CLASSES):
            lag = m * 6000.0 / BAR_POOL / k
            low = int(lag)
            if low + 1 <= BAR_LAGS:
                read[low, i * TEMPO_CLASSES + k] += 1.0 - (lag - low)
                read[low + 1, i * TEMPO_CLASSES + k] += lag - low
    return read


def autocovariances(beat_probabilities, shift, tile):
    """The window's autocovariances [b, 2 * (BAR_LAGS + 1)] of the downbeat and the beat
    probabilities (max-pooled to 25 frames a second, less their mean), lags 0 .. BAR_LAGS."""
    b = beat_probabilities.shape[0]
    pair = torch.cat([beat_probabilities[:, 2:3], beat_probabilities[:, 1:2] + beat_probabilities[:, 2:3]], 1)
    pooled = F.max_pool2d(pair, (BAR_POOL, 1))                          # [b, 2, T/4, 1]
    # Less the window's mean: what repeats stands out from a level every beat shares
    # (a click track's downbeat activation is high on every click, highest on the accent).
    pooled = pooled - F.adaptive_avg_pool2d(pooled, 1)
    # Zero-padded on both sides by the convolution, the copy shifted by L read from BAR_LAGS on.
    frames = pooled.shape[2]
    shifted = F.conv2d(pooled, shift, padding=(BAR_LAGS, 0), groups=2)[:, :, BAR_LAGS:BAR_LAGS + frames]
    return F.adaptive_avg_pool2d(shifted * F.conv2d(pooled, tile), 1).reshape(b, 2 * (BAR_LAGS + 1))


class BarHead(nn.Module):
    """Beats per bar of a whole window from how its downbeats and beats repeat.

    The trunk's own bar head hardly learns the metre, though the downbeat activations
    carry it: sampled at the true beats they give the bar length of nearly every song.
    This head reads the window's autocovariances of the downbeat and beat probabilities
    (pooled to 25 frames a second) at 0.5 .. 8 beats, a beat being weighted over the
    window's mean tempo distribution; each read is divided by the lag-0 value, and one
    linear layer (or two, with a hidden layer) turns these 34 numbers into bar-class scores.

    Built from convolutions with fixed weights (the shifted copies), element-wise
    products, global means, products with constant matrices, softmax and reshapes to
    constant shapes: operators the network runner reads."""

    def __init__(self, hidden=0):
        super().__init__()
        lags = BAR_LAGS + 1
        shift, tile = shifted_copies()
        self.register_buffer("shift", shift, persistent=False)
        self.register_buffer("tile", tile, persistent=False)
        read = lag_reader(BAR_BEATS)
        beats = len(BAR_BEATS)
        self.register_buffer("read", read, persistent=False)
        gather = torch.zeros(beats * TEMPO_CLASSES, beats)           # sums each beat count's block
        for i in range(beats):
            gather[i * TEMPO_CLASSES:(i + 1) * TEMPO_CLASSES, i] = 1.0
        self.register_buffer("gather", gather, persistent=False)
        self.register_buffer("lag0", torch.zeros(lags, beats).index_fill_(0, torch.tensor([0]), 1.0), persistent=False)
        self.register_buffer("unit", torch.zeros(lags, 1).index_fill_(0, torch.tensor([0]), 1.0), persistent=False)
        inputs = 2 * (beats + 1)
        self.linear = nn.Linear(inputs, BPB_CLASSES) if not hidden else nn.Sequential(
            nn.Linear(inputs, hidden), nn.ELU(), nn.Linear(hidden, BPB_CLASSES))

    def features(self, beat_probabilities, tempo_logits):
        """beat softmax [b, 3, T, 1] and tempo logits [b, 251, T, 1] -> [b, 34]."""
        b = beat_probabilities.shape[0]
        lags = BAR_LAGS + 1
        ac = autocovariances(beat_probabilities, self.shift, self.tile)
        tempo = torch.softmax(F.adaptive_avg_pool2d(tempo_logits, 1).reshape(b, TEMPO_CLASSES), 1)
        weights = torch.cat([tempo] * len(BAR_BEATS), 1)                   # the tempo weights, per beat count
        out = []
        for c in range(2):
            x = ac[:, c * lags:(c + 1) * lags]
            out += [((x @ self.read) * weights) @ self.gather / (x @ self.lag0 + 1e-6), x @ self.unit]
        return torch.cat(out, 1)

    def forward(self, beat_probabilities, tempo_logits):
        """-> bar-class scores [b, 13, 1, 1]."""
        return self.linear(self.features(beat_probabilities, tempo_logits)).reshape(-1, BPB_CLASSES, 1, 1)


class WithBarHead(nn.Module):
    """A network (or TempoFrom) whose bar scores come from a BarHead, the same at every
    frame of a window."""

    def __init__(self, net, bar):
        super().__init__()
        self.net = net
        self.bar = bar

    def trunk(self, image):
        return self.net.trunk(image)

    def heads(self, skips):
        beat, tempo, _ = self.net.heads(skips)
        # Zero scores at every frame (a 1x1 convolution with zero weights) plus the window's.
        frames = F.conv2d(beat, torch.zeros(BPB_CLASSES, 3, 1, 1))
        return beat, tempo, frames + self.bar(torch.softmax(beat, 1), tempo)

    def logits(self, x, every=1):
        beat, tempo, _ = self.net.logits(x, 1)
        bar = self.bar(torch.softmax(beat, 1).unsqueeze(3), tempo.unsqueeze(3)).reshape(-1, BPB_CLASSES, 1)
        tempo = tempo[:, :, ::every]
        return beat, tempo, bar.expand(-1, -1, tempo.shape[2])


TEMPO_BEAT_READS = (0.5, 1, 1.5, 2, 3, 4)    # beats at which the beat probabilities are read
TEMPO_DOWN_READS = (1, 2, 3, 4, 6, 8)        # and the downbeat probabilities


class TempoHead(nn.Module):
    """An octave-aware bias on the tempo scores of a whole window, the same at every frame.

    The tempo trunk mostly finds the tempo up to an octave: fast songs read at half tempo,
    some slow ones at double. For every tempo class k this head reads the window's evidence
    for k against 2k and k/2: the window's mean tempo scores at k, 2k and k/2, the
    autocovariances of the beat probabilities at 0.5 .. 4 beats of tempo k and of the
    downbeat probabilities at 1 .. 8 beats (each divided by its lag-0 value), the class's
    place on a log-tempo scale, and the window's beat and downbeat levels. A small network
    shared by all classes (1x1 convolutions over the class axis) turns these into a score
    added to the class at every frame, so the output stays a softmax over the classes.

    Built from the operators of BarHead: fixed convolutions, element-wise operations,
    global means, products with constant matrices and reshapes to constant shapes."""

    def __init__(self, hidden=16):
        super().__init__()
        lags, k = BAR_LAGS + 1, TEMPO_CLASSES
        shift, tile = shifted_copies()
        self.register_buffer("shift", shift, persistent=False)
        self.register_buffer("tile", tile, persistent=False)
        self.register_buffer("read_beat", lag_reader(TEMPO_BEAT_READS), persistent=False)
        self.register_buffer("read_down", lag_reader(TEMPO_DOWN_READS), persistent=False)
        # The lag-0 values, as many times as there are reads (the runner divides equal shapes only).
        unit = torch.zeros(lags, len(TEMPO_BEAT_READS) * k)
        unit[0] = 1.0
        self.register_buffer("unit", unit, persistent=False)
        self.register_buffer("first", torch.eye(lags)[:, :1], persistent=False)
        # The window's mean scores at k (less their mean over the classes), at 2k and at k/2.
        octave = torch.zeros(k, 3 * k)
        for c in range(k):
            octave[:, c] -= 1.0 / k
            octave[c, c] += 1.0
            if 2 * c < k:
                octave[:, k + c] -= 1.0 / k
                octave[2 * c, k + c] += 1.0
            octave[:, 2 * k + c] -= 1.0 / k
            octave[c // 2, 2 * k + c] += 0.5
            octave[(c + 1) // 2, 2 * k + c] += 0.5
        self.register_buffer("octave", octave, persistent=False)
        # Per class: log(k / 100), its square, whether 2k is a class (added to zeros).
        scale = torch.log(torch.clamp(torch.arange(k, dtype=torch.float32), min=1.0) / 100.0)
        constants = torch.cat([scale, scale ** 2, (2 * torch.arange(k) < k).float()])
        self.register_buffer("constants", constants, persistent=False)
        self.register_buffer("blank", torch.zeros(lags, 3 * k), persistent=False)
        # The window's beat and downbeat levels (lag-0 values and mean beat probability), per class.
        self.register_buffer("spread", torch.eye(3).repeat_interleave(k, 1), persistent=False)
        self.inputs = len(TEMPO_BEAT_READS) + len(TEMPO_DOWN_READS) + 3 + 3 + 3
        self.net = nn.Sequential(nn.Conv2d(self.inputs, hidden, 1), nn.ELU(), nn.Conv2d(hidden, 1, 1))

    def features(self, beat_probabilities, tempo_logits):
        """beat softmax [b, 3, T, 1] and tempo logits [b, 251, T, 1] -> [b, inputs, 251, 1]."""
        b, lags, k = beat_probabilities.shape[0], BAR_LAGS + 1, TEMPO_CLASSES
        ac = autocovariances(beat_probabilities, self.shift, self.tile)
        down, beat = ac[:, :lags], ac[:, lags:]
        down0, beat0 = down @ self.first, beat @ self.first
        level = F.adaptive_avg_pool2d(beat_probabilities[:, 1:2] + beat_probabilities[:, 2:3], 1).reshape(b, 1)
        mean = F.adaptive_avg_pool2d(tempo_logits, 1).reshape(b, k)
        parts = [beat @ self.read_beat / (beat @ self.unit + 1e-6), down @ self.read_down / (down @ self.unit + 1e-6),
                 mean @ self.octave,
                 beat @ self.blank + self.constants, torch.cat([beat0, down0, level], 1) @ self.spread]
        return torch.cat(parts, 1).reshape(b, self.inputs, k, 1)

    def forward(self, beat_probabilities, tempo_logits):
        """-> tempo-class scores [b, 251, 1, 1], to add to every frame's."""
        return self.net(self.features(beat_probabilities, tempo_logits)).reshape(-1, TEMPO_CLASSES, 1, 1)
