"""The search that labels each training block with the dynamics settings
(and the per-band thresholds) that serve it best through the engine.

Everything is scored on the engine's own STFT frames (every third frame,
Parseval-weighted so that the sums equal the time-domain energies), with the
engine's band levels, soft knee, attack/release smoothing and three-hop
look-ahead (nelvaro_dsp.engine_band_gains). For a candidate set the engine's
bin gains G are applied to the mixture X = S + N (clean S, noise N), and

  SI-SDR  of the output G X against S (the error is expanded in terms of
          G N and (G - a) S, so no large terms cancel in single precision);
  D       the clean signal's energy-weighted mean attenuation in dB under G
          (speech distortion);
  A       the attenuation in dB of the noise in the speech pauses (frames in
          which the clean signal lies 40 dB below its loudest frame and 20 dB
          below the noise of the same frame), relative to the speech: after
          output_gain_db has restored the clean component's level (as far as
          its range of +-12 dB allows), so that attenuating everything earns
          nothing;
  L       the speech level that the output gain cannot restore, dB.

Objective for blocks holding speech or music and noise:
  J = SI-SDR - 0.3 D - L + PAUSE_WEIGHT * min(A, PAUSE_CAP)
Noise-only blocks: min(attenuation, 30). Clean-only blocks are not searched
(every gentle set ties there, and an arbitrary pick taught the network to
cut weak high bands of clean speech): they get CLEAN_SET.

Search (mixtures): threshold x ratio, then attack x release, twice; then a
per-band margin added to the noise level (the band's threshold is
noise_profile_db + threshold_db, so a band whose level fluctuates more, or
whose speech lies further above the noise, wants its own margin), chosen by
coordinate ascent over the bands; then threshold x ratio and attack x
release once more. Only the band being changed is re-evaluated, since the
engine's bands are smoothed independently.
"""
import numpy as np

import nelvaro_dsp as dsp

H = dsp.HISTORY
KNEE = 24.0
DISTORTION_WEIGHT = 0.3
PAUSE_WEIGHT = 0.4
PAUSE_CAP = 30.0
NOISE_ONLY_CAP = 30.0
GAIN_LIMIT = 12.0           # the range of output_gain_db
LEVEL_WEIGHT = 1.0          # per dB of speech level that the output gain cannot restore

THRESHOLDS = np.arange(-12.0, 32.01, 2.0)
RATIOS = np.array([2.0, 2.5, 3.0, 4.0, 5.0, 6.5, 8.0, 10.0])
ATTACKS = np.array([10.0, 20.0, 30.0, 50.0, 100.0, 200.0, 300.0, 600.0, 1000.0])
RELEASES = np.array([10.0, 15.0, 25.0, 40.0, 60.0, 90.0, 120.0, 180.0, 250.0])
BAND_OFFSETS = np.array([-9.0, -6.0, -3.0, 0.0, 3.0, 6.0, 9.0])
MARGIN_LIMIT = 18.0
# clean-only blocks: the lowest threshold and ratio, gains that fall slowly
# and rise at once (attack, release, threshold, ratio, knee, output gain)
CLEAN_SET = [1000.0, 10.0, -12.0, 2.0, KNEE, 0.0]
MARGIN_COST = 0.01          # objective units per dB of margin: margins stay 0 where they do not matter
MARGIN_MIN_GAIN = 0.02
CHUNK = 48
# stored with every data set shard: make_dataset.py --relabel recomputes the
# targets of shards labelled with other settings
VERSION = "3 d%g p%g c%g n%g l%g m%g/%g/%g" % (DISTORTION_WEIGHT, PAUSE_WEIGHT, PAUSE_CAP, NOISE_ONLY_CAP,
                                               LEVEL_WEIGHT, MARGIN_LIMIT, MARGIN_COST, MARGIN_MIN_GAIN)

_LN = np.float32(np.log(10.0) / 20.0)


