#!/usr/bin/python3
"""Trains the network on the cached data set; checkpoints to
CACHE/checkpoints/last.pt every --save-every steps and resumes from it.
New data set shards are picked up at every epoch, so training may start
while the data set is still being built.

Usage: train.py [--steps 9000] [--batch 16] [--threads 4] [--noise-target profile|level]
                [--run NAME] [--init CHECKPOINT]   (a run of its own in checkpoints/NAME)
"""
import argparse
import glob
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(4)
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import dynamics_search as dsearch  # noqa: E402
import model as M  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402


# the training split's examples of real-rate material (make_dataset.py --rates)
EXTRA_SPLITS = {"train": ["train_rates"]}


NOISE_TARGET = "profile"     # or "level": the noise level itself, without the searched margins


def load_split(cache, split, known=None):
    files = []
    for s in [split] + EXTRA_SPLITS.get(split, []):
        files += sorted(glob.glob(os.path.join(cache, "dataset", s, "shard_*.npz")))
    files = [f for f in files if not f.endswith(".tmp.npz")]
    if known is not None:
        files = [f for f in files if f not in known]
    feats, noise, dyn, kinds, meta, true = [], [], [], [], [], []
    loaded = []
    for f in files:
        with np.load(f) as z:
            # targets of another version of the search (make_dataset.py
            # --relabel brings them up to date) would teach the old labels
            version = str(z["label_version"]) if "label_version" in z.files else ""
            if version != dsearch.VERSION:
                print("%s: labelled by search version %r, not %r; left out until relabelled" %
                      (f, version, dsearch.VERSION), file=sys.stderr, flush=True)
                continue
            loaded.append(f)
            feats.append(z["features"])
            # the noise head learns the searched profile (noise level plus
            # per-band margins); shards of the first generation hold only
            # the noise level
            noise.append(z["profile"] if "profile" in z.files and NOISE_TARGET == "profile" else z["noise_db"])
            true.append(z["noise_db"])
            dyn.append(z["dyn"])
            kinds.append(z["kinds"])
            meta.append(z["meta"])
    return loaded, feats, noise, dyn, kinds, meta, true


class Data:
    def __init__(self, cache, split):
        self.cache, self.split = cache, split
        self.files = []
        self.feats = np.zeros((0, dsp.NET_FRAMES, dsp.N_FEATURES), np.float16)
        self.noise = np.zeros((0, 27), np.float32)
        self.noise_true = np.zeros((0, 27), np.float32)
        self.u = np.zeros((0, 6), np.float32)
        self.kinds = np.zeros((0,), dtype="<U64")
        self.meta = np.zeros((0, 4), np.float32)
        self.refresh()

    def refresh(self):
        files, f, n, d, k, m, tr = load_split(self.cache, self.split, set(self.files))
        if files:
            self.files += files
            self.feats = np.concatenate([self.feats] + f)
            self.noise = np.concatenate([self.noise] + n)
            self.noise_true = np.concatenate([self.noise_true] + tr)
            dyn = np.concatenate(d)
            # clean-only blocks learn the gentlest set (the labelling's rule;
            # shards labelled before it hold a searched set there)
            dyn[np.char.startswith(np.concatenate(k).astype(str), "clean")] = dsearch.CLEAN_SET
            self.u = np.concatenate([self.u, M.dyn_to_u(dyn)])
            self.kinds = np.concatenate([self.kinds] + k)
            self.meta = np.concatenate([self.meta] + m)
        return len(files)

    def __len__(self):
        return self.feats.shape[0]


def dyn_scale(u):
    """u [B, 6] -> the dynamics on the scales on which their errors are
    weighed: attack and release logarithmically (a release of 10 instead of
    25 ms matters as much as 100 instead of 250), ratio logarithmically,
    threshold in dB over its range, the output gain in dB / 6 (it restores
    the speech level, and tenths of a dB count there)."""
    def val(i):
        a, b = M.DYN_RANGES[M.DYN_ORDER[i]]
        return a * u[:, i] + b
    return torch.stack([torch.log(val(0) / 10.0) / math.log(100.0),
                        torch.log(val(1) / 10.0) / math.log(25.0),
                        (val(2) + 12.0) / 44.0,
                        torch.log(val(3) / 2.0) / math.log(5.0),
                        val(5) / 6.0], dim=1)


DYN_WEIGHTS = torch.tensor([1.0, 1.0, 2.0, 1.0, 0.5])
OVER_WEIGHT = 1.3


def loss_fn(noise, u, t_noise, t_u):
    present = (t_noise > -79.5).float()
    l_noise = F.smooth_l1_loss(noise, t_noise, beta=2.0, reduction="none")
    # a band level set too high takes speech with the noise: weigh it more
    l_noise = l_noise * (1.0 + (OVER_WEIGHT - 1.0) * (noise > t_noise).float())
    # below the floor only over-estimation counts
    l_floor = F.relu(noise - t_noise)
    l_noise = (present * l_noise + (1 - present) * l_floor).mean()
    l_dyn = ((dyn_scale(u) - dyn_scale(t_u)) ** 2 * DYN_WEIGHTS).mean() * 5
    return l_noise / 4.0 + l_dyn, l_noise, l_dyn


