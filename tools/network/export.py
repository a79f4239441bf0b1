#!/usr/bin/python3
"""Writes the trained network as a TensorFlow Lite model.

Usage: export.py [--checkpoint CACHE/checkpoints/last.pt] [--out resources/network/nelvaro_network.tflite]
"""
import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(4)
import numpy as np  # noqa: E402
import torch  # noqa: E402

import model as M  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402
from tflite_writer import Graph, Op, options  # noqa: E402
from tflite.ActivationFunctionType import ActivationFunctionType as Act  # noqa: E402
from tflite.Padding import Padding  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_OUT = os.path.join(REPO, "resources", "network", "nelvaro_network.tflite")
OUTPUT_NAMES = ["noise_profile_db", "attack_ms", "release_ms", "threshold_db", "knee_db",
                "ratio", "output_gain_db"]


def i32(a):
    return np.asarray(a, dtype=np.int32)


class Builder:
    def __init__(self):
        self.g = Graph()

    def const(self, name, a, dtype=np.float32):
        return self.g.const(name, a, dtype)

    def reshape(self, x, shape, name="reshape"):
        shape = list(shape)
        return self.g.op(Op.RESHAPE, [x, self.const(name + "/shape", i32(shape), np.int32)], shape,
                         *options("Reshape", newShape=shape), name=name)

    def binary(self, code, kind, a, b, shape, name, act=Act.NONE):
        return self.g.op(code, [a, b], shape, *options(kind, fusedActivationFunction=act), name=name)

    def add(self, a, b, shape, name="add", act=Act.NONE):
        return self.binary(Op.ADD, "Add", a, b, shape, name, act)

    def mul(self, a, b, shape, name="mul"):
        return self.binary(Op.MUL, "Mul", a, b, shape, name)

    def sub(self, a, b, shape, name="sub"):
        return self.binary(Op.SUB, "Sub", a, b, shape, name)

    def scalar(self, name, v):
        return self.const(name, np.array([v], np.float32))

    def unary(self, code, x, name):
        return self.g.op(code, [x], self.g.shape(x), name=name)

    def slice(self, x, begin, end, name="slice"):
        shape = [e - b for b, e in zip(begin, end)]
        return self.g.op(Op.STRIDED_SLICE,
                         [x, self.const(name + "/begin", i32(begin), np.int32),
                          self.const(name + "/end", i32(end), np.int32),
                          self.const(name + "/strides", i32([1] * len(begin)), np.int32)],
                         shape, *options("StridedSlice"), name=name)

    def concat(self, xs, axis, name="concat"):
        shape = self.g.shape(xs[0])
        shape[axis] = sum(self.g.shape(x)[axis] for x in xs)
        return self.g.op(Op.CONCATENATION, xs, shape,
                         *options("Concatenation", axis=axis, fusedActivationFunction=Act.NONE), name=name)

    def pad(self, x, pads, name="pad"):
        shape = [s + a + b for s, (a, b) in zip(self.g.shape(x), pads)]
        return self.g.op(Op.PAD, [x, self.const(name + "/paddings", i32(pads), np.int32)], shape,
                         *options("Pad"), name=name)

    def fc(self, x, w, b, name, act=Act.NONE):
        """x [n, in] -> [n, out]; w [out, in]."""
        n = self.g.shape(x)[0]
        inputs = [x, self.const(name + "/weights", w)]
        inputs.append(self.const(name + "/bias", b) if b is not None else -1)
        return self.g.op(Op.FULLY_CONNECTED, inputs, [n, w.shape[0]],
                         *options("FullyConnected", fusedActivationFunction=act, keepNumDims=False),
                         name=name)

    def conv(self, x, w, b, stride, name, act=Act.NONE):
        """x NHWC [1, 1, T, C]; w torch Conv1d [O, I, K]; VALID."""
        _, _, T, _ = self.g.shape(x)
        O, I, K = w.shape
        filt = np.transpose(w, (0, 2, 1)).reshape(O, 1, K, I)
        out_t = (T - K) // stride + 1
        return self.g.op(Op.CONV_2D, [x, self.const(name + "/filter", filt), self.const(name + "/bias", b)],
                         [1, 1, out_t, O],
                         *options("Conv2D", padding=Padding.VALID, strideW=stride, strideH=1,
                                  fusedActivationFunction=act, dilationWFactor=1, dilationHFactor=1),
                         name=name)

    def reduce(self, code, x, axes, keep, name):
        shape = self.g.shape(x)
        out = [1 if i in axes else s for i, s in enumerate(shape)] if keep else \
            [s for i, s in enumerate(shape) if i not in axes]
        return self.g.op(code, [x, self.const(name + "/axes", i32(axes), np.int32)], out,
                         *options("Reducer", keepDims=keep), name=name)

    def avg_pool_w(self, x, k, s, name):
        _, h, w, c = self.g.shape(x)
        out_w = (w - k) // s + 1
        return self.g.op(Op.AVERAGE_POOL_2D, [x], [1, h, out_w, c],
                         *options("Pool2D", padding=Padding.VALID, strideW=s, strideH=1,
                                  filterWidth=k, filterHeight=1, fusedActivationFunction=Act.NONE),
                         name=name)

    def lstm(self, x, layer, lstm, name):
        """Batch-major unidirectional LSTM with two variable state tensors."""
        sd = {k: v.detach().numpy() for k, v in lstm.state_dict().items()}
        wi, wh = sd["weight_ih_l%d" % layer], sd["weight_hh_l%d" % layer]
        bias = sd["bias_ih_l%d" % layer] + sd["bias_hh_l%d" % layer]
        H = wh.shape[1]
        gates = ["input", "forget", "cell", "output"]
        w_in = [self.const("%s/%s_gate_input_weights" % (name, g), wi[k * H:(k + 1) * H]) for k, g in enumerate(gates)]
        w_rec = [self.const("%s/%s_gate_recurrent_weights" % (name, g), wh[k * H:(k + 1) * H]) for k, g in enumerate(gates)]
        b = [self.const("%s/%s_gate_bias" % (name, g), bias[k * H:(k + 1) * H]) for k, g in enumerate(gates)]
        h_state = self.g.tensor(name + "/hidden_state", [1, H], variable=True)
        c_state = self.g.tensor(name + "/cell_state", [1, H], variable=True)
        inputs = [x] + w_in + w_rec + [-1, -1, -1] + b + [-1, -1, h_state, c_state, -1, -1, -1, -1]
        shape = self.g.shape(x)[:2] + [H]
        return self.g.op(Op.UNIDIRECTIONAL_SEQUENCE_LSTM, inputs, shape,
                         *options("UnidirectionalSequenceLSTM", fusedActivationFunction=Act.TANH,
                                  cellClip=0.0, projClip=0.0, timeMajor=False), name=name)


