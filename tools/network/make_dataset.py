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
  dyn        [6]: attack_ms, release_ms, threshold_db, ratio, knee_db (24),
             output_gain_db found by searching the engine's expander
             (see search_dynamics)
Held-out examples also keep their scaled mixture, clean and noise signals.

Usage: make_dataset.py [--workers 4] [--train 8000] [--heldout 400]
"""
import argparse
import hashlib
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir, limit_threads  # noqa: E402

limit_threads(1)
import numpy as np  # noqa: E402
from scipy.signal import lfilter, butter, sosfilt  # noqa: E402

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
def noise_profile(noise, n_real):
    """dB of the mean linear band level of the noise over the frames that lie
    within the real (not zero-padded) part of the block."""
    spec = dsp.engine_stft(noise[:n_real])
    lvl = dsp.band_levels(np.abs(spec)).mean(axis=0)
    return np.clip(dsp.to_db(lvl), -80.0, 24.0).astype(np.float32)


ATTACKS = [10.0, 30.0, 100.0, 300.0, 1000.0]
RELEASES = [10.0, 25.0, 60.0, 120.0, 250.0]
THRESHOLDS = [-12.0, -6.0, -2.0, 2.0, 6.0, 10.0, 14.0, 18.0, 24.0, 32.0]
RATIOS = [2.0, 3.0, 5.0, 10.0]
KNEE = 24.0
DISTORTION_WEIGHT = 0.3


def search_dynamics(mix, clean, noise_db, has_clean, has_noise, n_real):
    """Chooses the dynamics settings for one example by scoring candidate sets
    with the engine's expander (its band levels, knee, smoothing and
    three-hop look-ahead) on the example itself.

    Objective, evaluated on the engine's STFT frames (output Y = G X):
      mixtures and clean-only blocks: SI-SDR(Y, S) - 0.3 * D, where D is the
        clean signal's energy-weighted mean attenuation in dB under the gains
        (speech distortion);
      noise-only blocks: the noise attenuation in dB, up to 30 dB.
    Stage 1 searches threshold x ratio with attack 30 ms / release 60 ms;
    stage 2 searches attack x release at the best threshold and ratio.
    output_gain_db restores the level of the clean component (-20 log10 of
    the SI-SDR scale factor, limited to -12..12); noise-only blocks get 0.
    """
    X = dsp.engine_stft(mix[:n_real])
    S = dsp.engine_stft(clean[:n_real])
    ldb = dsp.to_db(dsp.band_levels(np.abs(X))).astype(np.float32)
    H = dsp.HISTORY
    sel = slice(0, X.shape[0] - H, 3)       # every third frame is enough to score
    Xs, Ss = X[sel], S[sel]
    PX = (np.abs(Xs) ** 2).astype(np.float32).ravel()
    PS = (np.abs(Ss) ** 2).astype(np.float32).ravel()
    C = (Xs.real * Ss.real + Xs.imag * Ss.imag).astype(np.float32).ravel()
    sSS = float(PS.sum()) + 1e-20
    sXX = float(PX.sum()) + 1e-20
    syn_t = dsp.SYNTHESIS.T.astype(np.float32)
    ln10_20 = np.float32(np.log(10) / 20)

    def score(thr, rat, att, rel):
        g = dsp.engine_band_gains(ldb, noise_db.astype(np.float64), thr, KNEE, rat, att, rel)
        g = np.ascontiguousarray(g[:, H:, :][:, sel, :], dtype=np.float32)  # gains applied to frame t
        P = g.shape[0]
        bdb = (g.reshape(-1, dsp.BANDS) @ syn_t).reshape(P, -1)  # [P, F' * 513]
        G = np.exp(bdb * ln10_20)
        sYY = (G * G) @ PX
        if not has_clean:
            J = np.minimum(10 * np.log10(sXX / (sYY + 1e-20)), 30.0)
            return J, np.ones_like(J)
        sYS = G @ C
        a = sYS / sSS
        err = np.maximum(sYY - 2 * a * sYS + a * a * sSS, 1e-20)
        sisdr = 10 * np.log10(np.maximum(a * a * sSS, 1e-20) / err)
        D = -(bdb @ PS) / sSS
        return sisdr - DISTORTION_WEIGHT * D, a

    tt, rr = np.meshgrid(THRESHOLDS, RATIOS, indexing="ij")
    J1, _ = score(tt.ravel(), rr.ravel(), 30.0, 60.0)
    best = int(np.argmax(J1))
    thr, rat = float(tt.ravel()[best]), float(rr.ravel()[best])
    aa, ll = np.meshgrid(ATTACKS, RELEASES, indexing="ij")
    J2, a2 = score(thr, rat, aa.ravel(), ll.ravel())
    best = int(np.argmax(J2))
    att, rel = float(aa.ravel()[best]), float(ll.ravel()[best])
    out_gain = 0.0
    if has_clean and has_noise:
        out_gain = float(np.clip(-20 * np.log10(max(a2[best], 1e-6)), -12.0, 12.0))
    return np.array([att, rel, thr, rat, KNEE, out_gain], np.float32), float(J2[best])


# ---------------------------------------------------------------- examples
def make_example(split, i, pool):
    rng = np.random.default_rng(seed_of(split, "example", i))
    r = rng.random()
    kind = "mix" if r < 0.78 else ("noise" if r < 0.90 else "clean")
    clean_kind = "music" if rng.random() < 0.22 else "speech"
    clean = build_clean(rng, pool, clean_kind) if kind != "noise" else np.zeros(N, np.float32)
    noise, noise_kind = build_noise(rng, split, pool) if kind != "clean" else (np.zeros(N, np.float32), "none")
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
    mix, clean, noise = mix * g, clean * g, noise * g
    noise_db = noise_profile(noise, n_real) if kind != "clean" else np.full(27, -80.0, np.float32)
    dyn, J = search_dynamics(mix, clean, noise_db, kind != "noise", kind != "clean", n_real)
    feats = dsp.network_features(mix).astype(np.float16)
    meta = dict(kind=kind, clean_kind=clean_kind, noise_kind=noise_kind, snr=snr if kind == "mix" else
                (-99.0 if kind == "noise" else 99.0), gain_db=gain_db, n_real=n_real, objective=J)
    return feats, noise_db, dyn, meta, (mix, clean, noise)


def make_shard(args):
    cache, split, shard, n_total = args
    out = os.path.join(cache, "dataset", split, "shard_%03d.npz" % shard)
    if os.path.exists(out):
        return out
    pool = Pool(cache, split)
    ids = range(shard * SHARD, min((shard + 1) * SHARD, n_total))
    F, Y, D, M, W = [], [], [], [], []
    for i in ids:
        f, y, d, m, w = make_example(split, i, pool)
        F.append(f), Y.append(y), D.append(d), M.append(m)
        if split == "heldout":
            W.append(np.stack(w))
    extra = {}
    if split == "heldout":
        extra["signals"] = np.stack(W).astype(np.float32)      # [n, 3 (mix, clean, noise), N]
    meta = np.array([[m["snr"], m["gain_db"], m["n_real"], m["objective"]] for m in M], np.float32)
    kinds = np.array(["%s|%s|%s" % (m["kind"], m["clean_kind"], m["noise_kind"]) for m in M])
    tmp = out + ".tmp.npz"
    np.savez(tmp, features=np.stack(F), noise_db=np.stack(Y), dyn=np.stack(D), meta=meta,
             kinds=kinds, ids=np.array(list(ids)), **extra)
    os.replace(tmp, out)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--train", type=int, default=8000)
    ap.add_argument("--heldout", type=int, default=400)
    ap.add_argument("--cache", default=cache_dir())
    args = ap.parse_args()
    jobs = []
    # held-out first (it is small and verification needs it), then training shards
    for split, n in (("heldout", args.heldout), ("train", args.train)):
        os.makedirs(os.path.join(args.cache, "dataset", split), exist_ok=True)
        for s in range((n + SHARD - 1) // SHARD):
            jobs.append((args.cache, split, s, n))
    t0 = time.time()
    with ProcessPoolExecutor(args.workers) as ex:
        for k, out in enumerate(ex.map(make_shard, jobs)):
            print("%s (%d/%d, %.0f s)" % (out, k + 1, len(jobs), time.time() - t0), flush=True)
    print("dataset: done in %.0f s" % (time.time() - t0), flush=True)


if __name__ == "__main__":
    main()