@torch.no_grad()
def evaluate(net, data, batch=32):
    net.eval()
    preds, us = [], []
    for i in range(0, len(data), batch):
        f = torch.from_numpy(data.feats[i:i + batch].astype(np.float32))
        n, u = net(f)
        preds.append(n.numpy())
        us.append(u.numpy())
    net.train()
    pred = np.concatenate(preds)
    u = np.concatenate(us)
    present = data.noise > -79.5
    err = np.abs(pred - data.noise)
    res = {"mae_present": float(err[present].mean()),
           "mae_default": float(np.abs(-60.0 - data.noise)[present].mean()),
           "u_mae": float(np.abs(u - data.u)[:, [0, 1, 2, 3, 5]].mean())}
    for name, idx in dsp.BAND_GROUPS:
        idx = list(idx)
        m = present[:, idx]
        res["mae " + name] = float(err[:, idx][m].mean())
    return res, pred, u


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=9000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--save-every", type=int, default=100)
    ap.add_argument("--eval-every", type=int, default=500)
    ap.add_argument("--min-examples", type=int, default=1000)
    ap.add_argument("--cache", default=cache_dir())
    ap.add_argument("--run", default="", help="checkpoint sub-folder of a further run")
    ap.add_argument("--init", default="", help="start from these weights (fine-tuning)")
    ap.add_argument("--noise-target", choices=["profile", "level"], default="profile",
                    help="what noise_profile_db learns: the searched profile (noise level plus "
                         "per-band margins) or the noise level alone")
    args = ap.parse_args()
    global NOISE_TARGET
    NOISE_TARGET = args.noise_target
    torch.set_num_threads(args.threads)
    ckdir = os.path.join(args.cache, "checkpoints", args.run)
    os.makedirs(ckdir, exist_ok=True)
    last = os.path.join(ckdir, "last.pt")

    torch.manual_seed(1234)
    net = M.Net()
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step = 0
    rng = np.random.default_rng(4321)
    if os.path.exists(last):
        ck = torch.load(last)
        net.load_state_dict(ck["net"])
        opt.load_state_dict(ck["opt"])
        step = ck["step"]
        rng = np.random.default_rng(ck["rng_seed"] + step)
        print("resumed at step", step, flush=True)
    elif args.init:
        net.load_state_dict(torch.load(args.init)["net"])
        print("initialised from", args.init, flush=True)

    train = Data(args.cache, "train")
    while len(train) < args.min_examples:
        print("waiting for data: %d examples" % len(train), flush=True)
        time.sleep(30)
        train.refresh()
    held = Data(args.cache, "heldout")
    print("train %d, held-out %d examples" % (len(train), len(held)), flush=True)

    def lr_at(s):
        warm = 200
        if s < warm:
            return args.lr * (s + 1) / warm
        p = min(1.0, (s - warm) / max(1, args.steps - warm))
        return args.lr * (0.02 + 0.98 * 0.5 * (1 + np.cos(np.pi * p)))

    t0 = time.time()
    order = rng.permutation(len(train))
    pos = 0
    run = [0.0, 0.0, 0.0]
    while step < args.steps:
        if pos + args.batch > len(order):
            if train.refresh():
                print("data set now %d examples" % len(train), flush=True)
            order = rng.permutation(len(train))
            pos = 0
        idx = np.sort(order[pos:pos + args.batch])
        pos += args.batch
        feat = train.feats[idx].astype(np.float32)
        t_noise = train.noise[idx].copy()
        # level augmentation: the whole block a few dB louder or quieter
        shift = rng.uniform(-3, 3, size=(len(idx), 1, 1)).astype(np.float32)
        feat = np.maximum(feat + shift, -100.0)
        t_noise = np.where(t_noise > -79.5, np.clip(t_noise + shift[:, :, 0], -80, 24), t_noise)
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        noise, u = net(torch.from_numpy(feat))
        loss, ln, ld = loss_fn(noise, u, torch.from_numpy(t_noise), torch.from_numpy(train.u[idx]))
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        step += 1
        run = [0.98 * r + 0.02 * float(v) for r, v in zip(run, (loss, ln, ld))]
        if step % 25 == 0:
            print("step %d loss %.3f noise %.3f dyn %.4f lr %.2e %.2f s/step" %
                  (step, run[0] / (1 - 0.98 ** step), run[1] / (1 - 0.98 ** step),
                   run[2] / (1 - 0.98 ** step), lr_at(step), (time.time() - t0) / 25), flush=True)
            t0 = time.time()
        if step % args.save_every == 0 or step == args.steps:
            tmp = last + ".tmp"
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "step": step,
                        "rng_seed": 4321}, tmp)
            os.replace(tmp, last)
        if step % args.eval_every == 0 or step == args.steps:
            if len(held) == 0:
                held.refresh()
            if len(held):
                res, _, _ = evaluate(net, held)
                print("eval step %d: %s" % (step, " ".join("%s=%.3f" % kv for kv in res.items())),
                      flush=True)
                torch.save({"net": net.state_dict(), "step": step, "eval": res},
                           os.path.join(ckdir, "step_%06d.pt" % step))
    print("training done", flush=True)


if __name__ == "__main__":
    main()
