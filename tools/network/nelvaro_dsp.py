"""Signal helpers shared by the network tools.

Everything here mirrors the application's own engine: the 27-band filterbank,
the band levels (dB of the unnormalised FFT magnitude of Hann-windowed
1,024-sample frames at a hop of 256, weighted by the analysis matrix), the
loudness gain to -32 LUFS, and the per-band soft-knee expander with its
attack/release smoothing and a look-ahead of three hops.
"""
import numpy as np

SAMPLE_RATE = 44100
BLOCK = 262144
FFT_SIZE = 1024
HOP = 256
BINS = FFT_SIZE // 2 + 1
BANDS = 27
HISTORY = 3
TARGET_LUFS = -32.0

BAND_EDGES = [
    (0, 25), (25, 100), (100, 200), (200, 300), (300, 400), (400, 510),
    (510, 630), (630, 770), (770, 920), (920, 1080), (1080, 1270),
    (1270, 1480), (1480, 1720), (1720, 2000), (2000, 2320), (2320, 2700),
    (2700, 3150), (3150, 3700), (3700, 4400), (4400, 5300), (5300, 6400),
    (6400, 7700), (7700, 9500), (9500, 12000), (12000, 15500),
    (15500, 19000), (19000, None),
]

# Band groups used when reporting accuracy.
BAND_GROUPS = [("0-4 (<400 Hz)", range(0, 5)), ("5-12 (400-1720 Hz)", range(5, 13)),
               ("13-20 (1.7-6.4 kHz)", range(13, 21)), ("21-26 (>6.4 kHz)", range(21, 27))]


def make_filterbank(sample_rate=SAMPLE_RATE, fft_size=FFT_SIZE):
    """Returns (analysis, synthesis), each bins x 27, float32."""
    if sample_rate < 1 or fft_size < 1 or fft_size % 2:
        raise ValueError("make_filterbank: invalid sample_rate or fft_size")
    half = fft_size // 2
    bins = half + 1
    step = np.float32(np.float32(sample_rate) * np.float32(0.5)) / np.float32(half)
    freqs = np.arange(bins, dtype=np.float32) * np.float32(step)
    syn = np.zeros((bins, BANDS), dtype=np.float32)
    prev = 0
    for b, (lo, hi) in enumerate(BAND_EDGES):
        hi = np.float32(sample_rate) * np.float32(0.5) if hi is None else np.float32(hi)
        idx = np.nonzero((freqs >= np.float32(lo)) & (freqs < hi))[0]
        if idx.size == 0:
            continue
        first, last = int(idx[0]), int(idx[-1])
        syn[first:last, b] = 1.0
        centre = first + (last - first) // 2
        n = centre - prev
        if n > 0:
            u = 1 if n < 2 else n - 1
            bp = b - 1 if b > 0 else BANDS - 1
            for k in range(n):
                x = np.float32(k) / np.float32(u)
                s = np.float32((np.float32(3) - np.float32(2) * x) * x * x)
                syn[prev + k, b] = s
                syn[prev + k, bp] = np.float32(1) - s
        prev = centre
    ana = syn.copy()
    sums = ana.sum(axis=0)
    for b in range(BANDS):
        if sums[b] > 0:
            ana[:, b] /= sums[b]
    return ana.astype(np.float32), syn


ANALYSIS, SYNTHESIS = make_filterbank()
_BANKS = {SAMPLE_RATE: (ANALYSIS, SYNTHESIS)}


def filterbank(sample_rate=SAMPLE_RATE):
    """(analysis, synthesis) of the engine at this sample rate (cached)."""
    if sample_rate not in _BANKS:
        _BANKS[sample_rate] = make_filterbank(sample_rate)
    return _BANKS[sample_rate]


def hann(n=FFT_SIZE):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * (1.0 - np.cos(6.283185307179586 * i / n))).astype(np.float32)


HANN = hann()


def engine_stft(x):
    """Frames as the engine sees them: frame t is the window ending at sample
    256 (t + 1), zeros before the start. Returns complex64 [frames, 513]."""
    x = np.asarray(x, dtype=np.float32)
    n_frames = (len(x) + HOP - 1) // HOP
    padded = np.zeros(FFT_SIZE - HOP + n_frames * HOP, dtype=np.float32)
    padded[FFT_SIZE - HOP:FFT_SIZE - HOP + len(x)] = x
    idx = np.arange(n_frames)[:, None] * HOP + np.arange(FFT_SIZE)[None, :]
    frames = padded[idx] * HANN[None, :]
    return np.fft.rfft(frames, axis=1).astype(np.complex64)


def band_levels(mag, sample_rate=SAMPLE_RATE):
    """Linear band levels [frames, 27] from bin magnitudes [frames, 513]."""
    return mag @ filterbank(sample_rate)[0]


def to_db(level):
    return 20.0 * np.log10(np.clip(level, 1e-12, 160.0))


# ---------------------------------------------------------------- loudness
K44 = (1.53090959, -2.65116903, 1.16916686, -1.66375011, 0.71265753,
       0.99460781, -1.98921562, 0.99460781, -1.98920104, 0.9892302)


