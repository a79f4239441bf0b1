#!/usr/bin/python3
"""Quality benchmark through the real pipeline (run on demand, not in CI).

Writes held-out mixtures as 16-bit WAV files (10 dB above the network's
analysis level, so that the loudness gain is exercised), runs
nelvaro_quality_bench (analysis thread, then exportToFile at the strength
slider's middle, "Regular", unless --strength says otherwise) with the
embedded network and with the default controller, runs the peers
on the same files (see quality.py: sox noisered at 0.21 with a profile from
the noise alone and from the leading noise, ffmpeg afftdn with its
defaults), and prints SI-SDR improvement, noise attenuation in speech
pauses, speech distortion and speech level change (definitions in
quality.py), by noise kind and by SNR. Clean-only held-out blocks go
through the same road: their SI-SDR against the input shows whether clean
input is left intact.

--save FILE keeps the per-case results; --baseline FILE adds the network
rows of such a file (for example the previously committed network) to the
tables, on the same cases.

--strength V exports at the results screen's strength slider value V (-5
"Light", 0 "Regular", 5 "Strong"); the tool turns it into the threshold
offset in dB with the application's own mapping (strengthToDecibels: -12,
0 and +12 dB at those three). The peers do not depend on it.

--rate 22050 or 48000 resamples the held-out material to that rate first,
as a source recorded at that rate would hold it (the pipeline then resamples
for the analysis and runs the engine at the file's rate); the distortion
measure keeps the 44.1 kHz band layout in bins.

Usage: quality_bench.py [--cases 200] [--clean 30] [--rate 44100] [--strength 0] [--tool build/nelvaro_quality_bench]
                        [--save FILE.npz] [--baseline FILE.npz [--baseline-label TEXT]]
"""
import argparse
import glob
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(2)
import numpy as np  # noqa: E402
from scipy.io import wavfile  # noqa: E402
from scipy.signal import resample_poly  # noqa: E402

import quality as Q  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
LEVEL_DB = 10.0