def build(net, out_path):
    net.eval()
    sd = {k: v.detach().numpy().astype(np.float32) for k, v in net.state_dict().items()}
    B = Builder()
    g = B.g
    n, hop, T = dsp.BLOCK, dsp.HOP, dsp.NET_FRAMES
    x = g.tensor("x", [1, 1, n])

    # front end
    y = B.reshape(x, [1, n], "front/flat")
    y = B.pad(y, [[0, 0], [0, hop]], "front/append")
    y = g.op(Op.MIRROR_PAD, [y, B.const("front/reflect/paddings", i32([[0, 0], [512, 512]]), np.int32)],
             [1, n + hop + 1024], *options("MirrorPad", mode=0), name="front/reflect")
    rows = B.reshape(y, [(n + hop + 1024) // hop, hop], "front/rows")
    parts = [B.slice(rows, [i, 0], [i + T, hop], "front/frames%d" % i) for i in range(4)]
    frames = B.concat(parts, 1, "front/frames")
    frames = B.mul(frames, B.const("front/hann", dsp.HANN), [T, 1024], "front/window")
    frames = B.reshape(frames, [T, 1, 1024], "front/frames3d")
    spec = g.op(Op.RFFT2D, [frames, B.const("front/fft_length", i32([1, 1024]), np.int32)],
                [T, 1, 513], *options("Rfft2d"), name="front/rfft", out_dtype=np.complex64)
    mag = g.op(Op.COMPLEX_ABS, [spec], [T, 1, 513], name="front/magnitude")
    mag = B.reshape(mag, [T, 513], "front/magnitude2d")
    lin = B.fc(mag, dsp.FEATURE_MATRIX, None, "front/bands")
    lin = g.op(Op.MAXIMUM, [lin, B.scalar("front/floor", dsp.FEATURE_FLOOR)], [T, M.N_FEAT], name="front/floored")
    feat = B.unary(Op.LOG, lin, "front/log")
    feat = B.mul(feat, B.scalar("front/db_scale", 20.0 / math.log(10.0)), [T, M.N_FEAT], "front/db")

    # block statistics of the engine bands
    band = B.slice(feat, [0, 0], [T, M.N_BANDS], "stats/bands")
    st_mean = B.reduce(Op.MEAN, band, [0], True, "stats/mean")                       # [1, 27]
    pen = B.sub(B.scalar("stats/silence", M.SILENCE_DB), band, [T, M.N_BANDS], "stats/below")
    pen = B.unary(Op.RELU, pen, "stats/below_relu")
    pen = B.mul(pen, B.scalar("stats/penalty", M.SILENCE_PENALTY), [T, M.N_BANDS], "stats/penalty_scaled")
    masked = B.add(band, pen, [T, M.N_BANDS], "stats/masked")
    masked = B.reshape(masked, [1, 1, T, M.N_BANDS], "stats/masked4d")
    mins = []
    for k, s in M.POOLS:
        p = B.avg_pool_w(masked, k, s, "stats/pool%d" % k)
        m = B.reduce(Op.REDUCE_MIN, p, [2], False, "stats/min%d" % k)                   # [1, 1, 27]
        m = g.op(Op.MINIMUM, [m, B.scalar("stats/cap%d" % k, 30.0)], [1, 1, M.N_BANDS], name="stats/capped%d" % k)
        mins.append(B.reshape(m, [1, M.N_BANDS], "stats/min%d_2d" % k))
    stats = B.concat([st_mean] + mins, 1, "stats/all")                                  # [1, 81]

    # encoder
    h = B.add(feat, B.scalar("enc/offset", M.FEAT_OFFSET), [T, M.N_FEAT], "enc/offset")
    h = B.mul(h, B.scalar("enc/scale", M.FEAT_SCALE), [T, M.N_FEAT], "enc/scale")
    h = B.reshape(h, [1, 1, T, M.N_FEAT], "enc/input")
    for i, _ in enumerate(M.STAGES):
        L = g.shape(h)[2]
        pl, pr = M.same_pad(L, M.KERNEL, 2)
        p = B.pad(h, [[0, 0], [0, 0], [pl, pr], [0, 0]], "enc/stage%d/pad_down" % i)
        d = B.conv(p, sd["stages.%d.down.weight" % i], sd["stages.%d.down.bias" % i], 2,
                   "enc/stage%d/down" % i, Act.RELU)
        p = B.pad(d, [[0, 0], [0, 0], [1, 1], [0, 0]], "enc/stage%d/pad_conv" % i)
        c = B.conv(p, sd["stages.%d.conv.weight" % i], sd["stages.%d.conv.bias" % i], 1, "enc/stage%d/conv" % i)
        h = B.add(d, c, g.shape(d), "enc/stage%d/residual" % i, Act.RELU)
    steps, ch = g.shape(h)[2], g.shape(h)[3]
    h = B.reshape(h, [steps, ch], "seq/steps")
    h = B.fc(h, sd["proj.weight"], sd["proj.bias"], "seq/proj")
    h = B.reshape(h, [1, steps, 128], "seq/input")
    h = B.lstm(h, 0, net.lstm, "seq/lstm1")
    h = B.lstm(h, 1, net.lstm, "seq/lstm2")
    last = B.reshape(B.slice(h, [0, steps - 1, 0], [1, steps, 128], "ctx/last"), [1, 128], "ctx/last2d")
    mean = B.reduce(Op.MEAN, h, [1], False, "ctx/mean")                                # [1, 128]
    st = B.mul(B.add(stats, B.scalar("ctx/stats_offset", M.FEAT_OFFSET), [1, M.N_STATS], "ctx/stats_offset"),
               B.scalar("ctx/stats_scale", M.FEAT_SCALE), [1, M.N_STATS], "ctx/stats_scaled")
    ctx = B.concat([last, mean, st], 1, "ctx/all")

    # noise head
    a = B.fc(ctx, sd["noise1.weight"], sd["noise1.bias"], "noise/dense1", Act.RELU)
    a = B.fc(a, sd["noise2.weight"], sd["noise2.bias"], "noise/dense2", Act.RELU)
    corr = B.fc(a, sd["noise3.weight"] * 10.0, sd["noise3.bias"] * 10.0 + sd["noise_bias"], "noise/dense3")
    z = B.add(mins[0], corr, [1, M.N_BANDS], "noise/level")
    z = B.add(z, B.scalar("noise/centre", 28.0), [1, M.N_BANDS], "noise/centred")
    z = B.mul(z, B.scalar("noise/inv_half_range", 1.0 / 52.0), [1, M.N_BANDS], "noise/normalised")
    z = B.unary(Op.TANH, z, "noise/tanh")
    z = B.mul(z, B.scalar("noise/half_range", 52.0), [1, M.N_BANDS], "noise/scaled")
    noise = B.add(z, B.scalar("noise/offset", -28.0), [1, M.N_BANDS], "noise_profile_db")

    # dynamics head
    a = B.fc(ctx, sd["dyn1.weight"], sd["dyn1.bias"], "dyn/dense1", Act.RELU)
    a = B.fc(a, sd["dyn2.weight"], sd["dyn2.bias"], "dyn/dense2")
    u = B.unary(Op.TANH, a, "dyn/tanh")
    u = B.add(u, B.scalar("dyn/one", 1.0), [1, 6], "dyn/plus_one")
    u = B.mul(u, B.scalar("dyn/half", 0.5), [1, 6], "dyn/u")
    scale = np.zeros(6, np.float32)
    offset = np.zeros(6, np.float32)
    for i, name in enumerate(M.DYN_ORDER):
        if name is not None:
            scale[i], offset[i] = M.DYN_RANGES[name]
    offset[4] = 24.0                       # knee_db: always 24
    v = B.add(B.mul(u, B.const("dyn/scale", scale), [1, 6], "dyn/scaled"), B.const("dyn/offset", offset),
              [1, 6], "dyn/values")
    outs = {"noise_profile_db": noise}
    col = {"attack_ms": 0, "release_ms": 1, "threshold_db": 2, "ratio": 3, "knee_db": 4, "output_gain_db": 5}
    for name, c in col.items():
        outs[name] = B.reshape(B.slice(v, [0, c], [1, c + 1], "dyn/%s_slice" % name), [1], name)
    size = g.write(out_path, [("x", x)], [(k, outs[k]) for k in OUTPUT_NAMES], "predict",
                   metadata={"min_runtime_version": "2.9.0"})
    return size, len(g.tensors), len(g.ops)


def load_net(path):
    net = M.Net()
    ck = torch.load(path, map_location="cpu")
    net.load_state_dict(ck["net"])
    net.eval()
    return net, ck.get("step")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(cache_dir(), "checkpoints", "last.pt"))
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    net, step = load_net(args.checkpoint)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    size, nt, no = build(net, args.out)
    print("wrote %s: %d bytes, %d tensors, %d operators (checkpoint step %s)" % (args.out, size, nt, no, step))


if __name__ == "__main__":
    main()
