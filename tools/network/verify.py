#!/usr/bin/python3
"""Checks an exported model against PyTorch on held-out blocks and
benchmarks its prediction time.

Loads the .tflite through the project's TensorFlow Lite C library, checks
the interface (signature "predict", input "x" [1, 1, 262144], seven named
outputs, exactly four variable state tensors of [1, 128]), runs held-out
mixtures through both PyTorch and TFLite (with and without XNNPACK) and
reports the largest absolute difference per output.

Usage: verify.py [--model resources/network/nelvaro_network.tflite]
                 [--checkpoint CACHE/checkpoints/last.pt] [--blocks 40]
"""
import argparse
import glob
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(4)
import numpy as np  # noqa: E402
import torch  # noqa: E402

import model as M  # noqa: E402
from export import DEFAULT_OUT, load_net  # noqa: E402
from tflite_runtime import Runner, OUTPUTS  # noqa: E402


def heldout_signals(cache, n):
    xs = []
    for f in sorted(glob.glob(os.path.join(cache, "dataset", "heldout", "shard_*.npz"))):
        with np.load(f) as z:
            for s in z["signals"]:
                xs.append(s[0])
                if len(xs) >= n:
                    return xs
    return xs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=DEFAULT_OUT)
    ap.add_argument("--checkpoint", default=os.path.join(cache_dir(), "checkpoints", "last.pt"))
    ap.add_argument("--blocks", type=int, default=40)
    ap.add_argument("--tolerance", type=float, default=1e-4)
    ap.add_argument("--no-xnnpack", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(4)
    net, step = load_net(args.checkpoint)
    full = M.FullModel(net).eval()
    xs = heldout_signals(cache_dir(), args.blocks)
    # edge cases: silence and a full-scale block
    xs.append(np.zeros(262144, np.float32))
    xs.append((np.random.default_rng(7).uniform(-1, 1, 262144)).astype(np.float32))
    print("model %s (%d bytes), checkpoint step %s, %d blocks" %
          (args.model, os.path.getsize(args.model), step, len(xs)))
    with torch.no_grad():
        ref = [{k: v.numpy().reshape(-1) for k, v in full(torch.from_numpy(x).reshape(1, 1, -1)).items()}
               for x in xs]
    ok = True
    for xnn in ([False] if args.no_xnnpack else [False, True]):
        label = "XNNPACK" if xnn else "builtin kernels"
        try:
            r = Runner(args.model, xnnpack=xnn)
        except Exception as e:  # noqa: BLE001
            print("%s: could not build an interpreter: %s" % (label, e))
            ok = False
            continue
        st = r.state_tensors()
        print("%s: signatures %s, %d tensors, state tensors %s" % (label, r.signatures, r.n_tensors, st))
        if len(st) != 4 or any(n != 512 for _, _, n in st):
            print("  interface error: expected four variable tensors of 512 bytes")
            ok = False
        worst = {k: 0.0 for k in OUTPUTS}
        worst_rel = {k: 0.0 for k in OUTPUTS}
        times = []
        for x, rf in zip(xs, ref):
            r.reset_state()
            t = time.perf_counter()
            out = r.predict(x.reshape(1, 1, -1))
            times.append(time.perf_counter() - t)
            for k in OUTPUTS:
                d = np.abs(out[k] - rf[k])
                worst[k] = max(worst[k], float(d.max()))
                worst_rel[k] = max(worst_rel[k], float((d / np.maximum(np.abs(rf[k]), 1.0)).max()))
        # repeated prediction with reset must give the same result
        r.reset_state()
        a = r.predict(xs[0].reshape(1, 1, -1))
        r.reset_state()
        b = r.predict(xs[0].reshape(1, 1, -1))
        same = all(np.array_equal(a[k], b[k]) for k in OUTPUTS)
        print("  max |tflite - torch|: " + ", ".join("%s %.2e" % kv for kv in worst.items()))
        print("  max relative (|d| / max(|ref|, 1)): %.2e" % max(worst_rel.values()))
        print("  reset makes predictions repeatable: %s" % same)
        print("  prediction time per block: median %.1f ms, min %.1f ms (interpreter 1 thread%s)" %
              (1000 * np.median(times), 1000 * min(times), ", XNNPACK 2 threads" if xnn else ""))
        if max(worst_rel.values()) > args.tolerance or not same:
            ok = False
        r.close()
    print("VERIFIED" if ok else "NOT VERIFIED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