def pause_frames(clean_energy, noise_energy):
    """Speech pauses: the clean signal 40 dB below its loudest frame and 20 dB
    below the noise of the same frame."""
    return (clean_energy < clean_energy.max() * 1e-4) & (clean_energy < noise_energy * 1e-2)


class Scorer:
    """Scores candidate sets on one block of the engine at sample_rate (the
    file's own rate: the engine runs there, whatever rate the network saw)."""

    def __init__(self, mix, clean, noise, n_real, step=3, sample_rate=dsp.SAMPLE_RATE):
        self.rate = sample_rate
        synthesis = dsp.filterbank(sample_rate)[1]
        self.syn_t = synthesis.T.astype(np.float32)                      # [27, 513]
        self.support = [np.nonzero(synthesis[:, b] > 0)[0] for b in range(dsp.BANDS)]
        X = dsp.engine_stft(mix[:n_real])
        S = dsp.engine_stft(clean[:n_real])
        Nn = dsp.engine_stft(noise[:n_real])
        self.ldb = dsp.to_db(dsp.band_levels(np.abs(X), sample_rate)).astype(np.float32)
        F = X.shape[0] - H
        self.sel = slice(0, F, step)
        w = np.full(dsp.BINS, np.sqrt(2.0), np.float32)
        w[0] = w[-1] = 1.0                         # Parseval weights of the half spectrum
        Xs, Ss, Ns = X[self.sel] * w, S[self.sel] * w, Nn[self.sel] * w
        es = (np.abs(S[:F]) ** 2).sum(1)
        en = (np.abs(Nn[:F]) ** 2).sum(1)
        pause = pause_frames(es, en)[self.sel] if es.max() > 0 else np.zeros(Xs.shape[0], bool)
        self.has_clean = bool(es.max() > 0)
        self.has_noise = bool(en.max() > 0)
        self.has_pause = bool(pause.any())
        self.PX = (np.abs(Xs) ** 2).astype(np.float32)
        self.PS = (np.abs(Ss) ** 2).astype(np.float32)
        self.PN = (np.abs(Ns) ** 2).astype(np.float32)
        self.PNp = self.PN * pause[:, None]
        self.CNS = (Ns.real * Ss.real + Ns.imag * Ss.imag).astype(np.float32)
        self.sSS = float(self.PS.sum(dtype=np.float64)) + 1e-20
        self.sXX = float(self.PX.sum(dtype=np.float64)) + 1e-20
        self.sNp = float(self.PNp.sum(dtype=np.float64)) + 1e-20

    # ------------------------------------------------------------ gains
    def band_gains(self, profile, thr, rat, att, rel):
        """Smoothed band gains [P, frames scored, 27] for P candidates;
        profile is [27] or [P, 27]."""
        prof = np.asarray(profile, dtype=np.float64)
        if prof.ndim == 1:
            g = dsp.engine_band_gains(self.ldb, prof, thr, KNEE, rat, att, rel, sample_rate=self.rate)
        else:
            g = dsp.engine_band_gains(self.ldb, np.zeros(dsp.BANDS), 0.0, KNEE, rat, att, rel,
                                      thresholds=prof + np.asarray(thr, dtype=np.float64)[..., None],
                                      sample_rate=self.rate)
        return np.ascontiguousarray(g[:, H:, :][:, self.sel, :], dtype=np.float32)

    # ------------------------------------------------------------ scores
    def sums(self, g):
        """Sums over the scored frames and bins for band gains g [P, F, 27]:
        the terms from which SI-SDR, D and A follow (float64, [P] each)."""
        P = g.shape[0]
        out = np.zeros((P, 8))
        if not hasattr(self, "_m2"):
            self._m2 = np.stack([a.ravel() for a in (self.PN, self.CNS, self.PS, self.PNp)], axis=1)
            self._m1 = np.stack([self.CNS.ravel(), self.PS.ravel()], axis=1)
        for i in range(0, P, CHUNK):
            bdb = (g[i:i + CHUNK].reshape(-1, dsp.BANDS) @ self.syn_t).reshape(min(CHUNK, P - i), -1)
            G = np.exp(bdb * _LN)
            r2 = (G * G) @ self._m2                  # G^2 |N|^2, G^2 Re(N S*), G^2 |S|^2, G^2 |N|^2 in pauses
            r1 = G @ self._m1                        # G Re(N S*), G |S|^2
            out[i:i + CHUNK] = np.stack([r2[:, 0], r2[:, 1], r1[:, 0], r2[:, 2], r1[:, 1], r2[:, 3],
                                         bdb @ self._m1[:, 1],
                                         r2[:, 0] + 2 * r2[:, 1] + r2[:, 2]], axis=1)   # G^2 |X|^2
        return out

    def sums_region(self, bdb, cols):
        """The same sums over the bins `cols` only, for bin gains in dB
        bdb [P, F, len(cols)]."""
        G = np.exp(bdb * _LN).astype(np.float64)
        G2 = G * G
        PN, CNS, PS, PNp, PX = (a[:, cols].astype(np.float64) for a in
                                (self.PN, self.CNS, self.PS, self.PNp, self.PX))
        ax = (1, 2)
        return np.stack([(G2 * PN).sum(ax), (G2 * CNS).sum(ax), (G * CNS).sum(ax), (G2 * PS).sum(ax),
                         (G * PS).sum(ax), (G2 * PNp).sum(ax), (bdb * PS).sum(ax), (G2 * PX).sum(ax)],
                        axis=1)

    def measures(self, s):
        """SI-SDR, D, A and the clean component's scale a from sums [P, 8]."""
        S1, S2, S3, S4, S5, S7, S8, S9 = s.T
        a = (S5 + S3) / self.sSS                     # <G X, S> / <S, S>, with X S* = |S|^2 + N S*
        err = S1 + 2 * S2 - 2 * a * S3 + S4 - 2 * a * S5 + a * a * self.sSS
        sisdr = 10 * np.log10(np.maximum(a * a * self.sSS, 1e-20) / np.maximum(err, 1e-20 * self.sSS))
        D = -S8 / self.sSS
        A = 10 * np.log10(self.sNp / (S7 + 1e-20)) if self.has_pause else np.zeros_like(a)
        att_all = 10 * np.log10(self.sXX / (S9 + 1e-20))
        loss = -20 * np.log10(np.maximum(np.abs(a), 1e-6))      # speech level lost under the gains
        og = np.clip(loss, -GAIN_LIMIT, GAIN_LIMIT) if self.has_noise else np.zeros_like(a)
        # after the output gain has restored the speech level: the pause
        # attenuation relative to the speech, and the level it could not restore
        return dict(sisdr=sisdr, D=D, A=A - og, a=a, og=og, level_left=np.abs(loss - og), att_all=att_all)

    def objective(self, m):
        if not self.has_clean:
            return np.minimum(m["att_all"], NOISE_ONLY_CAP)
        J = m["sisdr"] - DISTORTION_WEIGHT * m["D"] - LEVEL_WEIGHT * m["level_left"]
        if self.has_noise and self.has_pause:
            J = J + PAUSE_WEIGHT * np.minimum(m["A"], PAUSE_CAP)
        return J

    def score(self, profile, thr, rat, att, rel):
        m = self.measures(self.sums(self.band_gains(profile, thr, rat, att, rel)))
        return self.objective(m), m


