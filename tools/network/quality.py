"""Quality measures and the classical peers, shared by evaluate.py (engine
model) and quality_bench.py (the real pipeline).

Measures of one processed block y against its clean part S, noise N and
mixture X = S + N, all lined up (align), over the block without its last
2,048 samples (the export carries input frame n at output frame n + 768, so
the last 768 input samples never reach the file, and the alignment shift
zero-fills the end):

  SI-SDR improvement    SI-SDR(y, S) - SI-SDR(X, S), dB
  pause attenuation     10 log10 of the mixture's energy over the output's
                        in the speech pauses: frames of 1,024 (hop 512) in
                        which the clean signal lies 40 dB below its loudest
                        frame and 20 dB below the noise of the same frame
  speech distortion     log-spectral distance between output and clean
                        signal in the engine's 27 bands (floored 60 dB below
                        the clean peak) over frames within 20 dB of the
                        clean peak, dB (residual noise counts too)
  speech level change   20 log10 of the clean component's scale in the
                        output (<y, S> / <S, S>), dB

Peers: sox noisered at amount 0.21 (the setting that measured best against
independent material; sox's default 0.5 removes much of the speech), with
the profile taken from the noise alone or from the mixture's leading noise
(up to 0.5 s before the speech starts, at least 0.05 s), and ffmpeg afftdn
with its defaults. Every tool reads the same 16-bit PCM file.
"""
import os
import subprocess

import numpy as np
from scipy.io import wavfile

import dynamics_search as dsearch
import nelvaro_dsp as dsp

TAIL = 2048
SOX_AMOUNT = 0.21
PEERS = ["sox noisered (noise alone)", "sox noisered (leading noise)", "ffmpeg afftdn"]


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


def metrics(y, mix, clean, noise):
    """(SI-SDR improvement, pause attenuation, speech distortion, speech
    level change) of output y; NaN where a measure has no frames."""
    n = len(mix) - TAIL
    y, mix, clean, noise = (np.asarray(a[:n], np.float32) for a in (y, mix, clean, noise))
    si_in = dsp.si_sdr(mix, clean)
    si_out = dsp.si_sdr(y, clean)
    e_clean, idx = frame_energy(clean)
    e_noise = (noise[idx].astype(np.float64) ** 2).sum(axis=1)
    peak = e_clean.max()
    pause = dsearch.pause_frames(e_clean, e_noise)
    active = e_clean > peak * 1e-2
    e_mix = (mix[idx].astype(np.float64) ** 2).sum(axis=1)
    e_y = (y[idx].astype(np.float64) ** 2).sum(axis=1)
    atten = 10 * np.log10(e_mix[pause].sum() / (e_y[pause].sum() + 1e-30)) if pause.any() else np.nan
    S = dsp.to_db(dsp.band_levels(np.abs(dsp.engine_stft(clean))))
    Y = dsp.to_db(dsp.band_levels(np.abs(dsp.engine_stft(y))))
    fa = np.repeat(active, 2)[:S.shape[0]]
    fa = np.concatenate([fa, np.zeros(S.shape[0] - fa.size, bool)])
    lsd = np.nan
    if fa.any():
        Sb = np.maximum(S[fa], S[fa].max() - 60)
        Yb = np.maximum(Y[fa], S[fa].max() - 60)
        lsd = float(np.sqrt(((Sb - Yb) ** 2).mean(axis=1)).mean())
    c = clean.astype(np.float64)
    level = 20 * np.log10(abs(np.dot(y.astype(np.float64), c)) / np.dot(c, c) + 1e-12)
    return si_out - si_in, atten, lsd, level


def clean_sisdr(y, clean):
    """SI-SDR of the output of a clean-only block against its input."""
    n = len(clean) - TAIL
    return dsp.si_sdr(y[:n], clean[:n])


def to_pcm16(x):
    return np.clip(np.round(np.asarray(x, np.float64) * 32768.0), -32768, 32767).astype(np.int16)


def leading_noise(mix, clean, rate=44100):
    """The mixture before the speech starts: up to 0.5 s, at least 0.05 s."""
    loud = np.nonzero(np.abs(clean) > np.abs(clean).max() * 1e-3)[0]
    start = int(loud[0]) if loud.size else len(clean)
    return mix[:int(np.clip(start, 0.05 * rate, 0.5 * rate))]


def run_sox(wav, profile_source, td, amount=SOX_AMOUNT, rate=44100):
    """sox noisered on the 16-bit file `wav`, with the profile measured on
    profile_source (float samples, written as 16-bit PCM as well)."""
    src = os.path.join(td, "profile_source.wav")
    wavfile.write(src, rate, to_pcm16(profile_source))
    prof = os.path.join(td, "noise.prof")
    subprocess.run(["sox", src, "-n", "noiseprof", prof], check=True, stderr=subprocess.DEVNULL)
    out = os.path.join(td, "sox.wav")
    subprocess.run(["sox", wav, "-e", "floating-point", out, "noisered", prof, str(amount)],
                   check=True, stderr=subprocess.DEVNULL)
    return wavfile.read(out)[1].astype(np.float32)


def run_ffmpeg(wav, td):
    out = os.path.join(td, "afftdn.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-af", "afftdn",
                    "-c:a", "pcm_f32le", out], check=True)
    return wavfile.read(out)[1].astype(np.float32)


def run_peers(mix, clean, noise, td, rate=44100):
    """The peers' outputs for one mixture, lined up with it."""
    wav = os.path.join(td, "peer_input.wav")
    wavfile.write(wav, rate, to_pcm16(mix))
    return {PEERS[0]: align(run_sox(wav, noise, td, rate=rate), mix),
            PEERS[1]: align(run_sox(wav, leading_noise(mix, clean, rate), td, rate=rate), mix),
            PEERS[2]: align(run_ffmpeg(wav, td), mix)}


def noise_group(kind):
    """'mix|speech|babble+hum' -> 'babble' (the main noise of a mixture)."""
    return kind.split("|")[2].split("+")[0]


SNR_BANDS = [(-5, 0), (0, 10), (10, 20), (20, 30)]


def report(rows, groups, snrs, out=print):
    """rows: method -> [n, 4] measures; groups: noise kind per case; snrs."""
    out("%-30s %10s %12s %11s %12s" % ("method", "SI-SDR imp", "pause atten", "distortion", "speech level"))
    for k, v in rows.items():
        a = np.array(v, dtype=np.float64)
        out("%-30s %10.2f %12.2f %11.2f %12.2f" % ((k,) + tuple(np.nanmean(a, axis=0))))
    groups = np.asarray(groups)
    snrs = np.asarray(snrs)
    for title, masks in (("by noise kind", [(g, groups == g) for g in sorted(set(groups))]),
                         ("by SNR (dB)", [("%d..%d" % b, (snrs >= b[0]) & (snrs < b[1])) for b in SNR_BANDS])):
        out("\n%s: SI-SDR improvement / pause attenuation (n cases)" % title)
        names = list(rows)
        out("%-10s %5s " % ("", "n") + " ".join("%21s" % k[:21] for k in names))
        for label, m in masks:
            if not m.any():
                continue
            cells = []
            for k in names:
                a = np.array(rows[k], dtype=np.float64)[m]
                cells.append("%10.2f /%9.2f" % (np.nanmean(a[:, 0]), np.nanmean(a[:, 1])))
            out("%-10s %5d " % (label, m.sum()) + " ".join("%21s" % c for c in cells))
