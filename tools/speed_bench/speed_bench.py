#!/usr/bin/python3
"""Times Nelvaro's whole road from a dropped file to a saved one next to two
classical noise reducers, on the same file, in one run.

The file: a seeded stereo 44.1 kHz 16-bit WAV of synthesised speech
(espeak-ng) in pink noise with mains hum, ten minutes long by default; the
first second holds noise alone (sox takes its noise profile there). It is
made once and kept in the work folder.

The road: `nelvaro_quality_bench <in> <out> network` of each given build
folder, the application's processing without a window (the analysis thread
with the embedded network decodes the file into a working copy, measures its
loudness and predicts the parameter timeline; the realtime source then loads
the result and exports the processed audio as a 16-bit WAV). The peers:
`sox noiseprof` on the first second plus `sox noisered` on the file, and
`ffmpeg -af afftdn`, both writing 16-bit WAV files.

Printed: per round and tool the wall-clock seconds (for Nelvaro the road as
its bench times it: analysis, then loading the result and the export; for
the peers the whole processes) and the peak resident size; then the ratios peer time / Nelvaro time (the road is at least twice
as fast as a peer when the ratio is 2 or more) and, with two builds, the
ratio of their times. Everything runs under `taskset -c CORES` when --cores
is given, so that builds can be compared on the same cores in the same run.

Usage (build first: ./scripts/build --target nelvaro_quality_bench):
  /usr/bin/python3 tools/speed_bench/speed_bench.py
  /usr/bin/python3 tools/speed_bench/speed_bench.py --cores 0,1 \\
      --build /path/to/main/build --build build --rounds 3
  /usr/bin/python3 tools/speed_bench/speed_bench.py --minutes 60 --no-peers
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np
from scipy import signal

RATE = 44100
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

WORDS = ("the a one two seven house river quiet morning evening window garden "
         "yellow green blue music paper letter station travel winter summer "
         "small large little open close early later never always often "
         "people city road light sound voice noise table chair water bread "
         "coffee minute hour today tomorrow yesterday before after under over "
         "between around through every other another number question answer "
         "listen speak bring carry follow remember begin finish morning market "
         "simple careful gentle sudden bright dark warm cold fresh").split()
VOICES = ["en-us", "en-gb", "en-us+f3", "en-gb+m3", "en-us+m7", "en-gb+f2"]


def speech_pool(rng, count, folder):
    """Utterances of seeded random English words, mono float at 44.1 kHz."""
    pool = []
    for i in range(count):
        words = rng.choice(WORDS, size=int(rng.integers(6, 16)))
        voice = VOICES[int(rng.integers(len(VOICES)))]
        path = os.path.join(folder, "u%d.wav" % i)
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(int(rng.integers(140, 200))),
                        "-w", path, " ".join(words)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
        if rate != RATE:
            g = np.gcd(rate, RATE)
            x = signal.resample_poly(x, RATE // g, rate // g)
        pool.append(x / max(1e-9, np.max(np.abs(x))))
    return pool


def make_file(path, minutes, seed=14):
    """The seeded stereo speech-in-noise file, written in one-minute chunks."""
    rng = np.random.default_rng(seed)
    total = int(minutes * 60 * RATE)
    with tempfile.TemporaryDirectory() as td:
        pool = speech_pool(rng, 150, td)
    # Speech track: utterances with pauses of 0.2-1.5 s, from one second on.
    speech_events = []
    pos = RATE
    while pos < total:
        u = int(rng.integers(len(pool)))
        speech_events.append((pos, u, float(rng.uniform(0.15, 0.5))))
        pos += len(pool[u]) + int(rng.uniform(0.2, 1.5) * RATE)
    # Pink noise by filtering white noise (the usual three-pole fit), plus hum.
    b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
    a = [1.0, -2.494956002, 2.017265875, -0.522189400]
    zi = [signal.lfilter_zi(b, a) * 0.0, signal.lfilter_zi(b, a) * 0.0]
    chunk = 60 * RATE
    tmp = path + ".part"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        first = 0  # first utterance that may still sound in this chunk
        for start in range(0, total, chunk):
            n = min(chunk, total - start)
            t = (start + np.arange(n)) / RATE
            s = np.zeros(n)
            while first < len(speech_events) and \
                    speech_events[first][0] + len(pool[speech_events[first][1]]) <= start:
                first += 1
            for (p, u, level) in speech_events[first:]:
                if p >= start + n:
                    break
                x = pool[u]
                lo, hi = max(p, start), min(p + len(x), start + n)
                if lo < hi:
                    s[lo - start:hi - start] += level * x[lo - p:hi - p]
            hum = sum(0.004 / k * np.sin(2 * np.pi * 50 * k * t + k) for k in (1, 2, 3, 5))
            swell = 1.0 + 0.3 * np.sin(2 * np.pi * t / 23.0)
            out = np.empty((n, 2))
            for c in range(2):
                white = rng.standard_normal(n)
                pink, zi[c] = signal.lfilter(b, a, white, zi=zi[c])
                out[:, c] = 0.25 * pink * swell + hum
            out[:, 0] += 0.9 * s
            out[:, 1] += 0.7 * np.concatenate([np.zeros(12), s[:-12]])
            w.writeframes((np.clip(out, -1.0, 32767 / 32768) * 32768).astype("<i2").tobytes())
    os.replace(tmp, path)


def run_timed(cmd, cores, may_fail=False):
    """Runs a command; returns (wall seconds, peak resident MiB, stdout), or
    None when it fails and may_fail is set."""
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        if may_fail:
            return None
        sys.exit("failed (%d): %s" % (code, " ".join(cmd)))
    return wall, usage.ru_maxrss / 1024.0, out


def run_nelvaro(build, inputs, out_dir, cores):
    """The road through one build: (seconds of analysis + export, peak MiB,
    analysis s, export s, peak MiB at the end of the analysis or NaN). Builds whose quality bench cannot be limited to the
    network run both controllers; only the network's line counts."""
    binary = os.path.join(build, "nelvaro_quality_bench")
    result = run_timed([binary, inputs, out_dir, "network"], cores, may_fail=True)
    if result is None:
        result = run_timed([binary, inputs, out_dir], cores)
    _, rss, out = result
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 4 and f[1] == "network":
            analysis_rss = float(f[4]) if len(f) >= 5 else float("nan")
            return float(f[2]) + float(f[3]), rss, float(f[2]), float(f[3]), analysis_rss
    sys.exit("no timing line from %s" % binary)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append",
                    help="build folder holding nelvaro_quality_bench (repeatable; default: build)")
    ap.add_argument("--cores", help="run everything under taskset -c CORES, e.g. 0,1")
    ap.add_argument("--minutes", type=float, default=10.0, help="length of the file (default 10)")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of all tools (default 1)")
    ap.add_argument("--no-peers", action="store_true", help="time only Nelvaro")
    ap.add_argument("--work", default=os.path.join(os.path.expanduser("~"), ".cache", "nelvaro", "speed_bench"),
                    help="folder for the test file and the outputs")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in (args.build or [os.path.join(ROOT, "build")])]
    for b in builds:
        if not os.access(os.path.join(b, "nelvaro_quality_bench"), os.X_OK):
            sys.exit("no nelvaro_quality_bench in %s (./scripts/build --target nelvaro_quality_bench)" % b)
    for tool in ([] if args.no_peers else ["sox", "ffmpeg"]) + (["taskset"] if args.cores else []) + ["espeak-ng"]:
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/setup installs it)" % tool)

    inputs = os.path.join(args.work, "input_%gmin" % args.minutes)
    os.makedirs(inputs, exist_ok=True)
    name = "speech_noise_%gmin" % args.minutes
    source = os.path.join(inputs, name + "_mix.wav")
    if not os.path.exists(source):
        print("making %s ..." % source, flush=True)
        make_file(source, args.minutes)
    outputs = os.path.join(args.work, "output")
    os.makedirs(outputs, exist_ok=True)

    labels = []
    for b in builds:
        label = os.path.basename(os.path.dirname(b.rstrip("/"))) + "/" + os.path.basename(b.rstrip("/"))
        labels.append(label if label not in labels else b)
    print("file: %s (%g min, stereo, 44.1 kHz); cores: %s" % (source, args.minutes, args.cores or "all"))
    rounds = []
    for r in range(args.rounds):
        times = {}
        for label, b in zip(labels, builds):
            out_dir = os.path.join(outputs, "nelvaro_%d" % builds.index(b))
            road, rss, analysis, export, analysis_rss = run_nelvaro(b, inputs, out_dir, args.cores)
            times["nelvaro " + label] = road
            print("round %d  %-32s %7.2f s  peak %7.0f MiB  (analysis %.2f s, peak %.0f MiB; load and export %.2f s)"
                  % (r + 1, "nelvaro " + label, road, rss, analysis, analysis_rss, export), flush=True)
        if not args.no_peers:
            prof = os.path.join(outputs, "noise.prof")
            w1, rss1, _ = run_timed(["sox", source, "-n", "trim", "0", "1", "noiseprof", prof], args.cores)
            w2, rss2, _ = run_timed(["sox", source, "-b", "16", os.path.join(outputs, "sox.wav"),
                                     "noisered", prof, "0.21"], args.cores)
            times["sox noisered"] = w1 + w2
            print("round %d  %-32s %7.2f s  peak %7.0f MiB" % (r + 1, "sox noiseprof + noisered", w1 + w2,
                                                               max(rss1, rss2)), flush=True)
            w, rss, _ = run_timed(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source,
                                   "-af", "afftdn", "-c:a", "pcm_s16le", os.path.join(outputs, "afftdn.wav")],
                                  args.cores)
            times["ffmpeg afftdn"] = w
            print("round %d  %-32s %7.2f s  peak %7.0f MiB" % (r + 1, "ffmpeg -af afftdn", w, rss), flush=True)
        rounds.append(times)

    print("\nratios (time of the second over time of the first; 2.0 = twice as fast), median of %d round(s):"
          % len(rounds))
    ours = ["nelvaro " + l for l in labels]
    others = [] if args.no_peers else ["sox noisered", "ffmpeg afftdn"]
    for o in ours:
        for p in others:
            ratio = float(np.median([t[p] / t[o] for t in rounds]))
            print("  %-32s vs %-16s %5.2fx  %s" % (o, p, ratio, "ok" if ratio >= 2.0 else "below 2x"))
    for i in range(1, len(ours)):
        ratio = float(np.median([t[ours[0]] / t[ours[i]] for t in rounds]))
        print("  %-32s vs %-16s %5.2fx" % (ours[i], ours[0], ratio))


if __name__ == "__main__":
    main()
