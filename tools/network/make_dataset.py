#!/usr/bin/python3
"""Synthesises the training and held-out examples from the clean pool and
generated noises, and computes their targets.

Each example is one block of 262,144 samples at 44.1 kHz, scaled to about
-32 LUFS like the application scales a file, and stores:
  features   [1026, 91] float16: the network front end's dB map (used for
             training so that the FFT runs once per example, not per step)
  noise_db   [27]: level of the noise component alone per band, in the
             engine's units at the scaled level, summarised over the block
             as the dB of the mean linear band level over the frames that
             hold signal, limited to -80..24 (clean-only blocks: -80)
  profile    [27]: the training target of noise_profile_db: noise_db plus
             the per-band margins found by the search (dynamics_search.py)
  dyn        [6]: attack_ms, release_ms, threshold_db, ratio, knee_db (24),
             output_gain_db found by the same search
  measures   [4]: SI-SDR, speech distortion, pause attenuation and the
             objective of the chosen set, as the search scored them
The search's version is stored with every shard; --relabel recomputes the
targets of shards made by another version (signals synthesised again from
the example seeds). Held-out examples also keep their scaled mixture, clean
and noise signals.

Usage: make_dataset.py [--workers 4] [--train 8000] [--heldout 400] [--relabel]
"""
import argparse
import glob
import hashlib
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(1)
import numpy as np  # noqa: E402
from scipy.signal import lfilter, butter, resample_poly, sosfilt  # noqa: E402

import dynamics_search as dsearch  # noqa: E402
import nelvaro_dsp as dsp  # noqa: E402

SR = dsp.SAMPLE_RATE
N = dsp.BLOCK
SHARD = 100
NOISE_TYPES = ["white", "pink", "brown", "coloured", "hum", "hiss", "fan", "babble", "room"]
HELDOUT_BINS = (2, 7)     # parameter deciles reserved for the held-out split


def seed_of(*parts):
    h = hashlib.sha256("/".join(map(str, parts)).encode()).digest()
    return int.from_bytes(h[:8], "little")


def draw(rng, split, lo, hi):
    """A noise setting from [lo, hi]; the held-out split draws only from two
    deciles of the range that the training split never uses."""
    if split == "heldout":
        b = HELDOUT_BINS[int(rng.integers(0, 2))]
    else:
        b = int(rng.choice([k for k in range(10) if k not in HELDOUT_BINS]))
    u = (b + rng.random()) / 10.0
    return lo + (hi - lo) * u


# ---------------------------------------------------------------- clean material
class Pool:
    def __init__(self, cache, split):
        self.clips = {}
        for kind in ("espeak", "festival", "music"):
            d = os.path.join(cache, "pool", split, kind)
            files = sorted(os.listdir(d)) if os.path.isdir(d) else []
            self.clips[kind] = [os.path.join(d, f) for f in files if f.endswith(".npy")]

    def load(self, rng, kind):
        return np.load(self.clips[kind][int(rng.integers(0, len(self.clips[kind])))])


def biquad_peak(f0, gain_db, q):
    A = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / SR
    al = np.sin(w) / (2 * q)
    b = [1 + al * A, -2 * np.cos(w), 1 - al * A]
    a = [1 + al / A, -2 * np.cos(w), 1 - al / A]
    return np.array(b) / a[0], np.array(a) / a[0]


def biquad_shelf(f0, gain_db, high):
    A = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / SR
    al = np.sin(w) / 2 * np.sqrt(2)
    c = np.cos(w)
    s = 1 if high else -1
    b0 = A * ((A + 1) + s * (A - 1) * c + 2 * np.sqrt(A) * al)
    b1 = -2 * s * A * ((A - 1) + s * (A + 1) * c)
    b2 = A * ((A + 1) + s * (A - 1) * c - 2 * np.sqrt(A) * al)
    a0 = (A + 1) - s * (A - 1) * c + 2 * np.sqrt(A) * al
    a1 = 2 * s * ((A - 1) - s * (A + 1) * c)
    a2 = (A + 1) - s * (A - 1) * c - 2 * np.sqrt(A) * al
    return np.array([b0, b1, b2]) / a0, np.array([1, a1 / a0, a2 / a0])


def random_eq(rng, x):
    for _ in range(int(rng.integers(0, 4))):
        t = rng.integers(0, 3)
        if t == 0:
            b, a = biquad_peak(float(np.exp(rng.uniform(np.log(150), np.log(8000)))),
                               float(rng.uniform(-8, 8)), float(rng.uniform(0.5, 3)))
        else:
            f = float(rng.uniform(80, 400)) if t == 1 else float(rng.uniform(3000, 10000))
            b, a = biquad_shelf(f, float(rng.uniform(-10, 6)), t == 2)
        x = lfilter(b, a, x)
    return x.astype(np.float32)