def loudness_lufs(x, sample_rate=SAMPLE_RATE):
    """Gated integrated loudness as the application measures it (None when
    nothing passes the absolute gate)."""
    from scipy.signal import lfilter
    y = np.asarray(x, dtype=np.float64)
    c = K44
    y = lfilter([c[0], c[1], c[2]], [1.0, c[3], c[4]], y)
    y = lfilter([c[5], c[6], c[7]], [1.0, c[8], c[9]], y)
    B = int(sample_rate * 0.4)
    S = int(sample_rate * 0.1)
    sq = y * y
    if B > len(y):
        return 10 * np.log10(sq.mean() + 1e-10) - 0.691
    cs = np.concatenate([[0.0], np.cumsum(sq)])
    starts = np.arange(0, len(y) - B + 1, S)
    ms = (cs[starts + B] - cs[starts]) / B
    l = 10 * np.log10(ms + 1e-10) - 0.691
    keep = l > -70
    if not keep.any():
        return None
    G = 10 * np.log10(np.mean(10 ** (l[keep] / 10))) - 10
    keep2 = keep & (l > G)
    if not keep2.any():
        keep2 = keep
    return 10 * np.log10(np.mean(10 ** (l[keep2] / 10)))


def loudness_gain_db(x):
    L = loudness_lufs(x)
    if L is None:
        return 40.0
    return float(np.clip(TARGET_LUFS - L, -40.0, 40.0))


# ---------------------------------------------------------------- engine
def smoothing_coefficient(ms, sample_rate=SAMPLE_RATE):
    F = np.float32(sample_rate) * np.float32(0.00390625)
    ms = np.asarray(ms, dtype=np.float64)
    with np.errstate(divide="ignore"):
        c = np.exp(-np.log(9.0) / ((ms / 1000.0) * F))
    return np.where(ms == 0, 0.0, c)


def expander_target(L, T, knee, ratio):
    """Target gain in dB per band; arrays broadcast."""
    h = knee * 0.5
    below = (L - T) * ratio + T
    d = (L - T) - h
    inside = ((1.0 - ratio) * d * d) / (knee + knee) + L
    out = np.where(L < T - h, below, np.where(L <= T + h, inside, L))
    return out - L


def engine_band_gains(level_db, noise_db, threshold, knee, ratio, attack_ms, release_ms,
                      thresholds=None, sample_rate=SAMPLE_RATE):
    """Smoothed band gains in dB for every frame.

    level_db [frames, 27]; noise_db [27]; the dynamics values are arrays of
    shape [P] (P candidate parameter sets) or scalars. thresholds [P, 27],
    when given, are the bands' thresholds themselves (noise_db and threshold
    are then ignored). Returns [P, frames, 27].
    """
    threshold = np.atleast_1d(np.asarray(threshold, dtype=np.float64))
    P = max(threshold.size, np.atleast_1d(ratio).size, np.atleast_1d(attack_ms).size,
            np.atleast_1d(release_ms).size, 1 if thresholds is None else np.shape(thresholds)[0])
    bc = lambda v: np.broadcast_to(np.atleast_1d(np.asarray(v, dtype=np.float64)), (P,))[:, None]
    rat, kn = bc(ratio), bc(knee)
    A = bc(smoothing_coefficient(attack_ms, sample_rate))
    Q = bc(smoothing_coefficient(release_ms, sample_rate))
    if thresholds is None:
        T = noise_db[None, :] + bc(threshold)                      # [P, 27]
    else:
        T = np.broadcast_to(np.asarray(thresholds, dtype=np.float64), (P, BANDS))
    targets = expander_target(level_db[None, :, :], T[:, None, :], kn[:, :, None],
                              rat[:, :, None])                     # [P, F, 27]
    g = np.zeros((P, BANDS))
    out = np.empty_like(targets)
    for f in range(targets.shape[1]):
        t = targets[:, f, :]
        c = np.where(t > g, Q, A)
        g = t * (1 - c) + g * c
        out[:, f, :] = g
    return out


def engine_render(x, params, sample_rate=SAMPLE_RATE):
    """Renders x through one engine with one fixed parameter set (33 values),
    including the 1,536-sample delay. Used to cross-check the C++ engine and
    to score candidate sets."""
    x = np.asarray(x, dtype=np.float32)
    n_hops = (len(x) + HOP - 1) // HOP
    spec = engine_stft(x)
    mag = np.abs(spec)
    ldb = to_db(band_levels(mag, sample_rate))
    p = np.asarray(params, dtype=np.float64)
    g = engine_band_gains(ldb, p[:27], p[30], p[29], p[31], p[27], p[28], sample_rate=sample_rate)[0]
    synthesis = filterbank(sample_rate)[1]
    bin_gain = 10 ** ((g @ synthesis.T.astype(np.float64)) / 20) * 10 ** (p[32] / 20)
    out_spec = np.zeros_like(spec)
    out_spec[HISTORY:] = spec[:-HISTORY] * bin_gain[HISTORY:]
    frames = np.fft.irfft(out_spec, n=FFT_SIZE, axis=1).astype(np.float32) * HANN[None, :]
    frames *= np.float32(0.6666667)
    y = np.zeros((n_hops + 4) * HOP, dtype=np.float32)
    for t in range(n_hops):
        y[t * HOP:t * HOP + FFT_SIZE] += frames[t]
    return y[:n_hops * HOP][:len(x)]


