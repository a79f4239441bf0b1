#!/usr/bin/python3
"""Quality benchmark through the real pipeline (run on demand, not in CI).

Writes held-out mixtures as WAV files (10 dB above the network's analysis
level, so that the loudness gain is exercised), runs nelvaro_quality_bench
(analysis thread, then exportToFile) with the embedded network and with the
default controller, runs the peers on the same files (sox noisered with a
profile taken from the noise alone, ffmpeg afftdn with its defaults) and
prints mean SI-SDR improvement, noise attenuation in speech pauses and
speech distortion (see evaluate.py for the definitions).

Usage: quality_bench.py [--cases 60] [--tool build/nelvaro_quality_bench]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir  # noqa: E402
import numpy as np  # noqa: E402
from scipy.io import wavfile  # noqa: E402

from evaluate import align, metrics, run_sox, run_ffmpeg  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
LEVEL_DB = 10.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=60)
    ap.add_argument("--tool", default=os.path.join(REPO, "build", "nelvaro_quality_bench"))
    args = ap.parse_args()
    if not os.path.exists(args.tool):
        raise SystemExit("build it first: ./scripts/build --target nelvaro_quality_bench")
    with tempfile.TemporaryDirectory() as td:
        cases = os.path.join(td, "cases")
        outs = os.path.join(td, "out")
        os.makedirs(cases)
        refs = {}
        for f in sorted(glob.glob(os.path.join(cache_dir(), "dataset", "heldout", "shard_*.npz"))):
            with np.load(f) as z:
                for j in range(len(z["kinds"])):
                    if len(refs) >= args.cases:
                        break
                    if not z["kinds"][j].startswith("mix") or z["meta"][j, 2] < 262144:
                        continue
                    mix, clean, noise = z["signals"][j]
                    g = 10 ** (LEVEL_DB / 20)
                    g = min(g, 0.95 / float(np.abs(mix).max()))
                    name = "case%04d" % int(z["ids"][j])
                    wavfile.write(os.path.join(cases, name + "_mix.wav"), 44100, (mix * g).astype(np.float32))
                    refs[name] = (mix * g, clean * g, noise * g)
        r = subprocess.run([args.tool, cases, outs], capture_output=True, text=True)
        times = [l.split() for l in r.stdout.splitlines() if l.startswith("case")]
        if r.returncode != 0:
            print(r.stderr)
        rows = {k: [] for k in ("mixture", "network", "default controller", "sox noisered", "ffmpeg afftdn")}
        for name, (mix, clean, noise) in refs.items():
            res = {"mixture": mix}
            for key, suffix in (("network", "network"), ("default controller", "default")):
                p = os.path.join(outs, "%s_%s.wav" % (name, suffix))
                rate, y = wavfile.read(p)
                res[key] = align(y.astype(np.float32) / 32768.0, mix)
            res["sox noisered"] = align(run_sox(mix, noise, td), mix)
            res["ffmpeg afftdn"] = align(run_ffmpeg(mix, td), mix)
            for k, y in res.items():
                rows[k].append(metrics(y, mix, clean))
        print("quality through the pipeline on %d held-out mixtures (SI-SDR improvement, noise attenuation "
              "in speech pauses, speech distortion as log-spectral distance to the clean signal over "
              "speech-active frames; all in dB)" % len(refs))
        print("%-20s %10s %12s %12s" % ("method", "SI-SDR imp", "pause atten", "distortion"))
        for k, v in rows.items():
            a = np.array(v, dtype=np.float64)
            print("%-20s %10.2f %12.2f %12.2f" % (k, np.nanmean(a[:, 0]), np.nanmean(a[:, 1]), np.nanmean(a[:, 2])))
        if times:
            for ctl in ("network", "default"):
                t = np.array([[float(x[2]), float(x[3])] for x in times if x[1] == ctl])
                print("%s: analysis %.2f s, export %.2f s per 5.9 s file (mean)" % (ctl, t[:, 0].mean(), t[:, 1].mean()))


if __name__ == "__main__":
    main()
