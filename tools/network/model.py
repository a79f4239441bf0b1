"""The network in PyTorch.

Front end (fixed): 256 zeros appended to the block, 512 samples reflected at
each end, 1,026 Hann-windowed frames of 1,024 at a hop of 256, FFT
magnitudes, projected onto the engine's 27 analysis bands and 64 Slaney mel
bands, in dB floored at -100.

Trained part:
  block statistics of the 27 engine bands (mean dB; minimum over time of the
  dB level averaged over 16 and over 4 frames, with digitally silent frames
  excluded by a large penalty);
  a 1-D convolutional encoder over time (seven stride-2 stages, 1,026 -> 9
  steps, 256 channels) on the whole normalised feature map;
  a dense layer to 128 and two stacked LSTM layers of 128 units;
  context = last step + mean of the steps (256), followed by the statistics;
  noise head: per-band correction added to the 16-frame minimum, mapped into
  -80..24 dB by 52 tanh((z + 28) / 52) - 28;
  dynamics head: six values through tanh, u = (t + 1) / 2, scaled to the
  output ranges (u4 unused, knee constant 24).
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import nelvaro_dsp as dsp

N_FEAT = dsp.N_FEATURES        # 91
N_BANDS = dsp.BANDS            # 27
STAGES = [(N_FEAT, 128), (128, 128), (128, 160), (160, 160), (160, 192), (192, 192), (192, 256)]
KERNEL = 5
SILENCE_DB = -95.0
SILENCE_PENALTY = 200.0
POOLS = [(16, 8), (4, 2)]
N_STATS = N_BANDS * (1 + len(POOLS))
FEAT_OFFSET, FEAT_SCALE = 40.0, 0.05   # (dB + 40) / 20

# output ranges: value = scale * u + offset
DYN_RANGES = {"attack_ms": (990.0, 10.0), "release_ms": (240.0, 10.0),
              "threshold_db": (44.0, -12.0), "ratio": (8.0, 2.0),
              "output_gain_db": (24.0, -12.0)}
DYN_ORDER = ["attack_ms", "release_ms", "threshold_db", "ratio", None, "output_gain_db"]


def same_pad(length, k, s):
    out = (length + s - 1) // s
    total = max((out - 1) * s + k - length, 0)
    return total // 2, total - total // 2


class Stage(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.down = nn.Conv1d(cin, cout, KERNEL, stride=2)
        self.conv = nn.Conv1d(cout, cout, 3, stride=1)

    def forward(self, x):
        x = F.relu(self.down(F.pad(x, same_pad(x.shape[-1], KERNEL, 2))))
        return F.relu(x + self.conv(F.pad(x, (1, 1))))


class FrontEnd(nn.Module):
    """Samples [B, 1, 262144] -> feature map [B, 1026, 91] in dB."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.from_numpy(dsp.HANN.copy()))
        self.register_buffer("matrix", torch.from_numpy(dsp.FEATURE_MATRIX.T.copy()))

    def forward(self, x):
        x = x.reshape(x.shape[0], -1)
        x = F.pad(x, (0, dsp.HOP))
        x = F.pad(x.unsqueeze(1), (512, 512), mode="reflect").squeeze(1)
        rows = x.reshape(x.shape[0], -1, dsp.HOP)              # [B, 1029, 256]
        n = dsp.NET_FRAMES
        frames = torch.cat([rows[:, i:i + n] for i in range(4)], dim=2)   # [B, 1026, 1024]
        # the FFT runs in double precision, as the runtime's RFFT2D and the
        # data set's features do: bands 80 dB below the loudest bin would
        # otherwise be lost in single-precision rounding
        spec = torch.fft.rfft((frames * self.window).double(), dim=-1).to(torch.complex64)
        mag = spec.abs()
        lin = mag @ self.matrix
        return (20.0 / math.log(10.0)) * torch.log(torch.clamp(lin, min=dsp.FEATURE_FLOOR))


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.stages = nn.ModuleList([Stage(a, b) for a, b in STAGES])
        self.proj = nn.Linear(STAGES[-1][1], 128)
        self.lstm = nn.LSTM(128, 128, num_layers=2, batch_first=True)
        head_in = 256 + N_STATS
        self.noise1 = nn.Linear(head_in, 256)
        self.noise2 = nn.Linear(256, 256)
        self.noise3 = nn.Linear(256, N_BANDS)
        self.noise_bias = nn.Parameter(torch.full((N_BANDS,), 3.0))
        self.dyn1 = nn.Linear(head_in, 256)
        self.dyn2 = nn.Linear(256, 6)
        with torch.no_grad():
            self.noise3.weight.mul_(0.1)
            self.noise3.bias.zero_()

    @staticmethod
    def stats(feat):
        """feat [B, T, 91] dB -> (stats [B, 81] dB, 16-frame minimum [B, 27])."""
        band = feat[:, :, :N_BANDS]
        masked = band + SILENCE_PENALTY * F.relu(SILENCE_DB - band)
        out = [band.mean(dim=1)]
        mins = []
        for k, s in POOLS:
            pooled = F.avg_pool1d(masked.transpose(1, 2), k, s)      # [B, 27, T']
            m = torch.clamp(pooled.min(dim=2).values, max=30.0)
            mins.append(m)
        out += mins
        return torch.cat(out, dim=1), mins[0]

    def forward(self, feat):
        """feat [B, 1026, 91] in dB -> (noise_db [B, 27], u [B, 6])."""
        st, base = self.stats(feat)
        x = ((feat + FEAT_OFFSET) * FEAT_SCALE).transpose(1, 2)   # [B, 91, T]
        for s in self.stages:
            x = s(x)
        x = self.proj(x.transpose(1, 2))                       # [B, 9, 128]
        y, _ = self.lstm(x)
        ctx = torch.cat([y[:, -1], y.mean(dim=1), (st + FEAT_OFFSET) * FEAT_SCALE], dim=1)
        h = F.relu(self.noise1(ctx))
        h = F.relu(self.noise2(h))
        z = base + self.noise_bias + self.noise3(h) * 10.0
        noise = 52.0 * torch.tanh((z + 28.0) / 52.0) - 28.0
        u = (torch.tanh(self.dyn2(F.relu(self.dyn1(ctx)))) + 1.0) * 0.5
        return noise, u


def u_to_outputs(u):
    """u [B, 6] -> dict of output tensors [B]."""
    out = {}
    for i, name in enumerate(DYN_ORDER):
        if name is not None:
            a, b = DYN_RANGES[name]
            out[name] = a * u[:, i] + b
    out["knee_db"] = torch.full_like(u[:, 0], 24.0)
    return out


def dyn_to_u(dyn):
    """Targets [N, 6] (attack, release, threshold, ratio, knee, out gain) -> u."""
    dyn = np.asarray(dyn, dtype=np.float32)
    u = np.zeros_like(dyn)
    for i, name in enumerate(DYN_ORDER):
        if name is not None:
            a, b = DYN_RANGES[name]
            u[:, i] = np.clip((dyn[:, i] - b) / a, 0.0, 1.0)
    u[:, 4] = 0.5
    return u


class FullModel(nn.Module):
    """Samples -> outputs, as exported."""

    def __init__(self, net):
        super().__init__()
        self.front = FrontEnd()
        self.net = net

    def forward(self, x):
        noise, u = self.net(self.front(x))
        out = u_to_outputs(u)
        out["noise_profile_db"] = noise
        return out