def _grid_thr_ratio(sc, prof, att, rel, thrs=THRESHOLDS):
    tt, rr = np.meshgrid(thrs, RATIOS, indexing="ij")
    tt, rr = tt.ravel(), rr.ravel()
    J, _ = sc.score(prof, tt, rr, att, rel)
    b = int(np.argmax(J))
    return float(tt[b]), float(rr[b]), float(J[b])


def _grid_times(sc, prof, thr, rat):
    aa, ll = np.meshgrid(ATTACKS, RELEASES, indexing="ij")
    aa, ll = aa.ravel(), ll.ravel()
    J, m = sc.score(prof, thr, rat, aa, ll)
    b = int(np.argmax(J))
    return float(aa[b]), float(ll[b]), float(J[b]), {k: float(v[b]) for k, v in m.items()}


def _band_margins(sc, prof, margin, thr, rat, att, rel, rounds=2):
    """Coordinate ascent over the bands' margins. Returns the margins."""
    margin = margin.copy()
    g_cur = sc.band_gains(prof + margin, thr, rat, att, rel)[0]        # [F, 27]
    bdb_cur = g_cur @ sc.syn_t                                          # [F, 513]
    total = sc.sums(g_cur[None])[0]
    for _ in range(rounds):
        cand = np.clip(margin[None, :] + BAND_OFFSETS[:, None], -MARGIN_LIMIT, MARGIN_LIMIT)
        g_all = sc.band_gains(prof[None, :] + cand, np.full(len(BAND_OFFSETS), thr), rat, att, rel)
        for b in range(dsp.BANDS):
            cols = sc.support[b]
            if cols.size == 0:
                continue
            old = sc.sums_region(bdb_cur[None][:, :, cols], cols)[0]
            # bin gains with band b's trajectory replaced by each candidate's
            delta = (g_all[:, :, b] - g_cur[None, :, b])[:, :, None] * sc.syn_t[b, cols][None, None, :]
            new = sc.sums_region(bdb_cur[None][:, :, cols] + delta, cols)
            J = sc.objective(sc.measures(total[None, :] - old[None, :] + new))
            J = J - MARGIN_COST * np.abs(cand[:, b])
            k = int(np.argmax(J))
            here = int(np.argmin(np.abs(cand[:, b] - margin[b])))
            if cand[k, b] != margin[b] and J[k] > J[here] + MARGIN_MIN_GAIN:
                margin[b] = cand[k, b]
                total = total - old + new[k]
                g_cur[:, b] = g_all[k, :, b]
                bdb_cur[:, cols] = bdb_cur[:, cols] + delta[k, :, :]
    return margin