def build_clean(rng, pool, kind):
    """One block of speech with pauses, or of music."""
    y = np.zeros(N, np.float32)
    pos = int(rng.integers(0, SR))
    while pos < N:
        if kind == "music":
            clip = pool.load(rng, "music")
        else:
            clip = pool.load(rng, "festival" if rng.random() < 0.2 else "espeak")
        clip = clip * float(10 ** (rng.uniform(-6, 3) / 20))
        take = min(clip.size, N - pos)
        y[pos:pos + take] += clip[:take]
        gap = rng.uniform(0.0, 0.4) if kind == "music" else rng.uniform(0.15, 1.6)
        pos += take + int(gap * SR)
    return random_eq(rng, y)


# ---------------------------------------------------------------- noises
def spectral_noise(rng, slope_db_per_oct, n=N):
    """Gaussian noise whose power falls by slope dB per octave."""
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.arange(n // 2 + 1) * SR / n
    f[0] = f[1]
    spec *= (f / 1000.0) ** (slope_db_per_oct / (20 * np.log10(2)))
    x = np.fft.irfft(spec, n)
    return (x / (x.std() + 1e-12)).astype(np.float32)


def slow_modulation(rng, split, depth_db):
    t = np.arange(N) / SR
    rate = draw(rng, split, 0.05, 1.5)
    m = np.sin(2 * np.pi * rate * t + rng.uniform(0, 2 * np.pi))
    m += 0.5 * np.sin(2 * np.pi * rate * 2.7 * t + rng.uniform(0, 2 * np.pi))
    return (10 ** (depth_db * m / 1.5 / 20)).astype(np.float32)


def make_noise(rng, split, pool, kind):
    t = np.arange(N) / SR
    if kind == "white":
        x = rng.standard_normal(N).astype(np.float32)
    elif kind == "pink":
        x = spectral_noise(rng, -3.0 + draw(rng, split, -0.5, 0.5))
    elif kind == "brown":
        x = spectral_noise(rng, -6.0 + draw(rng, split, -0.5, 0.5))
    elif kind == "coloured":
        x = spectral_noise(rng, draw(rng, split, -7.0, 2.0))
    elif kind == "hum":
        f0 = (50.0 if rng.random() < 0.5 else 60.0) * (1 + draw(rng, split, -0.006, 0.006))
        decay = draw(rng, split, 0.5, 6.0)
        x = np.zeros(N)
        for h in range(1, int(rng.integers(4, 30))):
            if h * f0 > SR / 2 - 100:
                break
            amp = 10 ** (-decay * np.log2(h) / 20) * (1.5 if h % 2 else 1.0) * rng.uniform(0.3, 1)
            x += amp * np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi))
        x += 10 ** (draw(rng, split, -50, -20) / 20) * spectral_noise(rng, -3.0) * x.std()
        x = (x / x.std()).astype(np.float32)
    elif kind == "hiss":
        fc = draw(rng, split, 1500, 7000)
        sos = butter(2, fc, "highpass", fs=SR, output="sos")
        x = sosfilt(sos, rng.standard_normal(N)).astype(np.float32)
        x += 0.05 * rng.standard_normal(N).astype(np.float32)
    elif kind == "fan":
        lo = draw(rng, split, 40, 300)
        hi = lo * draw(rng, split, 3, 30)
        sos = butter(2, [lo, min(hi, 18000)], "bandpass", fs=SR, output="sos")
        x = sosfilt(sos, spectral_noise(rng, -2.0)).astype(np.float32)
        if rng.random() < 0.5:   # blade tone
            fb = draw(rng, split, 80, 400)
            x += float(rng.uniform(0.1, 0.8)) * x.std() * np.sqrt(2) * np.sin(
                2 * np.pi * fb * t + rng.uniform(0, 6.3)).astype(np.float32)
        x = x * slow_modulation(rng, split, draw(rng, split, 0.5, 5.0))
    elif kind == "babble":
        x = np.zeros(N, np.float32)
        for _ in range(int(rng.integers(3, 9))):
            s = build_clean(rng, pool, "speech")
            x += np.roll(s, int(rng.integers(0, N))) / (s.std() + 1e-9)
        sos = butter(2, draw(rng, split, 2500, 9000), "lowpass", fs=SR, output="sos")
        x = sosfilt(sos, x).astype(np.float32)
    else:  # room tone
        x = spectral_noise(rng, draw(rng, split, -7.0, -3.5))
        x += 10 ** (draw(rng, split, -30, -10) / 20) * spectral_noise(rng, 0.0)
        sos = butter(1, draw(rng, split, 3000, 12000), "lowpass", fs=SR, output="sos")
        x = sosfilt(sos, x).astype(np.float32)
        x = x * slow_modulation(rng, split, 1.0)
    x = x.astype(np.float32)
    return x / (x.std() + 1e-12)


