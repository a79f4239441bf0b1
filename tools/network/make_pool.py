#!/usr/bin/python3
"""Builds the pool of clean material: speech from espeak-ng and festival,
music-like material from sox synthesis. Each clip is stored as float32 at
44.1 kHz under CACHE/pool/<split>/<kind>/. Voices, languages and synthesis
seeds of the held-out split are never used for training.

Usage: make_pool.py [--workers 4] [--cache DIR]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import cache_dir  # noqa: E402

# espeak-ng languages and voice variants, split so that the held-out split
# has languages and variants never heard in training.
TRAIN_LANGS = ["en-us", "en-gb", "en-gb-scotland", "de", "fr-fr", "es", "it", "pt", "ru",
               "cs", "fi", "el", "hi", "id", "ro", "sk", "hr", "da", "eo", "bg", "cy",
               "et", "ka", "ta", "vi", "sw", "ja", "cmn"]
HELDOUT_LANGS = ["nl", "pl", "sv", "tr", "hu", "en-029", "es-419", "uk"]
TRAIN_VARIANTS = ["", "m1", "m2", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f5", "Alex",
                  "Andy", "Annie", "Denis", "Diogo", "Hugo", "Jacky", "Lee", "Mario",
                  "Michael", "Mike", "Storm", "adam", "anika", "antonio", "aunty",
                  "benjamin", "boris", "caleb", "david", "ed", "edward", "gustave",
                  "iven", "john", "klatt", "klatt2", "linda", "max", "michel",
                  "norbert", "pablo", "paul", "quincy", "rob", "robert", "steph",
                  "travis", "victor", "whisper", "zac", "grandma", "grandpa"]
HELDOUT_VARIANTS = ["m3", "m8", "f4", "Gene", "Marco", "belinda", "klatt4", "shelby",
                    "iven3", "steph3", "miguel", "whisperf"]
TRAIN_FESTIVAL = ["kal_diphone", "cmu_us_slt_arctic_hts", "lp_diphone"]
HELDOUT_FESTIVAL = ["ked_diphone", "upc_ca_ona_hts"]

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please call me back when you have finished reading the report.",
    "We will meet at the station at half past seven tomorrow morning.",
    "It is important to check every measurement twice before the test.",
    "She said the weather would improve later in the afternoon.",
    "Our next guest has travelled a long way to be with us today.",
    "Turn left at the second corner and walk straight for five minutes.",
    "The recording was made in a small room with an open window.",
    "Numbers like forty two and three hundred are easy to remember.",
    "Thank you all for listening, and see you again next week.",
    "Could you hold the door for a moment, I am carrying a heavy box.",
    "The committee will publish its decision at the end of the month.",
    "A cup of tea and a slice of cake would be lovely right now.",
    "Every morning the baker opens the shop before the sun rises.",
    "In the first chapter the author describes her childhood by the sea.",
    "Remember to save your work before you close the application.",
    "The train to the airport leaves every twenty minutes from platform two.",
    "He plays the piano, the guitar and a little bit of violin.",
    "Listen carefully, because I will only explain this once.",
    "Yesterday we walked through the old town and visited the museum.",
]
SYLLABLE_ONSETS = ["b", "k", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z",
                   "sh", "ch", "tr", "pl", "br", "st", ""]
SYLLABLE_VOWELS = ["a", "e", "i", "o", "u", "ai", "ou", "ea", "io"]


def random_text(rng, english):
    if english and rng.random() < 0.7:
        k = rng.integers(1, 3)
        return " ".join(rng.choice(SENTENCES, size=k, replace=False))
    words = []
    for _ in range(rng.integers(6, 18)):
        words.append("".join(rng.choice(SYLLABLE_ONSETS) + rng.choice(SYLLABLE_VOWELS)
                             for _ in range(rng.integers(1, 4))))
    text = " ".join(words)
    if rng.random() < 0.5:
        text = text.replace(" ", ", ", 1)
    return text.capitalize() + "."


def read_wav_44k(path):
    rate, data = wavfile.read(path)
    if data.dtype == np.int16:
        data = data.astype(np.float32) / 32768.0
    data = data.astype(np.float32)
    if data.ndim > 1:
        data = data.mean(axis=1)
    if rate != 44100:
        from math import gcd
        g = gcd(rate, 44100)
        data = resample_poly(data, 44100 // g, rate // g).astype(np.float32)
    return data


def trim(x, thresh=1e-4):
    nz = np.nonzero(np.abs(x) > thresh)[0]
    return x[nz[0]:nz[-1] + 1] if nz.size else x[:0]


def make_espeak(job):
    out, seed, split = job
    rng = np.random.default_rng(seed)
    langs = TRAIN_LANGS if split == "train" else HELDOUT_LANGS
    variants = TRAIN_VARIANTS if split == "train" else HELDOUT_VARIANTS
    lang = str(rng.choice(langs))
    var = str(rng.choice(variants))
    voice = lang + ("+" + var if var else "")
    rate = int(rng.integers(110, 240))
    pitch = int(rng.integers(10, 95))
    text = random_text(rng, lang.startswith("en"))
    with tempfile.TemporaryDirectory() as td:
        wav = os.path.join(td, "s.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch),
                        "-a", "120", "-w", wav, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        x = trim(read_wav_44k(wav))
    np.save(out, x)
    return out


def make_festival(job):
    out, seed, split = job
    rng = np.random.default_rng(seed)
    voices = TRAIN_FESTIVAL if split == "train" else HELDOUT_FESTIVAL
    voice = str(rng.choice(voices))
    text = random_text(rng, True)
    with tempfile.TemporaryDirectory() as td:
        txt = os.path.join(td, "t.txt")
        wav = os.path.join(td, "s.wav")
        with open(txt, "w") as f:
            f.write(text + "\n")
        r = subprocess.run(["text2wave", "-eval", "(voice_%s)" % voice, "-o", wav, txt],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0 or not os.path.exists(wav):
            return None
        x = trim(read_wav_44k(wav))
    if x.size < 4410:
        return None
    np.save(out, x)
    return out


def sox_tone(kind, freq, dur, td, name):
    wav = os.path.join(td, name + ".wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth",
                    "%.3f" % dur, kind, freq], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_wav_44k(wav)


def make_music(job):
    """Music-like material from sox synthesis: chord progressions, plucked
    melodies and sweeps, arranged with envelopes."""
    out, seed, split = job
    rng = np.random.default_rng(seed)
    sr = 44100
    dur = float(rng.uniform(4.0, 8.0))
    y = np.zeros(int(dur * sr) + sr, dtype=np.float32)
    style = rng.choice(["chords", "plucks", "sweeps", "mixed"])
    root = 110.0 * 2 ** (rng.integers(0, 24) / 12)
    scale = [0, 2, 4, 5, 7, 9, 11, 12, 14, 16]
    with tempfile.TemporaryDirectory() as td:
        t = 0.0
        n = 0
        while t < dur:
            kind = style if style != "mixed" else rng.choice(["chords", "plucks", "sweeps"])
            if kind == "chords":
                length = float(rng.uniform(0.6, 2.0))
                wave = str(rng.choice(["sine", "triangle", "sawtooth", "square"]))
                base = int(rng.integers(0, 7))
                notes = [scale[base], scale[base + 2], scale[base + 3 if base < 6 else base + 1]]
                seg = sum(sox_tone(wave, "%.2f" % (root * 2 ** (s / 12)), length, td, "c%d_%d" % (n, i))
                          for i, s in enumerate(notes)) / 3
                env = np.minimum(1, np.arange(seg.size) / (0.02 * sr)) * np.exp(-np.arange(seg.size) / (sr * rng.uniform(0.4, 3)))
                seg = seg * env
                step = length
            elif kind == "plucks":
                length = float(rng.uniform(0.15, 0.6))
                f = root * 2 ** (scale[int(rng.integers(0, len(scale)))] / 12) * (2 if rng.random() < 0.5 else 1)
                seg = sox_tone("pluck", "%.2f" % f, max(length * 3, 0.5), td, "p%d" % n)
                step = length
            else:
                length = float(rng.uniform(0.5, 2.5))
                f0 = float(rng.uniform(80, 2000))
                f1 = float(f0 * 2 ** rng.uniform(-3, 3))
                wave = str(rng.choice(["sine", "triangle", "square"]))
                seg = sox_tone(wave, "%.1f-%.1f" % (f0, f1), length, td, "s%d" % n)
                env = np.minimum(1, np.minimum(np.arange(seg.size), seg.size - np.arange(seg.size)) / (0.05 * sr))
                seg = seg * env
                step = length * rng.uniform(0.7, 1.1)
            i0 = int(t * sr)
            seg = seg[:max(0, y.size - i0)]
            y[i0:i0 + seg.size] += seg * float(rng.uniform(0.3, 1.0))
            t += step
            n += 1
    y = y[:int(dur * sr)]
    y = y / (np.abs(y).max() + 1e-9) * 0.5
    np.save(out, y.astype(np.float32))
    return out


COUNTS = {"train": {"espeak": 900, "festival": 120, "music": 220},
          "heldout": {"espeak": 150, "festival": 30, "music": 40}}
MAKERS = {"espeak": make_espeak, "festival": make_festival, "music": make_music}


def seed_of(split, kind, i):
    h = hashlib.sha256(("%s/%s/%d" % (split, kind, i)).encode()).digest()
    return int.from_bytes(h[:8], "little")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--cache", default=cache_dir())
    args = ap.parse_args()
    jobs = []
    for split, kinds in COUNTS.items():
        for kind, n in kinds.items():
            d = os.path.join(args.cache, "pool", split, kind)
            os.makedirs(d, exist_ok=True)
            for i in range(n):
                out = os.path.join(d, "%04d.npy" % i)
                if not os.path.exists(out):
                    jobs.append((kind, (out, seed_of(split, kind, i), split)))
    print("pool: %d clips to make" % len(jobs), flush=True)
    done = 0
    with ProcessPoolExecutor(args.workers) as ex:
        futs = [ex.submit(MAKERS[k], j) for k, j in jobs]
        for f in futs:
            try:
                f.result()
            except Exception as e:  # one failing voice must not stop the pool
                print("clip failed:", e, flush=True)
            done += 1
            if done % 100 == 0:
                print("pool: %d/%d" % (done, len(jobs)), flush=True)
    print("pool: done", flush=True)


if __name__ == "__main__":
    main()