def search(sc, noise_db, per_band=True):
    """Returns (profile [27] with the margins, dynamics [6] in the data
    set's order attack, release, threshold, ratio, knee, output gain,
    the measures of the chosen set)."""
    prof = np.asarray(noise_db, dtype=np.float64)
    margin = np.zeros(dsp.BANDS)
    if sc.has_clean and not sc.has_noise:
        # clean input: the gentlest set, whatever the search would tie on
        J, m = sc.score(prof, CLEAN_SET[2], CLEAN_SET[3], CLEAN_SET[0], CLEAN_SET[1])
        m = {k: float(v[0]) for k, v in m.items()}
        m["J"] = float(J[0])
        return np.clip(prof, -80.0, 24.0).astype(np.float32), np.array(CLEAN_SET, np.float32), m
    att, rel = 100.0, 25.0
    for _ in range(2):
        thr, rat, _ = _grid_thr_ratio(sc, prof, att, rel)
        att, rel, J, m = _grid_times(sc, prof, thr, rat)
    if per_band and sc.has_clean and sc.has_noise:
        margin = _band_margins(sc, prof, margin, thr, rat, att, rel)
        # the margins absorb part of the common threshold: search it again nearby
        thr, rat, _ = _grid_thr_ratio(sc, prof + margin, att, rel,
                                      thrs=np.clip(thr + np.arange(-8.0, 8.01, 2.0), -12, 32))
        att, rel, J, m = _grid_times(sc, prof + margin, thr, rat)
    out_gain = m["og"] if sc.has_clean else 0.0
    profile = np.clip(prof + margin, -80.0, 24.0).astype(np.float32)
    dyn = np.array([att, rel, thr, rat, KNEE, out_gain], np.float32)
    m["J"] = J
    return profile, dyn, m
