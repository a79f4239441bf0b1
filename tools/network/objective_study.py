#!/usr/bin/python3
"""How the labelling objective trades SI-SDR against pause attenuation.

Synthesises full-length training-split mixtures (example ids from 500,000
on, which the data set never uses), labels each with the search of
dynamics_search.py under several pause weights (and, with --compare-margins,
with and without the per-band margins), renders the labelled sets through
the engine model and prints the measures of quality.py, overall, by noise
kind and by SNR. These are the best sets the network can learn: an upper
bound for its quality under each objective.

Usage: objective_study.py [--examples 80] [--weights 0.3 0.4 0.5] [--compare-margins] [--workers 4]
"""
import argparse
import os
import sys
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(1)
import numpy as np  # noqa: E402

import dynamics_search as dsearch  # noqa: E402
import make_dataset as md  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402
import quality as Q  # noqa: E402

FIRST_ID = 500000


def study_one(job):
    i, variants = job
    pool = md.Pool(cache_dir(), "train")
    rng = np.random.default_rng(md.seed_of("objective-study", i))
    while True:
        (mix, clean, noise), meta = md.synthesise("train", FIRST_ID + int(rng.integers(0, 10 ** 6)), pool)
        if meta["kind"] == "mix" and meta["n_real"] == md.N:
            break
    noise_db = md.noise_profile(noise, md.N)
    sc = dsearch.Scorer(mix, clean, noise, md.N)
    out = {}
    for weight, margins in variants:
        dsearch.PAUSE_WEIGHT = weight
        prof, d, _ = dsearch.search(sc, noise_db, per_band=margins)
        pset = list(map(float, prof)) + [float(d[0]), float(d[1]), 24.0, float(d[2]), float(d[3]), float(d[5])]
        y = Q.align(dsp.engine_render(mix, pset), mix)
        out[label(weight, margins)] = Q.metrics(y, mix, clean, noise)
    return out, "mix|%s|%s" % (meta["clean_kind"], meta["noise_kind"]), meta["snr"]


def label(weight, margins):
    return "pause weight %.2f%s" % (weight, "" if margins else ", no margins")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--examples", type=int, default=80)
    ap.add_argument("--weights", type=float, nargs="+", default=[0.3, 0.4, 0.5])
    ap.add_argument("--compare-margins", action="store_true")
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    variants = [(w, True) for w in args.weights]
    if args.compare_margins:
        variants += [(w, False) for w in args.weights]
    with ProcessPoolExecutor(args.workers) as ex:
        res = list(ex.map(study_one, [(i, variants) for i in range(args.examples)]))
    rows = {label(w, m): [r[0][label(w, m)] for r in res] for w, m in variants}
    print("labelled sets rendered through the engine model, %d training-split mixtures (dB)" % len(res))
    Q.report(rows, [Q.noise_group(r[1]) for r in res], [r[2] for r in res])


if __name__ == "__main__":
    main()
