#!/usr/bin/python3
"""Writes the decoding fuzz target's seed corpus into a folder.

Each seed is one byte naming the extension the target reads it under
(0 wav, 1 aiff, 2 flac, 3 ogg, 4 mp3) followed by a small audio file: WAV and
AIFF files built here chunk by chunk in their common and odd shapes, and
FLAC, Ogg Vorbis and MP3 files made from a short WAV with the flac, oggenc
and lame encoders (scripts/setup installs them).

Usage: make_seeds.py <folder>
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

WAV, AIFF, FLAC, OGG, MP3 = range(5)


def samples(frames, channels, width, big_endian=False, unsigned8=True):
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = 0.6 * math.sin(0.05 * (i + 1) * (c + 1))
            s = int(round(v * (2 ** (8 * width - 1) - 1)))
            if width == 1 and unsigned8:
                s += 128
            out += s.to_bytes(width, "big" if big_endian else "little", signed=not (width == 1 and unsigned8))
    return bytes(out)


def chunk(cid, body, size=None, pad=True, big=False):
    n = len(body) if size is None else size
    head = cid + struct.pack(">I" if big else "<I", n)
    return head + body + (b"\0" if pad and len(body) % 2 else b"")


def riff(chunks, form=b"WAVE", magic=b"RIFF", size=None):
    body = form + b"".join(chunks)
    return magic + struct.pack("<I", len(body) if size is None else size) + body


def fmt(tag, channels, rate, bits, align=None, extra=b""):
    align = channels * ((bits + 7) // 8) if align is None else align
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def extensible(channels, rate, bits, valid, sub):
    tail = bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    extra = struct.pack("<HHI", 22, valid, 0) + struct.pack("<H", sub) + tail
    return fmt(0xFFFE, channels, rate, bits, extra=extra)


def extended(rate):
    m, e = math.frexp(rate)
    return struct.pack(">HQ", 16383 + e - 1, int(m * (1 << 64)) & ((1 << 64) - 1))


def aiff(chunks, aifc=False):
    body = (b"AIFC" if aifc else b"AIFF") + b"".join(chunks)
    return b"FORM" + struct.pack(">I", len(body)) + body


def comm(channels, frames, bits, rate, compression=None):
    body = struct.pack(">hIh", channels, frames, bits) + extended(rate)
    if compression:
        body += compression + b"\0\0"
    return chunk(b"COMM", body, big=True)


def ssnd(data, offset=0):
    return chunk(b"SSND", struct.pack(">II", offset, 0) + b"\0" * offset + data, big=True)


def pcm_seeds():
    s16 = samples(200, 2, 2)
    seeds = {
        "wav_16_stereo": riff([fmt(1, 2, 44100, 16), chunk(b"data", s16)]),
        "wav_8_mono": riff([fmt(1, 1, 8000, 8), chunk(b"data", samples(300, 1, 1))]),
        "wav_24": riff([fmt(1, 2, 48000, 24), chunk(b"data", samples(100, 2, 3))]),
        "wav_32": riff([fmt(1, 1, 96000, 32), chunk(b"data", samples(100, 1, 4))]),
        "wav_float": riff([fmt(3, 2, 44100, 32), chunk(b"data", struct.pack("<200f", *[0.1 * (i % 7) for i in range(200)]))]),
        "wav_12bit": riff([fmt(1, 2, 44100, 12), chunk(b"data", s16)]),
        "wav_ext_6ch": riff([extensible(6, 48000, 24, 24, 1), chunk(b"data", samples(50, 6, 3))]),
        "wav_ext_float": riff([extensible(2, 48000, 32, 32, 3), chunk(b"data", b"\0" * 400)]),
        "wav_metadata": riff([chunk(b"bext", b"x" * 21), chunk(b"LIST", b"INFOINAM\x05\0\0\0name\0"), fmt(1, 2, 44100, 16),
                              chunk(b"cue ", struct.pack("<I", 0)), chunk(b"data", s16), chunk(b"smpl", b"\0" * 36)]),
        "wav_fmt18": riff([fmt(1, 2, 22050, 16, extra=b"\0\0"), chunk(b"data", s16)]),
        "wav_cut": riff([fmt(1, 2, 44100, 16), chunk(b"data", s16, size=100000)]),
        "wav_empty": riff([fmt(1, 2, 44100, 16), chunk(b"data", b"")]),
        "wav_rf64": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE"
        + chunk(b"ds64", struct.pack("<QQQI", 0, len(s16), 200, 0)) + fmt(1, 2, 44100, 16)
        + chunk(b"data", s16, size=0xFFFFFFFF),
        "wav_fractional": riff([fmt(1, 1, 22050, 16), chunk(b"data", samples(300, 1, 2))]),
    }
    be16 = samples(200, 2, 2, big_endian=True)
    seeds.update({
        "aiff_16": aiff([comm(2, 200, 16, 44100.0), ssnd(be16)]),
        "aiff_8": aiff([comm(1, 300, 8, 8000.0), ssnd(samples(300, 1, 1, True, False))]),
        "aiff_24": aiff([comm(2, 100, 24, 48000.0), ssnd(samples(100, 2, 3, True))]),
        "aiff_12": aiff([comm(2, 200, 12, 44100.0), ssnd(be16)]),
        "aifc_sowt": aiff([comm(2, 200, 16, 44100.0, b"sowt"), ssnd(s16)], True),
        "aifc_fl32": aiff([comm(1, 100, 32, 44100.0, b"fl32"), ssnd(struct.pack(">100f", *[0.01 * i for i in range(100)]))], True),
        "aiff_ssnd_first": aiff([ssnd(be16, 4), comm(2, 200, 16, 22254.545454)]),
        "aiff_mark": aiff([chunk(b"MARK", struct.pack(">HHIB", 1, 1, 0, 3) + b"abc", big=True), comm(2, 200, 16, 44100.0), ssnd(be16)]),
    })
    return seeds


def encoded_seeds(tmp):
    seeds = {}
    tools = {"flac": FLAC, "oggenc": OGG, "lame": MP3}
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        sys.stderr.write("make_seeds.py: %s not installed; those seeds are left out\n" % ", ".join(missing))
    for name, rate, channels, frames in (("a", 44100, 2, 2000), ("b", 22050, 1, 1500), ("c", 8000, 1, 800)):
        wav = os.path.join(tmp, name + ".wav")
        with open(wav, "wb") as f:
            f.write(riff([fmt(1, channels, rate, 16), chunk(b"data", samples(frames, channels, 2))]))
        jobs = [
            ("flac", ["flac", "-s", "-f", "-o", wav[:-4] + ".flac", wav], ".flac"),
            ("oggenc", ["oggenc", "-Q", "-q", "0", "-o", wav[:-4] + ".ogg", wav], ".ogg"),
            ("lame", ["lame", "--quiet", "-b", "32", wav, wav[:-4] + ".mp3"], ".mp3"),
        ]
        for tool, cmd, ext in jobs:
            if tool in missing:
                continue
            subprocess.run(cmd, check=True)
            with open(wav[:-4] + ext, "rb") as f:
                seeds["%s_%s_%d_%d" % (ext[1:], name, rate, channels)] = (tools[tool], f.read())
    return seeds


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    count = 0
    for name, data in pcm_seeds().items():
        kind = AIFF if name.startswith("aif") else WAV
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([kind]) + data)
        count += 1
    with tempfile.TemporaryDirectory() as tmp:
        for name, (kind, data) in encoded_seeds(tmp).items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([kind]) + data)
            count += 1
    sys.stderr.write("%d seeds in %s\n" % (count, out))


if __name__ == "__main__":
    main()