class AnalysisResampler:
    """The application's analysis resampler: a windowed-sinc converter to
    44.1 kHz with 33 taps (a sinc of bandwidth `cutoff` under a raised cosine
    reaching zero 16 input samples from the centre), a history of the last 32
    input samples and a fractional read position carried between calls."""
    HISTORY = 32

    def __init__(self, input_rate):
        self.ratio = input_rate / 44100.0
        self.cutoff = 1.0 / self.ratio if self.ratio > 1.0 else 1.0
        self.position = 0.0
        self.history = np.zeros(self.HISTORY, np.float32)

    def process(self, x, capacity):
        x = np.asarray(x, dtype=np.float32)
        n = len(x)
        H = self.HISTORY
        count = min(capacity, int(np.ceil((n + self.position) / self.ratio)))
        work = np.concatenate([self.history, x]).astype(np.float64)
        t = np.arange(count) * self.ratio + self.position
        j0 = np.floor(t).astype(np.int64) - 16
        acc = np.zeros(count)
        with np.errstate(divide="ignore", invalid="ignore"):
            for tap in range(33):
                j = j0 + tap
                k = H + j
                ok = (k >= 0) & (k < H + n)
                d = t - j
                ad = np.abs(d)
                w = np.sin(self.cutoff * np.pi * d) / (np.pi * d) * 0.5 * (1.0 + np.cos(np.pi * d / 16.0))
                w = np.where(ad < 1e-9, self.cutoff, np.where(ad > 16.0, 0.0, w))
                acc += np.where(ok, work[np.clip(k, 0, H + n - 1)] * w, 0.0)
        t_end = count * self.ratio + self.position
        self.position = t_end - np.floor(t_end)
        self.history = work[-H:].astype(np.float32)
        return acc.astype(np.float32)


def analysis_block_length(sample_rate):
    """Frames of a file at this rate that make one analysis block."""
    if sample_rate == SAMPLE_RATE:
        return BLOCK
    return int(np.ceil(sample_rate * float(BLOCK) / float(SAMPLE_RATE)))


def analysis_input(x, sample_rate):
    """The network's input for the first block of a mono file at this rate:
    the block resampled to 44.1 kHz as the application does, zero-padded to
    262,144 samples."""
    n = analysis_block_length(sample_rate)
    block = np.zeros(n, np.float32)
    block[:min(n, len(x))] = x[:n]
    if sample_rate == SAMPLE_RATE:
        return block
    return AnalysisResampler(sample_rate).process(block, BLOCK)


def si_sdr(est, ref):
    est = est.astype(np.float64)
    ref = ref.astype(np.float64)
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-20)
    e = a * ref
    return 10 * np.log10(np.dot(e, e) / (np.dot(est - e, est - e) + 1e-20) + 1e-20)


# ---------------------------------------------------------------- network front end
N_MEL = 64
NET_FRAMES = 1026           # frames the network cuts from one block
FEATURE_FLOOR = 1e-5        # -100 dB


def slaney_mel_matrix(n_mels=N_MEL, sr=SAMPLE_RATE, n_fft=FFT_SIZE):
    """Triangular filters on the Slaney mel scale (linear below 1 kHz,
    logarithmic above), each scaled by 2 / its width in Hz."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        m = f / (200.0 / 3)
        log_region = f >= 1000.0
        m = np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-9) / 1000.0) / (np.log(6.4) / 27.0), m)
        return m

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = m * (200.0 / 3)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    W = np.zeros((n_mels, freqs.size))
    for m in range(n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        W[m] = np.maximum(0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return W.astype(np.float32)


# Rows 0-26: the engine's band levels (analysis matrix); rows 27-90: mel bands.
FEATURE_MATRIX = np.concatenate([ANALYSIS.T, slaney_mel_matrix()], axis=0).astype(np.float32)
N_FEATURES = FEATURE_MATRIX.shape[0]


def network_frames(x):
    """The network's own framing of one block: 256 zeros appended, reflected
    by 512 at both ends, 1,026 frames of 1,024 at a hop of 256."""
    x = np.asarray(x, dtype=np.float32)
    assert x.size == BLOCK
    y = np.concatenate([x, np.zeros(HOP, np.float32)])
    y = np.pad(y, (512, 512), mode="reflect")
    idx = np.arange(NET_FRAMES)[:, None] * HOP + np.arange(FFT_SIZE)[None, :]
    return y[idx]


def network_features(x):
    """[1026, 91] feature map in dB: the engine's 27 band levels, then 64 mel
    bands, floored at -100 dB."""
    mag = np.abs(np.fft.rfft(network_frames(x) * HANN[None, :], axis=1)).astype(np.float32)
    lin = mag @ FEATURE_MATRIX.T
    return (20.0 / np.log(10.0)) * np.log(np.maximum(lin, FEATURE_FLOOR))
