#!/usr/bin/python3
"""Compares the Python engine model (nelvaro_dsp) with the C++ engine
through nelvaro_engine_render: the analysis and synthesis matrices and
renders of noisy speech under a few parameter sets, at 44.1, 22.05 and
48 kHz (the engine runs at the file's rate).

Usage: engine_check.py [--tool build/tools/engine_render/nelvaro_engine_render]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import numpy as np  # noqa: E402

import nelvaro_dsp as dsp  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
RATES = (44100, 22050, 48000)


def find_tool():
    c = glob.glob(os.path.join(REPO, "build", "**", "nelvaro_engine_render"), recursive=True)
    return c[0] if c else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=find_tool())
    args = ap.parse_args()
    if not args.tool:
        raise SystemExit("nelvaro_engine_render not built (./scripts/build --target nelvaro_engine_render)")
    ok = True
    for rate in RATES:
        analysis, synthesis = dsp.filterbank(rate)
        for which, ours in (("analysis", analysis), ("synthesis", synthesis)):
            raw = subprocess.run([args.tool, "filterbank", str(rate), "f32", which], check=True,
                                 capture_output=True).stdout
            theirs = np.frombuffer(raw, np.float32).reshape(513, 27)
            d = float(np.abs(theirs - ours).max())
            print("%d Hz %s matrix: max difference %.2e" % (rate, which, d))
            ok &= d < 1e-6
        rng = np.random.default_rng(3)
        t = np.arange(rate * 2) / rate
        speech_like = (np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 3 * t) > 0)).astype(np.float32) * 0.1
        x = speech_like + 0.01 * rng.standard_normal(t.size).astype(np.float32)
        sets = [[-60.0] * 27 + [1000, 20, 32, 0, 10, 0],
                [-35.0] * 27 + [30, 60, 24, 10, 5, 2],
                list(np.linspace(-50, -30, 27)) + [10, 250, 24, -6, 2, -3]]
        with tempfile.TemporaryDirectory() as td:
            src = os.path.join(td, "in.f32")
            x.tofile(src)
            for k, p in enumerate(sets):
                pf = os.path.join(td, "p%d.txt" % k)
                with open(pf, "w") as f:
                    f.write(" ".join("%.9g" % v for v in p))
                out = os.path.join(td, "out%d.f32" % k)
                subprocess.run([args.tool, "render", src, str(rate), pf, out], check=True)
                theirs = np.fromfile(out, np.float32)
                ours = dsp.engine_render(x, p, rate)
                ours = np.concatenate([ours[1536:], np.zeros(1536, np.float32)])
                d = float(np.abs(theirs[:-2048] - ours[:-2048]).max())
                rel = d / float(np.abs(theirs).max())
                print("%d Hz render with set %d: max difference %.2e (%.2e of peak)" % (rate, k, d, rel))
                ok &= rel < 1e-3
    print("ENGINE MODEL MATCHES" if ok else "ENGINE MODEL DIFFERS")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
