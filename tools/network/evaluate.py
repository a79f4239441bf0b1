#!/usr/bin/python3
"""Held-out evaluation.

1. Accuracy of noise_profile_db: mean absolute error per band group against
   the truth, where noise is present, next to the default controller's
   constant -60 dB.
2. Quality on held-out mixtures (a stand-in until the pipeline benchmark
   exists): each mixture is rendered through the engine model of
   nelvaro_dsp with the network's parameter set and with the default set,
   and through the peers available here (sox noisered with a profile taken
   from the noise alone, ffmpeg afftdn with its defaults). Printed: mean
   SI-SDR improvement, noise attenuation in speech pauses, and speech
   distortion (log-spectral distance to the clean signal in the 27 bands
   over speech-active frames; the unprocessed mixture's is shown too). The
   last row renders with the training targets themselves (true noise
   profile and searched dynamics), the best the network could reach.

Usage: evaluate.py [--checkpoint CACHE/checkpoints/last.pt] [--quality 120]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(4)
import numpy as np  # noqa: E402
import torch  # noqa: E402
from scipy.io import wavfile  # noqa: E402

import model as M  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402
from export import load_net  # noqa: E402
from train import Data, evaluate  # noqa: E402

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


def align(y, ref, max_lag=2048):
    """Shifts y so that it lines up with ref (lag found by cross-correlation)."""
    n = len(ref)
    y = np.concatenate([y, np.zeros(max(0, n - len(y)), np.float32)])[:n]
    Y = np.fft.rfft(y, 2 * n)
    R = np.fft.rfft(ref, 2 * n)
    cc = np.fft.irfft(Y * np.conj(R), 2 * n)
    lags = np.concatenate([cc[:max_lag + 1], cc[-max_lag:]])
    k = int(np.argmax(lags))
    lag = k if k <= max_lag else k - len(lags)
    out = np.zeros(n, np.float32)
    if lag >= 0:
        out[:n - lag] = y[lag:n]
    else:
        out[-lag:] = y[:n + lag]
    return out


def frame_energy(x, n=1024, hop=512):
    k = (len(x) - n) // hop + 1
    idx = np.arange(k)[:, None] * hop + np.arange(n)[None, :]
    return (x[idx].astype(np.float64) ** 2).sum(axis=1), idx


def metrics(y, mix, clean):
    si_in = dsp.si_sdr(mix, clean)
    si_out = dsp.si_sdr(y, clean)
    e_clean, idx = frame_energy(clean)
    peak = e_clean.max()
    pause = e_clean < peak * 1e-4
    active = e_clean > peak * 1e-2
    e_mix = (mix[idx].astype(np.float64) ** 2).sum(axis=1)
    e_y = (y[idx].astype(np.float64) ** 2).sum(axis=1)
    atten = 10 * np.log10(e_mix[pause].sum() / (e_y[pause].sum() + 1e-20)) if pause.any() else np.nan
    S = dsp.to_db(dsp.band_levels(np.abs(dsp.engine_stft(clean))))
    Y = dsp.to_db(dsp.band_levels(np.abs(dsp.engine_stft(y))))
    fa = np.repeat(active, 2)[:S.shape[0]]
    fa = np.concatenate([fa, np.zeros(S.shape[0] - fa.size, bool)])
    Sb = np.maximum(S[fa], S[fa].max() - 60)
    Yb = np.maximum(Y[fa], S[fa].max() - 60)
    lsd = float(np.sqrt(((Sb - Yb) ** 2).mean(axis=1)).mean()) if fa.any() else np.nan
    return si_out - si_in, atten, lsd


def run_sox(mix, noise, td):
    wavfile.write(os.path.join(td, "mix.wav"), 44100, mix.astype(np.float32))
    wavfile.write(os.path.join(td, "noise.wav"), 44100, noise.astype(np.float32))
    prof = os.path.join(td, "noise.prof")
    subprocess.run(["sox", os.path.join(td, "noise.wav"), "-n", "noiseprof", prof], check=True,
                   stderr=subprocess.DEVNULL)
    out = os.path.join(td, "sox.wav")
    subprocess.run(["sox", os.path.join(td, "mix.wav"), "-e", "floating-point", out, "noisered", prof],
                   check=True, stderr=subprocess.DEVNULL)
    return wavfile.read(out)[1].astype(np.float32)


def run_ffmpeg(mix, td):
    src = os.path.join(td, "mix.wav")
    wavfile.write(src, 44100, mix.astype(np.float32))
    out = os.path.join(td, "afftdn.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, "-af", "afftdn",
                    "-c:a", "pcm_f32le", out], check=True)
    return wavfile.read(out)[1].astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=os.path.join(cache_dir(), "checkpoints", "last.pt"))
    ap.add_argument("--quality", type=int, default=120, help="mixtures for the quality table")
    args = ap.parse_args()
    torch.set_num_threads(4)
    net, step = load_net(args.checkpoint)
    held = Data(cache_dir(), "heldout")
    res, pred, u = evaluate(net, held)
    present = held.noise > -79.5
    print("held-out: %d blocks (checkpoint step %s)" % (len(held), step))
    print("\nnoise_profile_db mean absolute error where noise is present (dB)")
    print("%-22s %9s %12s" % ("bands", "network", "default -60"))
    for name, idx in dsp.BAND_GROUPS + [("all", range(27))]:
        idx = list(idx)
        m = present[:, idx]
        e_net = np.abs(pred[:, idx] - held.noise[:, idx])[m].mean()
        e_def = np.abs(-60.0 - held.noise[:, idx])[m].mean()
        print("%-22s %9.2f %12.2f" % (name, e_net, e_def))
    kinds = np.array([k.split("|")[0] for k in held.kinds])
    print("by block kind (all bands, noise present): " + ", ".join(
        "%s %.2f" % (k, np.abs(pred - held.noise)[(kinds == k)[:, None] & present].mean())
        for k in ("mix", "noise") if (kinds == k).any()))
    clean_rows = kinds == "clean"
    if clean_rows.any():
        print("clean-only blocks: mean predicted noise %.1f dB (truth: none, floor -80)" % pred[clean_rows].mean())
    print("dynamics u mean absolute error: %.3f" % res["u_mae"])

    if args.quality <= 0:
        return
    rows = {k: [] for k in ("mixture", "network", "default controller", "sox noisered", "ffmpeg afftdn",
                            "targets (oracle)")}
    n = 0
    with tempfile.TemporaryDirectory() as td:
        for f in sorted(glob.glob(os.path.join(cache_dir(), "dataset", "heldout", "shard_*.npz"))):
            with np.load(f) as z:
                sig, kinds_f = z["signals"], z["kinds"]
                meta, t_noise, t_dyn = z["meta"], z["noise_db"], z["dyn"]
            for j in range(len(sig)):
                if not kinds_f[j].startswith("mix") or meta[j, 2] < 262144 or n >= args.quality:
                    continue
                mix, clean, noise = sig[j]
                feat = torch.from_numpy(dsp.network_features(mix)[None])
                with torch.no_grad():
                    pn, pu = net(feat)
                pset = to_set(pn[0].numpy(), pu[0].numpy())
                outs = {"mixture": mix,
                        "network": align(dsp.engine_render(mix, pset), mix),
                        "default controller": align(dsp.engine_render(mix, DEFAULT_SET), mix),
                        "sox noisered": align(run_sox(mix, noise, td), mix),
                        "ffmpeg afftdn": align(run_ffmpeg(mix, td), mix)}
                d = t_dyn[j]
                oracle = list(map(float, t_noise[j])) + [d[0], d[1], 24.0, d[2], d[3], d[5]]
                outs["targets (oracle)"] = align(dsp.engine_render(mix, oracle), mix)
                for k, y in outs.items():
                    rows[k].append(metrics(y, mix, clean))
                n += 1
    print("\nquality on %d held-out mixtures (engine model in Python; SI-SDR improvement in dB, "
          "noise attenuation in speech pauses in dB, speech distortion = log-spectral distance "
          "to the clean signal over speech-active frames in dB)" % n)
    print("%-20s %10s %12s %12s" % ("method", "SI-SDR imp", "pause atten", "distortion"))
    for k, v in rows.items():
        a = np.array(v, dtype=np.float64)
        print("%-20s %10.2f %12.2f %12.2f" % (k, np.nanmean(a[:, 0]), np.nanmean(a[:, 1]), np.nanmean(a[:, 2])))


if __name__ == "__main__":
    main()
