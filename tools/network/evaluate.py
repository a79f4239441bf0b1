#!/usr/bin/python3
"""Held-out evaluation.

1. Accuracy of noise_profile_db: mean absolute error per band group against
   the training target and against the noise level itself, where noise is
   present, next to the default controller's constant -60 dB.
2. Quality on held-out mixtures: each mixture is rendered through the
   engine model of nelvaro_dsp with the network's parameter set and with
   the default set, and through the peers (quality.py). Printed: SI-SDR
   improvement, noise attenuation in speech pauses, speech distortion and
   speech level change, by noise kind and SNR. The last row renders with
   the training targets themselves (searched profile and dynamics), the
   best the network could reach.

Usage: evaluate.py [--checkpoint CACHE/checkpoints/last.pt] [--quality 120]
"""
import argparse
import glob
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(4)
import numpy as np  # noqa: E402
import torch  # noqa: E402

import model as M  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402
from export import load_net  # noqa: E402
from train import Data, evaluate  # noqa: E402
import quality as Q  # noqa: E402

DEFAULT_SET = [-60.0] * 27 + [1000.0, 20.0, 32.0, 0.0, 10.0, 0.0]


def to_set(noise, u):
    out = list(map(float, noise))
    vals = {}
    for i, name in enumerate(M.DYN_ORDER):
        if name is not None:
            a, b = M.DYN_RANGES[name]
            vals[name] = a * float(u[i]) + b
    return out + [vals["attack_ms"], vals["release_ms"], 24.0, vals["threshold_db"], vals["ratio"],
                  vals["output_gain_db"]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(cache_dir(), "checkpoints", "last.pt"))
    ap.add_argument("--quality", type=int, default=120, help="mixtures for the quality table")
    args = ap.parse_args()
    torch.set_num_threads(4)
    net, step = load_net(args.checkpoint)
    held = Data(cache_dir(), "heldout")
    res, pred, u = evaluate(net, held)
    present = held.noise_true > -79.5
    print("held-out: %d blocks (checkpoint step %s)" % (len(held), step))
    print("\nnoise_profile_db mean absolute error where noise is present (dB): against the "
          "training target (noise level plus the searched margins) and against the noise level itself")
    print("%-22s %9s %11s %12s" % ("bands", "target", "noise level", "default -60"))
    for name, idx in dsp.BAND_GROUPS + [("all", range(27))]:
        idx = list(idx)
        m = present[:, idx]
        e_t = np.abs(pred[:, idx] - held.noise[:, idx])[m].mean()
        e_n = np.abs(pred[:, idx] - held.noise_true[:, idx])[m].mean()
        e_def = np.abs(-60.0 - held.noise_true[:, idx])[m].mean()
        print("%-22s %9.2f %11.2f %12.2f" % (name, e_t, e_n, e_def))
    kinds = np.array([k.split("|")[0] for k in held.kinds])
    clean_rows = kinds == "clean"
    if clean_rows.any():
        print("clean-only blocks: mean predicted noise %.1f dB (truth: none, floor -80)" % pred[clean_rows].mean())
    print("dynamics u mean absolute error: %.3f" % res["u_mae"])

    if args.quality <= 0:
        return
    methods = ["mixture", "network", "default controller"] + Q.PEERS + ["targets (oracle)"]
    rows = {k: [] for k in methods}
    groups, snrs = [], []
    n = 0
    with tempfile.TemporaryDirectory() as td:
        for f in sorted(glob.glob(os.path.join(cache_dir(), "dataset", "heldout", "shard_*.npz"))):
            with np.load(f) as z:
                sig, kinds_f = z["signals"], z["kinds"]
                meta, t_prof, t_dyn = z["meta"], z["profile"], z["dyn"]
            for j in range(len(sig)):
                if not kinds_f[j].startswith("mix") or meta[j, 2] < 262144 or n >= args.quality:
                    continue
                mix, clean, noise = sig[j]
                feat = torch.from_numpy(dsp.network_features(mix)[None])
                with torch.no_grad():
                    pn, pu = net(feat)
                pset = to_set(pn[0].numpy(), pu[0].numpy())
                outs = {"mixture": mix,
                        "network": Q.align(dsp.engine_render(mix, pset), mix),
                        "default controller": Q.align(dsp.engine_render(mix, DEFAULT_SET), mix)}
                outs.update(Q.run_peers(mix, clean, noise, td))
                d = t_dyn[j]
                oracle = list(map(float, t_prof[j])) + [d[0], d[1], 24.0, d[2], d[3], d[5]]
                outs["targets (oracle)"] = Q.align(dsp.engine_render(mix, oracle), mix)
                for k in methods:
                    rows[k].append(Q.metrics(outs[k], mix, clean, noise))
                groups.append(Q.noise_group(str(kinds_f[j])))
                snrs.append(float(meta[j, 0]))
                n += 1
    print("\nquality on %d held-out mixtures through the engine model in Python (dB; measures as in "
          "quality.py)" % n)
    Q.report(rows, groups, snrs)


if __name__ == "__main__":
    main()