def build_noise(rng, split, pool):
    kind = str(rng.choice(NOISE_TYPES))
    x = make_noise(rng, split, pool, kind)
    if rng.random() < 0.25:
        k2 = str(rng.choice(NOISE_TYPES))
        x = x + make_noise(rng, split, pool, k2) * float(10 ** (rng.uniform(-20, -3) / 20))
        kind += "+" + k2
    return random_eq(rng, x), kind


# ---------------------------------------------------------------- targets
def noise_profile(noise, n_real, rate=SR):
    """dB of the mean linear band level of the noise over the frames that lie
    within the real (not zero-padded) part of the block, in the units of the
    engine at the file's rate."""
    spec = dsp.engine_stft(noise[:n_real])
    lvl = dsp.band_levels(np.abs(spec), rate).mean(axis=0)
    return np.clip(dsp.to_db(lvl), -80.0, 24.0).astype(np.float32)


# ---------------------------------------------------------------- examples
# Splits of real-rate material: their own seeds, the voices, languages and
# noise settings of the named split, and files at these sample rates.
RATE_SPLITS = {"train_rates": "train"}
SOURCE_RATES = (22050, 48000)


def at_rate(x, rate):
    """A 44.1 kHz signal as a file at another rate holds it."""
    if rate == SR:
        return x
    g = math.gcd(rate, SR)
    return resample_poly(x, rate // g, SR // g).astype(np.float32)


def synthesise(split, i, pool):
    """The signals of example i: (mix, clean, noise) scaled like the
    application scales a block, at the rate of the file they stand for,
    and its description."""
    base = RATE_SPLITS.get(split, split)
    rng = np.random.default_rng(seed_of(split, "example", i))
    r = rng.random()
    kind = "mix" if r < 0.78 else ("noise" if r < 0.90 else "clean")
    clean_kind = "music" if rng.random() < 0.22 else "speech"
    clean = build_clean(rng, pool, clean_kind) if kind != "noise" else np.zeros(N, np.float32)
    noise, noise_kind = build_noise(rng, base, pool) if kind != "clean" else (np.zeros(N, np.float32), "none")
    snr = float(rng.uniform(-5, 30))
    if kind == "mix":
        noise = noise * np.sqrt(np.mean(clean ** 2) / (np.mean(noise ** 2) + 1e-20) / 10 ** (snr / 10))
    # a slowly drifting noise level in some blocks
    if kind != "clean" and rng.random() < 0.2:
        drift = np.linspace(0, rng.uniform(-4, 4), N)
        noise = noise * (10 ** (drift / 20)).astype(np.float32)
    n_real = N
    if rng.random() < 0.08:      # a short file, zero-padded to the block
        n_real = int(rng.uniform(1.5, 5.5) * SR)
        clean[n_real:] = 0
        noise[n_real:] = 0
    mix = clean + noise
    gain_db = dsp.loudness_gain_db(mix[:n_real]) + float(np.clip(rng.normal(0, 1.5), -4, 4))
    g = np.float32(10 ** (gain_db / 20))
    rate = SR
    if split in RATE_SPLITS:
        rate = SOURCE_RATES[int(np.random.default_rng(seed_of(split, "rate", i)).integers(0, len(SOURCE_RATES)))]
        n_real = min(int(round(n_real * rate / SR)), dsp.analysis_block_length(rate))
    meta = dict(kind=kind, clean_kind=clean_kind, noise_kind=noise_kind, snr=snr if kind == "mix" else
                (-99.0 if kind == "noise" else 99.0), gain_db=gain_db, n_real=n_real, rate=rate)
    return tuple(at_rate(x * g, rate) for x in (mix, clean, noise)), meta


def label(signals, meta):
    """Targets of one example: the true noise profile, the searched profile
    (noise level plus per-band margins) and dynamics, and the search's
    measures (SI-SDR, D, A, objective) of the chosen set."""
    mix, clean, noise = signals
    n_real, rate = meta["n_real"], meta.get("rate", SR)
    noise_db = noise_profile(noise, n_real, rate) if meta["kind"] != "clean" else np.full(27, -80.0, np.float32)
    sc = dsearch.Scorer(mix, clean, noise, n_real, sample_rate=rate)
    profile, dyn, m = dsearch.search(sc, noise_db)
    measures = np.array([m["sisdr"], m["D"], m["A"], m["J"]], np.float32)
    return noise_db, profile, dyn, measures


def make_example(split, i, pool):
    signals, meta = synthesise(split, i, pool)
    noise_db, profile, dyn, measures = label(signals, meta)
    feats = dsp.network_features(dsp.analysis_input(signals[0], meta["rate"])).astype(np.float16)
    return feats, noise_db, profile, dyn, measures, meta, signals


def _write(out, fields):
    tmp = out + ".tmp.npz"
    np.savez(tmp, label_version=np.array(dsearch.VERSION), **fields)
    os.replace(tmp, out)


def make_shard(args):
    cache, split, shard, n_total = args
    out = os.path.join(cache, "dataset", split, "shard_%03d.npz" % shard)
    if os.path.exists(out):
        return out
    pool = Pool(cache, RATE_SPLITS.get(split, split))
    ids = range(shard * SHARD, min((shard + 1) * SHARD, n_total))
    rows = [make_example(split, i, pool) for i in ids]
    fields = dict(features=np.stack([r[0] for r in rows]), noise_db=np.stack([r[1] for r in rows]),
                  profile=np.stack([r[2] for r in rows]), dyn=np.stack([r[3] for r in rows]),
                  measures=np.stack([r[4] for r in rows]),
                  meta=np.array([[r[5]["snr"], r[5]["gain_db"], r[5]["n_real"], r[4][3]] for r in rows],
                                np.float32),
                  kinds=np.array(["%s|%s|%s" % (r[5]["kind"], r[5]["clean_kind"], r[5]["noise_kind"])
                                  for r in rows]),
                  ids=np.array(list(ids)), rates=np.array([r[5]["rate"] for r in rows]))
    if split == "heldout":
        fields["signals"] = np.stack([np.stack(r[6]) for r in rows]).astype(np.float32)  # [n, 3, N]
    _write(out, fields)
    return out


def relabel_shard(args):
    """Recomputes the targets of a shard made with another version of the
    search; the signals are synthesised again from the example seeds (the
    held-out split keeps them), the features are kept."""
    cache, split, path = args
    with np.load(path) as z:
        fields = {k: z[k] for k in z.files if k != "label_version"}
        version = str(z["label_version"]) if "label_version" in z.files else ""
    if version == dsearch.VERSION:
        return path + " (current)"
    pool = Pool(cache, RATE_SPLITS.get(split, split))
    noise_db, profile, dyn, measures = [], [], [], []
    for j, i in enumerate(fields["ids"]):
        if "signals" in fields:
            signals = tuple(fields["signals"][j])
            meta = dict(kind=str(fields["kinds"][j]).split("|")[0], n_real=int(fields["meta"][j, 2]), rate=SR)
        else:
            signals, meta = synthesise(split, int(i), pool)
        y, p, d, m = label(signals, meta)
        noise_db.append(y), profile.append(p), dyn.append(d), measures.append(m)
    fields.update(noise_db=np.stack(noise_db), profile=np.stack(profile), dyn=np.stack(dyn),
                  measures=np.stack(measures))
    fields["meta"][:, 3] = fields["measures"][:, 3]
    _write(path, fields)
    return path + " (relabelled)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--train", type=int, default=8000)
    ap.add_argument("--heldout", type=int, default=400)
    ap.add_argument("--rates", type=int, default=0,
                    help="examples of real-rate material (files at 22.05 and 48 kHz, split train_rates)")
    ap.add_argument("--relabel", action="store_true",
                    help="recompute the targets of existing shards made by another search version")
    ap.add_argument("--cache", default=cache_dir())
    args = ap.parse_args()
    jobs = []
    t0 = time.time()
    if args.relabel:
        for split in ("heldout", "train", "train_rates"):
            for f in sorted(glob.glob(os.path.join(args.cache, "dataset", split, "shard_*.npz"))):
                if not f.endswith(".tmp.npz"):
                    jobs.append((args.cache, split, f))
        work = relabel_shard
    else:
        # held-out first (it is small and verification needs it), then training shards
        for split, n in (("heldout", args.heldout), ("train", args.train), ("train_rates", args.rates)):
            os.makedirs(os.path.join(args.cache, "dataset", split), exist_ok=True)
            for s in range((n + SHARD - 1) // SHARD):
                jobs.append((args.cache, split, s, n))
        work = make_shard
    with ProcessPoolExecutor(args.workers) as ex:
        for k, out in enumerate(ex.map(work, jobs)):
            print("%s (%d/%d, %.0f s)" % (out, k + 1, len(jobs), time.time() - t0), flush=True)
    print("dataset: done in %.0f s" % (time.time() - t0), flush=True)


if __name__ == "__main__":
    main()
