#!/usr/bin/python3
"""Writes the full-size hostile files that the stop-time and peak-memory
benchmark (bench/hostile_files_bench.cpp) sends through the whole road.

They are the fuzz seeds' shapes at the sizes that hurt: joined MP3s of two
formats, a damaged and a missing FLAC frame, FLAC frame numbers that do not
start at 0 under stream info block sizes that differ, unfinished RF64 and
AIFF files, FLAC streams of frames longer than their stream info says and with totals
that mislead, FLAC files of a few hundred kilobytes that decode to gigabytes,
a FLAC file of 18 KB whose gaps libFLAC would fill with minutes of silence,
a chain of 20,000 Ogg Vorbis links (100 MB), an Ogg setup header asking for
gigabytes of codebooks, one with an unused codebook of 2^20 entries (12 MiB of
the decoder's stack; also behind a damaged page), 20 holes in a row in a
6-second stream, two links that claim 2^63 - 1 frames each, Ogg setups whose
residue tables take from 32 MB (the most that opens) to 5.2 GB, a lookup of
35 MB and a setup of every kind of table at its most (both open), chains of
links whose setups take long to build (150 links in 100 KB, and the longest
chain the bound lets open) beside a normal Ogg file of 300 KB, 255 channels of
silence in 21 KB, forged LAME tags
and a mono WAV of the longest length the analysis accepts (2^31 - 1 frames,
4 GiB, sparse: only its header and last ten seconds take disk space). Needs
lame, flac and oggenc (scripts/setup installs them). About 120 MB on disk in
all.

Usage: make_hostile_files.py <folder>
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz"))
import make_seeds as seeds  # noqa: E402


def wav(path, rate, channels, frames, tone=440.0, noise=0):
    data = bytearray()
    for i in range(frames):
        v = int(12000 * math.sin(2 * math.pi * tone * i / rate)) + (random.randint(-noise, noise) if noise else 0)
        data += struct.pack("<h", v) * channels
    with open(path, "wb") as f:
        f.write(seeds.riff([seeds.fmt(1, channels, rate, 16), seeds.chunk(b"data", bytes(data))]))


def lame(tmp, name, rate, channels, frames, options):
    source = os.path.join(tmp, name + ".wav")
    wav(source, rate, channels, frames)
    target = os.path.join(tmp, name + ".mp3")
    subprocess.run(["lame", "--quiet"] + options + [source, target], check=True)
    with open(target, "rb") as f:
        return f.read()


def oggenc(tmp, name, rate, channels, frames, noise=0):
    source = os.path.join(tmp, name + ".wav")
    wav(source, rate, channels, frames, noise=noise)
    target = os.path.join(tmp, name + ".ogg")
    subprocess.run(["oggenc", "-Q", "-q", "0", "-o", target, source], check=True)
    with open(target, "rb") as f:
        return f.read()


def ogg_pages(data):
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append(bytearray(data[at:at + length]))
        at += length
    return pages


def with_serial(pages, serial):
    out = bytearray()
    for page in pages:
        page = bytearray(page)
        page[14:18] = struct.pack("<I", serial)
        page[22:26] = bytes(4)
        page[22:26] = struct.pack("<I", seeds.crc(page, 32, 0x04C11DB7))
        out += page
    return bytes(out)


def verbatim_flac(samples, block, damage=None, missing=None, total=None, first=0, min_block=None):
    """Fixed-size frames numbered from first; the stream info's smallest block size is min_block if given."""
    frames = []
    for k, at in enumerate(range(0, len(samples), block)):
        frame = seeds.flac_frame(first + k, len(samples[at:at + block]), 16, [samples[at:at + block]])
        if k == damage:
            frame = frame[:100] + bytes([frame[100] ^ 0x55]) + frame[101:]
        if k != missing:
            frames.append(frame)
    info = seeds.flac_stream_info(block if min_block is None else min_block, block, 1, 16,
                                  len(samples) if total is None else total)
    return info + b"".join(frames)


