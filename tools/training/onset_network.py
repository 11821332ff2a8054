"""The onset network OnsetDetectionCNN: one onset activation for the middle of 15 frames.

Contract (the kit's onset strategies and its streaming onset module): input "input1"
[3, 80, 15], three 80-band mel spectra compressed to log10(1 + x) (transforms of 1024,
2048 and 4096 samples, 100 frames per second), 15 frames centred on the frame to rate;
output "output1" [1, 1], the probability that a note starts on that frame.

Shape: two convolutions over frequency and time with max-pooling over frequency, then a
dense layer written as a convolution over everything left and a 1x1 output; no padding
in time, so run over a longer spectrogram the same network rates every frame at once
(training does that), and run on one 15-frame window it rates the middle one.
The strip graph OnsetDetectionCNNStrip is that: the same weights on "input1" [1, 3, 80, 270]
rating frames 7 .. 262 at once ("output1" [1, 256]), so that a caller rating every frame of
a song shares the convolutions' columns between neighbouring windows.
Operators: Conv, Relu, MaxPool, Sigmoid, Reshape to constant shapes (what the runner reads).
"""
import torch
import torch.nn as nn

SPECTRA, BANDS, CONTEXT = 3, 80, 15
STRIP = 270  # frames of one strip call: 256 windows


class OnsetNetwork(nn.Module):
    def __init__(self, first=10, second=20, dense=64, dropout=0.3):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(SPECTRA, first, (7, 3)), nn.ReLU(), nn.MaxPool2d((3, 1)),   # 80 -> 74 -> 24 bands
            nn.Conv2d(first, second, (3, 3)), nn.ReLU(), nn.MaxPool2d((3, 1)),    # 24 -> 22 -> 7 bands
            nn.Dropout2d(dropout),
            nn.Conv2d(second, dense, (7, CONTEXT - 4)), nn.ReLU(), nn.Dropout2d(dropout),
            nn.Conv2d(dense, 1, 1))

    def forward(self, x):
        """x [batch, 3, 80, T] -> onset logits [batch, T - 14] for frames 7 .. T - 8."""
        return self.body(x)[:, 0, 0, :]


class Exported(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        y = torch.sigmoid(self.net.body(x.reshape(1, SPECTRA, BANDS, CONTEXT)))
        return y.reshape(1, 1)


class ExportedStrip(nn.Module):
    def __init__(self, net, frames):
        super().__init__()
        self.net, self.windows = net, frames - CONTEXT + 1

    def forward(self, x):
        return torch.sigmoid(self.net.body(x)).reshape(1, self.windows)


def export(net, path, frames=None):
    """The window graph, or with `frames` the strip graph of that many frames."""
    net = net.eval()
    module, example = Exported(net), torch.zeros(SPECTRA, BANDS, CONTEXT)
    if frames is not None:
        module, example = ExportedStrip(net, frames), torch.zeros(1, SPECTRA, BANDS, frames)
    with torch.no_grad():
        torch.onnx.export(module.eval(), example, path, opset_version=13,
                          input_names=["input1"], output_names=["output1"], do_constant_folding=True)
    import onnx
    graph = onnx.load(path)
    onnx.checker.check_model(graph)
    ops = sorted({n.op_type for n in graph.graph.node})
    banned = {"Shape", "Gather", "Unsqueeze", "Squeeze", "ConstantOfShape", "Expand", "Where", "Flatten"} & set(ops)
    if banned:
        raise SystemExit(f"{path}: operators the runner cannot read: {sorted(banned)}")
    return ops


def weights(path):
    """The weights of an exported graph by the network's own names, as float32 arrays."""
    import onnx
    from onnx import numpy_helper
    prefix = "net."
    return {i.name[len(prefix):]: numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer
            if i.name.startswith(prefix)}


def from_graph(path):
    """The network whose weights an exported graph holds (bit for bit)."""
    held = weights(path)
    net = OnsetNetwork(first=held["body.0.weight"].shape[0], second=held["body.3.weight"].shape[0],
                       dense=held["body.7.weight"].shape[0])
    state = {k: torch.from_numpy(v.copy()) for k, v in held.items()}
    if set(state) != set(net.state_dict()):
        raise SystemExit(f"{path}: weights {sorted(state)} are not the network's {sorted(net.state_dict())}")
    net.load_state_dict(state)
    return net.eval()