def at_rate(x, rate):
    """A 44.1 kHz signal as a source at another rate would hold it."""
    if rate == 44100:
        return x
    g = math.gcd(rate, 44100)
    return resample_poly(x, rate // g, 44100 // g).astype(np.float32)


def heldout_cases(n_mix, n_clean, rate=44100):
    """Full-length held-out mixtures and clean-only blocks, at the given
    sample rate: [(name, kind string, snr, mix, clean, noise)]."""
    mixes, cleans = [], []
    for f in sorted(glob.glob(os.path.join(cache_dir(), "dataset", "heldout", "shard_*.npz"))):
        with np.load(f) as z:
            for j in range(len(z["kinds"])):
                kind = str(z["kinds"][j])
                if z["meta"][j, 2] < 262144:
                    continue
                target = mixes if kind.startswith("mix") else cleans if kind.startswith("clean") else None
                limit = n_mix if target is mixes else n_clean
                if target is None or len(target) >= limit:
                    continue
                mix, clean, noise = (at_rate(x, rate) for x in z["signals"][j])
                g = min(10 ** (LEVEL_DB / 20), 0.95 / float(np.abs(mix).max()))
                target.append(("case%04d" % int(z["ids"][j]), kind, float(z["meta"][j, 0]),
                               mix * g, clean * g, noise * g))
    return mixes, cleans


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=200, help="held-out mixtures")
    ap.add_argument("--clean", type=int, default=30, help="held-out clean-only blocks")
    ap.add_argument("--tool", default=os.path.join(REPO, "build", "nelvaro_quality_bench"))
    ap.add_argument("--save", default="")
    ap.add_argument("--baseline", default="")
    ap.add_argument("--baseline-label", default="committed network")
    ap.add_argument("--rate", type=int, default=44100,
                    help="sample rate of the files (held-out material resampled to it)")
    ap.add_argument("--strength", type=float, default=0.0,
                    help="strength slider value of the export, -5 (Light) to 5 (Strong)")
    args = ap.parse_args()
    if not -5.0 <= args.strength <= 5.0:
        raise SystemExit("--strength: the slider runs from -5 to 5")
    if not os.path.exists(args.tool):
        raise SystemExit("build it first: ./scripts/build --target nelvaro_quality_bench")
    mixes, cleans = heldout_cases(args.cases, args.clean, args.rate)
    with tempfile.TemporaryDirectory() as td:
        cases = os.path.join(td, "cases")
        outs = os.path.join(td, "out")
        os.makedirs(cases)
        for name, _, _, mix, _, _ in mixes + cleans:
            wavfile.write(os.path.join(cases, name + "_mix.wav"), args.rate, Q.to_pcm16(mix))
        r = subprocess.run([args.tool, "--strength", repr(args.strength), cases, outs], capture_output=True, text=True)
        times = [l.split() for l in r.stdout.splitlines() if l.startswith("case")]
        if r.returncode != 0:
            print(r.stderr, file=sys.stderr)

        def pipeline_output(name, suffix, ref):
            rate, y = wavfile.read(os.path.join(outs, "%s_%s.wav" % (name, suffix)))
            return Q.align(y.astype(np.float32) / 32768.0, ref)

        methods = ["mixture", "network", "default controller"] + Q.PEERS
        rows = {k: [] for k in methods}
        groups, snrs, names = [], [], []
        for name, kind, snr, mix, clean, noise in mixes:
            mix16 = Q.to_pcm16(mix).astype(np.float32) / 32768.0
            res = {"mixture": mix16,
                   "network": pipeline_output(name, "network", mix16),
                   "default controller": pipeline_output(name, "default", mix16)}
            res.update(Q.run_peers(mix, clean, noise, td, args.rate))
            for k in methods:
                rows[k].append(Q.metrics(res[k], mix16, clean, noise))
            groups.append(Q.noise_group(kind))
            snrs.append(snr)
            names.append(name)
        clean_rows = {k: [] for k in ("network", "default controller", "sox noisered (leading noise)",
                                      "ffmpeg afftdn")}
        for name, kind, _, mix, clean, noise in cleans:
            mix16 = Q.to_pcm16(mix).astype(np.float32) / 32768.0
            outs_c = {"network": pipeline_output(name, "network", mix16),
                      "default controller": pipeline_output(name, "default", mix16)}
            wav = os.path.join(td, "clean_input.wav")
            wavfile.write(wav, args.rate, Q.to_pcm16(mix))
            outs_c["sox noisered (leading noise)"] = Q.align(
                Q.run_sox(wav, Q.leading_noise(mix, clean, args.rate), td, rate=args.rate), mix16)
            outs_c["ffmpeg afftdn"] = Q.align(Q.run_ffmpeg(wav, td), mix16)
            for k, y in outs_c.items():
                clean_rows[k].append(Q.clean_sisdr(y, mix16))

    if args.save:
        np.savez(args.save, names=np.array(names), groups=np.array(groups), snrs=np.array(snrs),
                 network=np.array(rows["network"]), clean_network=np.array(clean_rows["network"]))
    if args.baseline:
        with np.load(args.baseline) as z:
            base = dict(zip([str(n) for n in z["names"]], z["network"]))
            if all(n in base for n in names):
                rows = dict([(k, rows[k]) for k in ("mixture",)] +
                            [(args.baseline_label, [base[n] for n in names])] +
                            [(k, v) for k, v in rows.items() if k != "mixture"])
                clean_rows[args.baseline_label] = list(z["clean_network"][:len(cleans)])
            else:
                print("baseline file holds other cases; not shown", file=sys.stderr)

    print("quality through the pipeline on %d held-out mixtures at %d Hz, strength slider at %g (dB; SI-SDR "
          "improvement, noise attenuation in speech pauses, speech distortion, speech level change: see quality.py)" %
          (len(mixes), args.rate, args.strength))
    Q.report(rows, groups, snrs)
    if cleans:
        print("\nclean-only input (%d blocks): SI-SDR of the output against the input, dB (min / median)" %
              len(cleans))
        for k, v in clean_rows.items():
            print("%-30s %8.1f / %8.1f" % (k, np.min(v), np.median(v)))
    if times:
        for ctl in ("network", "default"):
            t = np.array([[float(x[2]), float(x[3])] for x in times if x[1] == ctl])
            print("%s: analysis %.2f s, export %.2f s per 5.9 s file (mean)" % (ctl, t[:, 0].mean(), t[:, 1].mean()))


if __name__ == "__main__":
    main()