def constant_flac(channels, frames, block_info=65535, total=0):
    """frames samples of DC in 65,535-sample constant frames."""
    out = bytearray(seeds.flac_stream_info(block_info, block_info, channels, 16, total))
    full, rest = divmod(frames, 65535)
    for k in range(full):
        out += seeds.flac_frame(k, 65535, 16, [[1000]] * channels)
    if rest:
        out += seeds.flac_frame(full, rest, 16, [[1000]] * channels)
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = {}
    with tempfile.TemporaryDirectory() as tmp:
        stereo = lame(tmp, "stereo", 44100, 2, 88200, ["-b", "128"])
        mono = lame(tmp, "mono", 22050, 1, 22050, ["-b", "64"])
        untagged = lame(tmp, "untagged", 44100, 2, 441000, ["-t", "-b", "128"])
        files["mp3_joined_formats.mp3"] = stereo + mono
        files["mp3_untagged_joined_formats.mp3"] = untagged + mono
        forged = seeds.forged_lame_tags(stereo)
        if not forged:
            raise SystemExit("lame wrote no gapless tag")
        files.update({name + ".mp3": data for name, data in forged.items()})
        files.update({name + ".mp3": data for name, data in seeds.unnamed_encoder_tag(stereo).items()})

        random.seed(1)
        noise = [random.randint(-20000, 20000) for _ in range(441000)]
        files["flac_damaged_frame.flac"] = verbatim_flac(noise, 4096, damage=20)
        files["flac_missing_frame.flac"] = verbatim_flac(noise, 4096, missing=20)
        # Stream info: block size 35, no total; then 131,075 frames of 65,535 samples in 8 channels.
        files["flac_long_blocks.flac"] = constant_flac(8, 131075 * 65535, block_info=35)
        # Fixed-size frames under stream info block sizes of 16 and 4,096 (libFLAC reads their frame numbers as
        # sample numbers): numbered from 40,000 (cut from a longer stream), and with frame 0 lost.
        files["flac_frame_numbers_from_40000_sizes_differ.flac"] = verbatim_flac(noise, 4096, total=0, first=40000,
                                                                                 min_block=16)
        files["flac_frame_0_lost_sizes_differ.flac"] = verbatim_flac(noise, 4096, missing=0, min_block=16)
        # A total of 2^32: its low 32 bits are 0.
        files["flac_total_low_32_bits_0.flac"] = verbatim_flac(noise, 4096, total=1 << 32)
        # DC: 8 channels of 200,000,000 frames (107 KB), and of 2^31 - 1 frames (1.2 MB).
        files["flac_dc_8ch_200m.flac"] = constant_flac(8, 200000000)
        files["flac_dc_8ch_2g.flac"] = constant_flac(8, 2147483647)
        # 1,000 constant frames of 65,535 samples at 192 kHz, each 611,070 samples after the one before: libFLAC
        # fills every gap with silence of its own (17.9 KB that would decode to 610,524,465 frames).
        files["flac_gap_fill_192k.flac"] = seeds.flac_stream_info(65535, 65535, 1, 16, 0, 192000) + b"".join(
            seeds.flac_frame(k * 611070, 65535, 16, [[1000]], True, 0) for k in range(1000))

        pages = ogg_pages(oggenc(tmp, "link", 44100, 2, 2000))
        files["ogg_chain_20000.ogg"] = b"".join(with_serial(pages, 1000 + i) for i in range(20000))
        files["ogg_huge_codebooks.ogg"] = seeds.vorbis_huge_codebooks(256)
        codebook_2_20 = seeds.silent_vorbis_pages(77, 2000, extra_entries=1 << 20)
        files["ogg_codebook_2_20.ogg"] = b"".join(codebook_2_20)
        files["ogg_codebook_2_20_after_damage.ogg"] = b"".join(codebook_2_20[:2] + [seeds.OGG_DAMAGED_PAGE]
                                                               + codebook_2_20[2:])
        # 20 empty pages with sequence gaps after a page in the middle on which a packet ends.
        pages = ogg_pages(oggenc(tmp, "holes", 44100, 2, 264600))
        after = len(pages) // 2
        while after + 2 < len(pages) and pages[after + 1][5] & 1:
            after += 1
        files["ogg_holes_20.ogg"] = seeds.ogg_with_holes([bytes(p) for p in pages], after, 20)
        top = (1 << 63) - 1
        files["ogg_granule_2_63.ogg"] = b"".join(seeds.silent_vorbis_pages(77, 2000, last_granule=top)
                                                 + seeds.silent_vorbis_pages(78, 2000, last_granule=top))

        # Residue tables: 63 residues of 38^4 on a sparse phrase book of 2,085,136 entries (267 KB, 5.2 GB
        # of tables); 63 of 2^18 tables of 18 dimensions (66 KB, 1.45 GB); 63 of 44^3 on an ordered phrase
        # book (3 KB, 215 MB); one of 18^5 (236 KB, 76 MB); one of 35^4 (60 MB, but longer to build than one
        # link may take); one of 30^4 (32 MB, within the bounds: it opens).
        def residues(name, *shape):
            files[name] = b"".join(seeds.silent_vorbis_pages(77, 2000, setup=seeds.vorbis_residues(*shape)))

        residues("ogg_residues_63_of_38_4.ogg", 2, 4, 38, 63)
        residues("ogg_residues_63_of_2_18.ogg", 0, 18, 2, 63)
        residues("ogg_residue_18_5.ogg", 2, 5, 18, 1)
        residues("ogg_residue_35_4.ogg", 1, 4, 35, 1)
        residues("ogg_residue_30_4_within.ogg", 1, 4, 30, 1)
        ordered = seeds.vorbis_setup([lambda b: seeds.vorbis_complete_codebook(b, 87381, 3)],
                                     residues=[(0, 1, 0, ())] + [(1, 44, 2, [[1] * 8] * 44)] * 63)
        files["ogg_residues_63_of_44_3_ordered.ogg"] = b"".join(seeds.silent_vorbis_pages(77, 2000, setup=ordered))
        # Chains of heavy setups, each within the bounds: 150 links of 29 codebooks of 87,381 entries (100 KB,
        # 88 s before); and the longest chain of links of two such codebooks that the work bound lets open.
        heavy = seeds.vorbis_setup([lambda b: seeds.vorbis_complete_codebook(b, 87381)] * 29)
        files["ogg_chain_150_heavy_setups.ogg"] = seeds.vorbis_chain(heavy, 150, packets=4)
        files["ogg_chain_22_setups_at_the_work_bound.ogg"] = seeds.vorbis_chain(
            seeds.vorbis_setup([lambda b: seeds.vorbis_complete_codebook(b, 87381)] * 2), 22, packets=100)
        # Within the bounds: a lookup of 87,381 vectors of 100 dimensions (35 MB), and every kind of table at
        # its most (200 codebooks, 63 floors, 64 residues, mappings and modes).
        for name, setup in seeds.vorbis_setup_seeds().items():
            if name in ("ogg_lookup_100_dims", "ogg_setup_everything"):
                files[name + ".ogg"] = b"".join(seeds.silent_vorbis_pages(77, 2000, setup=setup))
        # 255 channels of long blocks of silence in 21 KB (82 s to count before it was refused).
        files["ogg_255_channels.ogg"] = seeds.vorbis_wide_silence(255, 40)
        # A normal file of about the same length as the largest of them.
        files["ogg_normal_300k.ogg"] = oggenc(tmp, "normal", 44100, 2, 44100 * 42, noise=3000)

    s16 = struct.pack("<h", 1000) * 20000
    files["rf64_unfinished.wav"] = (b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE"
                                    + seeds.chunk(b"ds64", bytes(28)) + seeds.fmt(1, 2, 44100, 16)
                                    + seeds.chunk(b"data", s16, size=0xFFFFFFFF))
    be16 = struct.pack(">h", 1000) * 20000
    for size in (0, 8):
        files["aiff_unfinished_ssnd%d.aiff" % size] = seeds.aiff([
            seeds.comm(2, 0, 16, 44100.0), seeds.chunk(b"SSND", bytes(8) + be16, size=size, big=True)])

    # Unfinished files whose audio starts with bytes that look like a chunk.
    files["wav_unfinished_chunk_like.wav"] = seeds.riff(
        [seeds.fmt(1, 2, 44100, 16), seeds.chunk(b"data", seeds.chunk_like(s16), size=0)], size=0)
    files["aiff_unfinished_chunk_like.aiff"] = seeds.aiff([
        seeds.comm(2, 0, 16, 44100.0), seeds.chunk(b"SSND", bytes(8) + seeds.chunk_like(be16, big=True), size=8,
                                                   big=True)])

    for name, data in sorted(files.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        sys.stderr.write("%-36s %12d bytes\n" % (name, len(data)))

    # The longest working copy: its reading, playback and export reach frame
    # positions past 2^31 - 65,536. Silence, then a tone in the last 10 s.
    frames = 2 ** 31 - 1
    tail = 441000
    name = "wav_mono_frame_cap.wav"
    header = seeds.riff([seeds.fmt(1, 1, 44100, 16), seeds.chunk(b"data", b"", size=2 * frames)], size=0xFFFFFFFF)
    with open(os.path.join(out, name), "wb") as f:
        f.write(header)
        f.seek(len(header) + 2 * (frames - tail))
        f.write(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440.0 * i / 44100)))
                         for i in range(tail)))
    sys.stderr.write("%-36s %12d bytes (sparse)\n" % (name, len(header) + 2 * frames))


if __name__ == "__main__":
    main()
