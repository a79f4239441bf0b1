#!/usr/bin/python3
"""Writes the decoding fuzz target's seed corpus into a folder.

Each seed is one byte naming the extension the target reads it under
(0 wav, 1 aiff, 2 flac, 3 ogg, 4 mp3) followed by a small audio file: WAV and
AIFF files built here chunk by chunk in their common and odd shapes (writers
that never finished among them), FLAC streams built frame by frame (damaged,
missing, misplaced and joined frames; gaps that libFLAC fills by itself and
frame numbers that it reads as sample numbers, from frame 0 or further on,
an encoder's stream among them), an Ogg Vorbis setup header
asking for gigabytes of codebooks, silent Ogg Vorbis streams built bit by bit
(an unused codebook of 2^20 entries, holes, claimed lengths beyond 64 bits,
setups whose residues, lookups and floors take gigabytes, chains of links
whose setups take long to build, 255 channels of long blocks of silence),
and FLAC, Ogg Vorbis and MP3 files made from a short
WAV with the flac, oggenc and lame encoders (scripts/setup installs them),
MP3s of two formats joined and with forged gapless fields among them.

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


CRC_TABLES = {}


def crc(data, width, poly):
    """CRC of the given width and polynomial, most significant bit first, starting at 0 (FLAC, Ogg)."""
    if (width, poly) not in CRC_TABLES:
        top, mask, table = 1 << (width - 1), (1 << width) - 1, []
        for byte in range(256):
            c = byte << (width - 8)
            for _ in range(8):
                c = ((c << 1) ^ poly) & mask if c & top else (c << 1) & mask
            table.append(c)
        CRC_TABLES[(width, poly)] = table
    table, shift, mask, c = CRC_TABLES[(width, poly)], width - 8, (1 << width) - 1, 0
    for byte in data:
        c = ((c << 8) & mask) ^ table[(c >> shift) ^ byte]
    return c


class Bits:
    """Bits written most significant first (FLAC) or least significant first (Vorbis)."""

    def __init__(self, lsb_first=False):
        self.bits, self.lsb_first = [], lsb_first

    def put(self, value, n):
        order = range(n) if self.lsb_first else range(n - 1, -1, -1)
        self.bits += [(value >> i) & 1 for i in order]

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        out = bytearray()
        for i in range(0, len(bits), 8):
            byte = bits[i:i + 8]
            out.append(sum(b << k for k, b in enumerate(byte)) if self.lsb_first else int("".join(map(str, byte)), 2))
        return bytes(out)


def flac_stream_info(min_block, max_block, channels, bits, total, rate=44100):
    b = Bits()
    for v, n in ((min_block, 16), (max_block, 16), (0, 24), (0, 24), (rate, 20), (channels - 1, 3), (bits - 1, 5),
                 (total, 36)):
        b.put(v, n)
    return b"fLaC" + bytes([0x80, 0, 0, 34]) + b.bytes() + bytes(16)


def flac_frame(number, block, bits, channels, variable=False, rate_code=9):
    """A frame at 44.1 kHz (rate code 9; 0: the stream info's rate); each channel a list of samples, one value
    meaning a constant subframe. The number is a frame number, or a sample number when variable."""
    head = bytearray([0xFF, 0xF9 if variable else 0xF8, 0x70 | rate_code,
                      ((len(channels) - 1) << 4) | ({8: 1, 16: 4, 24: 6}[bits] << 1)])
    if number < 0x80:
        head.append(number)
    else:
        n = 2
        while number >= 1 << (5 * n + 1):
            n += 1
        head.append(((0xFF00 >> n) & 0xFF) | (number >> (6 * (n - 1))))
        head += bytes(0x80 | ((number >> (6 * i)) & 0x3F) for i in range(n - 2, -1, -1))
    head += (block - 1).to_bytes(2, "big")
    head.append(crc(head, 8, 0x07))
    b = Bits()
    for samples in channels:
        b.put(0, 1)
        b.put(0 if len(samples) == 1 else 1, 6)
        b.put(0, 1)
        for v in samples:
            b.put(v & ((1 << bits) - 1), bits)
    frame = bytes(head) + b.bytes()
    return frame + crc(frame, 16, 0x8005).to_bytes(2, "big")


def flac_seeds():
    noise = [int(20000 * math.sin(i * i * 0.0007)) for i in range(16 * 256)]
    frames = [flac_frame(k, 256, 16, [noise[k * 256:(k + 1) * 256]]) for k in range(16)]
    info = flac_stream_info(256, 256, 1, 16, len(noise))
    damaged = list(frames)
    damaged[5] = damaged[5][:40] + bytes([damaged[5][40] ^ 0x55]) + damaged[5][41:]
    return {
        "flac_verbatim": info + b"".join(frames),
        "flac_damaged_frame": info + b"".join(damaged),
        "flac_missing_frame": info + b"".join(frames[:5] + frames[6:]),
        "flac_joined": (info + b"".join(frames[:4])) * 2,
        "flac_late_start": info + b"".join(flac_frame(100 + k, 256, 16, [noise[:256]]) for k in range(3)),
        "flac_frame_number_jump": info + b"".join(frames[:3]) + flac_frame(5000, 256, 16, [noise[:256]]),
        # Frames far longer than the stream info's block size of 35, and no total.
        "flac_long_blocks": flac_stream_info(35, 35, 2, 16, 0)
        + b"".join(flac_frame(k, 4096, 16, [[1000]] * 2) for k in range(4)),
        # A total whose low 32 bits are 0.
        "flac_total_2_32": flac_stream_info(256, 256, 1, 16, 1 << 32) + b"".join(frames[:4]),
    }


# FLAC streams whose frame positions libFLAC reads on its own: silence it makes up in gaps, and frame numbers
# it takes for sample numbers.
def flac_position_seeds():
    noise = [int(20000 * math.sin(i * i * 0.0007)) for i in range(16 * 256)]
    blocks = [noise[k * 256:(k + 1) * 256] for k in range(16)]
    return {
        # Constant frames of 65,535 samples at 192 kHz, each 611,070 samples after the one before: libFLAC fills
        # every gap with silence of its own.
        "flac_gap_fill_192k": flac_stream_info(65535, 65535, 1, 16, 0, 192000)
        + b"".join(flac_frame(k * 611070, 65535, 16, [[1000]], True, 0) for k in range(6)),
        # Sample numbers with two frames lost and a gap of half a frame.
        "flac_gaps_sample_numbers": flac_stream_info(256, 256, 1, 16, 0)
        + b"".join(flac_frame(k * 256 + (128 if k > 10 else 0), 256, 16, [blocks[k]], True)
                   for k in range(16) if k not in (4, 5)),
        # Fixed-size frames under stream info block sizes that differ: frame numbers, a frame lost among them,
        # and the old encoder's sample numbers in fixed-size frame headers.
        "flac_frame_numbers_sizes_differ": flac_stream_info(100, 256, 1, 16, 15 * 256 + 100)
        + b"".join(flac_frame(k, 256 if k < 15 else 100, 16, [blocks[k][:256 if k < 15 else 100]])
                   for k in range(16) if k != 7),
        "flac_old_form_sizes_differ": flac_stream_info(128, 256, 1, 16, 0)
        + b"".join(flac_frame(k // 2 * 384 + k % 2 * 256, 128 << (1 - k % 2), 16, [blocks[k][:128 << (1 - k % 2)]])
                   for k in range(12)),
        # Fixed-size frames under stream info block sizes that differ, not starting at frame 0: numbered from
        # 100, from 40,000 (a stream cut from a longer one), frame 0 lost, and one lone frame numbered 3.
        "flac_frame_numbers_from_100_sizes_differ": flac_stream_info(16, 256, 1, 16, 0)
        + b"".join(flac_frame(100 + k, 256, 16, [blocks[k]]) for k in range(16)),
        "flac_frame_numbers_from_40000_sizes_differ": flac_stream_info(16, 256, 1, 16, 0)
        + b"".join(flac_frame(40000 + k, 256, 16, [blocks[k]]) for k in range(16)),
        "flac_frame_0_lost_sizes_differ": flac_stream_info(16, 256, 1, 16, 0)
        + b"".join(flac_frame(k, 256, 16, [blocks[k]]) for k in range(1, 16)),
        "flac_lone_frame_sizes_differ": flac_stream_info(16, 256, 1, 16, 0) + flac_frame(3, 256, 16, [blocks[3]]),
        # The old encoder's sample numbers in fixed-size frame headers, cut from far on; and fixed-size frames
        # among variable-size ones.
        "flac_old_form_late_sizes_differ": flac_stream_info(128, 256, 1, 16, 0)
        + b"".join(flac_frame(1000000 + k * 256, 256, 16, [blocks[k]]) for k in range(8)),
        "flac_mixed_numbers_sizes_differ": flac_stream_info(16, 256, 1, 16, 0)
        + b"".join(flac_frame(k if k % 3 else k * 256, 256, 16, [blocks[k]], k % 3 == 0) for k in range(12)),
        # Frame numbers from 100 behind the start of a variable-size frame cut short, before the first frame and
        # among the others.
        "flac_frame_numbers_behind_cut_frames_sizes_differ": flac_stream_info(16, 256, 1, 16, 0)
        + b"".join((flac_frame(7, 256, 16, [blocks[15]], True)[:100] if k in (0, 6) else b"")
                   + flac_frame(100 + k, 256, 16, [blocks[k]]) for k in range(12)),
    }


def flac_frame_starts(data):
    """Where the frames of an encoder's FLAC file start: after its metadata blocks, every frame sync code of
    a fixed-size frame whose header has its CRC-8 and the next frame number (one byte: the first 128)."""
    at, last = 4, False
    while not last and at + 4 <= len(data):
        last = data[at] & 0x80
        at += 4 + int.from_bytes(data[at + 1:at + 4], "big")
    starts = []
    while at + 16 < len(data) and len(starts) < 0x80:
        if data[at] == 0xFF and data[at + 1] == 0xF8 and data[at + 4] == len(starts):
            size_code, rate_code = data[at + 2] >> 4, data[at + 2] & 15
            length = 5 + {6: 1, 7: 2}.get(size_code, 0) + {12: 1, 13: 2, 14: 2}.get(rate_code, 0)
            if crc(data[at:at + length], 8, 0x07) == data[at + length]:
                starts.append(at)
        at += 1
    return starts


def flac_cut_sizes_differ(data, cut):
    """An encoder's FLAC file with its stream info's smallest block size set to 16 and its first frames cut."""
    starts = flac_frame_starts(data)
    if len(starts) <= cut:
        return None
    out = bytearray(data[:starts[0]])
    out[8:10] = (16).to_bytes(2, "big")
    return bytes(out) + data[starts[cut]:]


def ogg_page(packet, serial, sequence, header_type, granule, lacing=None):
    if lacing is None:
        lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    page = bytearray(b"OggS" + bytes([0, header_type]) + struct.pack("<qII", granule, serial, sequence) + bytes(4)
                     + bytes([len(lacing)]) + bytes(lacing) + packet)
    page[22:26] = struct.pack("<I", crc(page, 32, 0x04C11DB7))
    return bytes(page)


def ogg_packet_pages(packet, serial, sequence, granule):
    """A packet on as many pages as it needs (255 segments of 255 bytes each), the later ones flagged as
    continued; the last page ends the packet and carries the granule position, the others none."""
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    pages, at = [], 0
    for k in range(0, len(lacing), 255):
        part = lacing[k:k + 255]
        last = k + 255 >= len(lacing)
        body = packet[at:at + sum(part)]
        at += len(body)
        pages.append(ogg_page(body, serial, sequence + len(pages), 1 if k else 0, granule if last else -1, part))
    return pages


def vorbis_huge_codebooks(books):
    """Identification and comment headers, and a setup header of codebooks of 8,388,607 entries each."""
    ident = b"\x01vorbis" + struct.pack("<IBIiii", 0, 1, 44100, 0, 0, 0) + bytes([0xB8, 1])
    comment = b"\x03vorbis" + struct.pack("<II", 0, 0) + b"\x01"
    b = Bits(lsb_first=True)
    b.put(books - 1, 8)
    for _ in range(books):
        for v, n in ((0x564342, 24), (1, 16), (8388607, 24), (1, 1), (21, 5), (1, 23), (8388606, 23), (0, 4)):
            b.put(v, n)
    setup = b"\x05vorbis" + b.bytes()
    return ogg_page(ident, 77, 0, 2, 0) + ogg_page(comment, 77, 1, 0, 0) + ogg_page(setup, 77, 2, 0, 0)


# --- Silent Ogg Vorbis streams built bit by bit ---------------------------


def vorbis_complete_codebook(b, entries, dimensions=1):
    """A codebook of entries (at least 2) entries, all in use, no lookup: a complete code of l and l + 1 bits
    (2^l <= entries < 2^(l+1)), its lengths in order."""
    l = entries.bit_length() - 1
    shorter = (2 << l) - entries
    for v, n in ((0x564342, 24), (dimensions, 16), (entries, 24), (1, 1), (l - 1, 5),
                 (shorter, entries.bit_length())):
        b.put(v, n)
    if shorter < entries:
        b.put(entries - shorter, (entries - shorter).bit_length())
    b.put(0, 4)


def vorbis_sparse_codebook(b, entries, dimensions, used=2):
    """A codebook of entries entries of which the first `used` (at least 2) are in use (a complete code of l
    and l + 1 bits), no lookup: one bit per entry and five more per entry in use."""
    l = used.bit_length() - 1
    shorter = (2 << l) - used
    for v, n in ((0x564342, 24), (dimensions, 16), (entries, 24), (0, 1), (1, 1)):
        b.put(v, n)
    for e in range(used):
        b.put(1, 1)
        b.put(l - 1 if e < shorter else l, 5)
    b.put(0, entries - used)
    b.put(0, 4)


def vorbis_value_codebook(b):
    """A codebook of two one-dimensional entries with a lookup of two values, as residue stages need."""
    for v, n in ((0x564342, 24), (1, 16), (2, 24), (1, 1), (0, 5), (2, 2), (1, 4), (0, 32), (0, 32), (0, 4), (0, 1),
                 (0, 1), (1, 1)):
        b.put(v, n)


def vorbis_lookup_codebook(b, entries, dimensions, lookup):
    """A codebook of entries (at least 2) entries of `dimensions` dimensions, all in use (a complete code, its
    lengths in order), with a lookup of type 1 or 2 of one-bit values."""
    l = entries.bit_length() - 1
    shorter = (2 << l) - entries
    for v, n in ((0x564342, 24), (dimensions, 16), (entries, 24), (1, 1), (l - 1, 5),
                 (shorter, entries.bit_length())):
        b.put(v, n)
    if shorter < entries:
        b.put(entries - shorter, (entries - shorter).bit_length())
    values = entries * dimensions
    if lookup == 1:
        values = 1
        while (values + 1) ** dimensions <= entries:
            values += 1
    for v, n in ((lookup, 4), (0, 32), (0, 32), (0, 4), (0, 1), (0, values)):
        b.put(v, n)


def vorbis_setup(codebooks=(), residues=((0, 1, 0, ()),), floors=1, mappings=1, modes=1, floor0s=0):
    """A setup header packet: a two-entry codebook 0, a value codebook 1 and the given codebooks after them
    (each a function writing one), `floors` floors of type 1 without partitions and `floor0s` of type 0 on
    the value codebook, the residues (type, partitions, phrase book, the partitions' stage books: a list of
    codebook numbers per partition, 8 at most), `mappings` mappings of one submap on floor 0 and residue 0,
    and `modes` short-block modes on mapping 0. Nothing but the two-entry codebook, floor 0, residue 0 and
    mapping 0 is ever used."""
    b = Bits(lsb_first=True)
    b.put(1 + len(codebooks), 8)
    vorbis_complete_codebook(b, 2)
    vorbis_value_codebook(b)
    for book in codebooks:
        book(b)
    b.put(0, 6)  # one time-domain placeholder
    b.put(0, 16)
    b.put(floors + floor0s - 1, 6)
    for _ in range(floors):
        for v, n in ((1, 16), (0, 5), (0, 2), (8, 4)):  # no partitions, posts at 0 and 256
            b.put(v, n)
    for _ in range(floor0s):  # order 8, 44.1 kHz, 64 bark bands, one book: the value codebook
        for v, n in ((0, 16), (8, 8), (44100, 16), (64, 16), (6, 6), (80, 8), (0, 4), (1, 8)):
            b.put(v, n)
    b.put(len(residues) - 1, 6)
    for rtype, partitions, phrasebook, stages in residues:
        for v, n in ((rtype, 16), (0, 24), (0, 24), (0, 24), (partitions - 1, 6), (phrasebook, 8)):
            b.put(v, n)
        cascades = [sum(1 << k for k in range(len(s))) if p < len(stages) else 0
                    for p, s in enumerate(list(stages) + [()] * (partitions - len(stages)))]
        for c in cascades:
            b.put(c & 7, 3)
            b.put(1 if c >> 3 else 0, 1)
            if c >> 3:
                b.put(c >> 3, 5)
        for s in stages:
            for book in s:
                b.put(book, 8)
    b.put(mappings - 1, 6)
    for _ in range(mappings):
        for v, n in ((0, 16), (0, 1), (0, 1), (0, 2), (0, 8), (0, 8), (0, 8)):
            b.put(v, n)
    b.put(modes - 1, 6)
    for _ in range(modes):
        for v, n in ((0, 1), (0, 16), (0, 16), (0, 8)):
            b.put(v, n)
    b.put(1, 1)  # framing
    return b"\x05vorbis" + b.bytes()


def silent_vorbis_pages(serial, packets, extra_entries=0, last_granule=None, setup=None):
    """The pages of a silent mono stream: a setup of one unused floor and one empty residue (and an extra
    codebook that nothing uses), or the setup header given, then one-byte audio packets (mode 0, its floor
    unused), one per page, 128 frames each after the first."""
    ident = b"\x01vorbis" + struct.pack("<IBIiii", 0, 1, 44100, 0, 0, 0) + bytes([0xB8, 1])
    comment = b"\x03vorbis" + struct.pack("<II", 0, 0) + b"\x01"
    if setup is None:
        b = Bits(lsb_first=True)
        b.put(1 if extra_entries else 0, 8)
        vorbis_complete_codebook(b, 2)
        if extra_entries:
            vorbis_complete_codebook(b, extra_entries)
        # Time placeholder; floor 1 without partitions; residue 0 covering nothing; mapping 0; one short-block
        # mode.
        for v, n in ((0, 6), (0, 16), (0, 6), (1, 16), (0, 5), (0, 2), (8, 4), (0, 6), (0, 16), (0, 24), (0, 24),
                     (0, 24), (0, 6), (0, 8), (0, 4), (0, 6), (0, 16), (0, 4), (0, 24), (0, 6), (0, 1), (0, 32),
                     (0, 8), (1, 1)):
            b.put(v, n)
        setup = b"\x05vorbis" + b.bytes()
    pages = [ogg_page(ident, serial, 0, 2, 0), ogg_page(comment, serial, 1, 0, 0)]
    pages += ogg_packet_pages(setup, serial, 2, 0)
    first = len(pages)
    for p in range(packets):
        last = p == packets - 1
        granule = last_granule if last and last_granule is not None else 128 * p
        pages.append(ogg_page(b"\x00", serial, first + p, 4 if last else 0, granule))
    return pages


def ogg_empty_page(serial, sequence):
    page = bytearray(b"OggS\0\0" + struct.pack("<qII", -1, serial, sequence) + bytes(4) + b"\0")
    page[22:26] = struct.pack("<I", crc(page, 32, 0x04C11DB7))
    return bytes(page)


def ogg_renumbered(page, sequence):
    page = bytearray(page)
    page[18:22] = struct.pack("<I", sequence)
    page[22:26] = bytes(4)
    page[22:26] = struct.pack("<I", crc(page, 32, 0x04C11DB7))
    return bytes(page)


def ogg_reflagged(page, header_type):
    page = bytearray(page)
    page[5] = header_type
    page[22:26] = bytes(4)
    page[22:26] = struct.pack("<I", crc(page, 32, 0x04C11DB7))
    return bytes(page)


def ogg_with_holes(pages, after, holes):
    """Empty pages inserted after pages[after], each one sequence number past the one before it would
    take (a hole each), the later pages renumbered to follow them."""
    serial, sequence = struct.unpack("<II", pages[after][14:22])
    out = list(pages[:after + 1])
    out += [ogg_empty_page(serial, sequence + 2 * h) for h in range(1, holes + 1)]
    out += [ogg_renumbered(p, struct.unpack("<I", p[18:22])[0] + 2 * holes) for p in pages[after + 1:]]
    return b"".join(out)


OGG_DAMAGED_PAGE = b"OggS" + bytes(23)  # a page header whose checksum is wrong: passed over


def silent_vorbis_seeds():
    top = (1 << 63) - 1
    codebook_2_20 = silent_vorbis_pages(77, 40, extra_entries=1 << 20)
    return {
        # A 2^20-entry codebook: 12 MiB of the decoder's stack for its decoding tables; and behind a damaged page.
        "ogg_codebook_2_20": b"".join(codebook_2_20),
        "ogg_codebook_2_20_after_damage": b"".join(codebook_2_20[:2] + [OGG_DAMAGED_PAGE] + codebook_2_20[2:]),
        # The comment's page flagged as the end, and as the beginning, of the stream.
        "ogg_codebook_2_20_end_on_comment": b"".join(
            codebook_2_20[:1] + [ogg_reflagged(codebook_2_20[1], 4)] + codebook_2_20[2:]),
        "ogg_codebook_2_20_beginning_on_comment": b"".join(
            codebook_2_20[:1] + [ogg_reflagged(codebook_2_20[1], 2)] + codebook_2_20[2:]),
        "ogg_codebook_2_16": b"".join(silent_vorbis_pages(77, 40, extra_entries=1 << 16)),
        # 20 holes in a row in the middle of the stream.
        "ogg_holes_20": ogg_with_holes(silent_vorbis_pages(77, 60), 30, 20),
        # Two links claiming 2^63 - 1 frames each.
        "ogg_granule_2_63": b"".join(silent_vorbis_pages(77, 20, last_granule=top)
                                     + silent_vorbis_pages(78, 20, last_granule=top)),
    }


def vorbis_residues(rtype, dimensions, partitions, count, stages=False):
    """A setup of `count` residues of `partitions` partitions on a sparse phrase book of partitions ^
    dimensions entries (two in use): the decoder builds partitions ^ dimensions small tables for each."""
    entries = partitions ** dimensions
    stage_books = [[1] * 8] * partitions if stages else ()
    return vorbis_setup([lambda b: vorbis_sparse_codebook(b, entries, dimensions)],
                        residues=[(0, 1, 0, ())] + [(rtype, partitions, 2, stage_books)] * count)


def vorbis_wide_silence(channels, pages, packets_per_page=255):
    """A stream of `channels` channels with blocks of 256 and 8,192 samples whose one mode takes long blocks,
    then pages of one-byte audio packets (floors unused: silence), 4,096 frames each: the decoder transforms
    every channel of every packet."""
    ident = b"\x01vorbis" + struct.pack("<IBIiii", 0, channels, 44100, 0, 0, 0) + bytes([0xD8, 1])
    comment = b"\x03vorbis" + struct.pack("<II", 0, 0) + b"\x01"
    b = Bits(lsb_first=True)
    b.put(0, 8)
    vorbis_complete_codebook(b, 2)
    for v, n in ((0, 6), (0, 16), (0, 6), (1, 16), (0, 5), (0, 2), (8, 4), (0, 6), (0, 16), (0, 24), (0, 24), (0, 24),
                 (0, 6), (0, 8), (0, 4), (0, 6), (0, 16), (0, 4), (0, 24), (0, 6), (1, 1), (0, 32), (0, 8), (1, 1)):
        b.put(v, n)
    pages_out = [ogg_page(ident, 77, 0, 2, 0), ogg_page(comment, 77, 1, 0, 0),
                 ogg_page(b"\x05vorbis" + b.bytes(), 77, 2, 0, 0)]
    for p in range(pages):
        pages_out.append(ogg_page(b"\x00" * packets_per_page, 77, 3 + p, 4 if p == pages - 1 else 0,
                                  (p + 1) * packets_per_page * 4096, [1] * packets_per_page))
    return b"".join(pages_out)


def vorbis_chain(setup, links, packets=2):
    """A chain of links of one setup, each link a serial number of its own."""
    return b"".join(b"".join(silent_vorbis_pages(1000 + i, packets, setup=setup)) for i in range(links))


def vorbis_setup_seeds():
    """Setups whose tables (residues, codebooks, floors) take the decoder more memory, or more time over a
    chain of links, than any encoder's; and some within the bounds. At most 64 KB each."""
    ordered_phrases = vorbis_setup([lambda b: vorbis_complete_codebook(b, 87381, 3)],
                                   residues=[(0, 1, 0, ())] + [(1, 44, 2, [[1] * 8] * 4)] * 63)
    eight_books = vorbis_setup([lambda b: vorbis_complete_codebook(b, 87381)] * 8)
    many = vorbis_setup([lambda b: vorbis_lookup_codebook(b, 64, 2, 2)] * 200,
                        residues=[(0, 1, 0, ())] + [(2, 8, 2, [[1] * 8] * 8)] * 63, floor0s=62, mappings=64,
                        modes=64)
    return {
        # 63 residues of 64^3 tables (660 MB), of 2^17 tables of 17 dimensions (730 MB), of 44^3 on an
        # ordered phrase book (215 MB); one residue of 16^4 (3 MB, within the bound).
        "ogg_residues_dim3_63": vorbis_residues(2, 3, 64, 63),
        "ogg_residues_dim17_63": vorbis_residues(0, 17, 2, 63),
        "ogg_residues_ordered_phrases_63": ordered_phrases,
        "ogg_residue_dim4_16": vorbis_residues(1, 4, 16, 1, stages=True),
        # Lookups of 87,381 vectors of 100 dimensions (35 MB, within the bounds), of 127 (44 MB, beyond the
        # work one link may take), and two of 127.
        "ogg_lookup_100_dims": vorbis_setup([lambda b: vorbis_lookup_codebook(b, 87381, 100, 1)]),
        "ogg_lookup_127_dims": vorbis_setup([lambda b: vorbis_lookup_codebook(b, 87381, 127, 1)]),
        "ogg_lookups_127_dims_2": vorbis_setup([lambda b: vorbis_lookup_codebook(b, 87381, 127, 1)] * 2),
        # Every kind of table at its most: 200 codebooks, 63 floors, 64 residues, mappings and modes.
        "ogg_setup_everything": many,
        # 40 links of eight codebooks of 87,381 entries: each within the bounds, the chain beyond the work
        # the setups' bytes allow.
        "ogg_chain_heavy_setups_40": eight_books,
    }


# --- end of the silent Ogg Vorbis streams ------------------------------------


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
        # A writer that never finished: the ds64 sizes still zeros.
        "wav_rf64_unfinished": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + chunk(b"ds64", bytes(28))
        + fmt(1, 2, 44100, 16) + chunk(b"data", s16, size=0xFFFFFFFF),
        # Headers of the longest working copy (2^31 - 1 frames), cut short: mono
        # with 4 GiB less 2 bytes of data and a container size that cannot say
        # its length, and stereo in the 64-bit form.
        "wav_mono_frame_cap": riff([fmt(1, 1, 44100, 16), chunk(b"data", s16, size=2 * (2 ** 31 - 1))],
                                   size=0xFFFFFFFF),
        "wav_rf64_stereo_frame_cap": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE"
        + chunk(b"ds64", struct.pack("<QQQI", 4 * (2 ** 31 - 1) + 72, 4 * (2 ** 31 - 1), 2 ** 31 - 1, 0))
        + fmt(1, 2, 44100, 16) + chunk(b"data", s16, size=0xFFFFFFFF),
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
        # Writers that never finished: no frame count, a sound chunk of size 0 or 8.
        "aiff_unfinished_ssnd0": aiff([comm(2, 0, 16, 44100.0), chunk(b"SSND", bytes(8) + be16, size=0, big=True)]),
        "aiff_unfinished_ssnd8": aiff([comm(2, 0, 16, 44100.0), chunk(b"SSND", bytes(8) + be16, size=8, big=True)]),
    })
    seeds.update(unfinished_chunk_like_seeds())
    return seeds


# Writers that never finished (the sizes of an empty file in front of the
# audio) where the audio's first bytes, or all of them, look like chunks.
def chunk_like(audio, whole=False, big=False):
    """The audio with its first 16 bytes made a chunk of 8 bytes, or all of it one chunk."""
    size = len(audio) - 8 if whole else 8
    head = b"LIST" + struct.pack(">I" if big else "<I", size)
    return head + (b"x" * size if whole else b"x" * 8 + audio[16:])


def unfinished_chunk_like_seeds():
    s16 = samples(200, 2, 2)
    be16 = samples(200, 2, 2, big_endian=True)
    format_chunk = fmt(1, 2, 44100, 16)

    def rf64(audio):
        return (b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + chunk(b"ds64", bytes(28)) + format_chunk
                + chunk(b"data", audio, size=0xFFFFFFFF))

    def aiff_sized(audio, form_size):
        body = b"AIFF" + comm(2, 0, 16, 44100.0) + chunk(b"SSND", bytes(8) + audio, size=8, big=True)
        return b"FORM" + struct.pack(">I", len(body) if form_size is None else form_size) + body

    return {
        "wav_unfinished_chunk_like": riff([format_chunk, chunk(b"data", chunk_like(s16), size=0)], size=0),
        "wav_unfinished_one_chunk": riff([format_chunk, chunk(b"data", chunk_like(s16, True), size=0)], size=36),
        "wav_data0_chunk_like": riff([format_chunk, chunk(b"data", chunk_like(s16), size=0)]),
        "wav_rf64_unfinished_chunk_like": rf64(chunk_like(s16)),
        "aiff_unfinished_chunk_like": aiff_sized(chunk_like(be16, big=True), None),
        "aiff_unfinished_one_chunk": aiff_sized(chunk_like(be16, True, True), 46),
    }


def lame_tag_at(mp3):
    for at in range(min(len(mp3), 200)):
        if mp3[at:at + 4] in (b"Info", b"Xing"):
            return at
    return None


def forged_lame_tags(mp3):
    """lame's MP3 with a delay and padding of 4,095, and with a frame count of 2^32 - 1; none without a tag."""
    tag = lame_tag_at(mp3)
    if tag is None:
        return {}
    # Flags, frames, bytes, a table of 100, quality; delay and padding 21 bytes into the LAME extension.
    delay = tag + 8 + 4 + 4 + 100 + 4 + 21
    return {"mp3_forged_delay_padding": mp3[:delay] + b"\xff\xff\xff" + mp3[delay + 3:],
            "mp3_frame_count_2_32": mp3[:tag + 8] + b"\xff\xff\xff\xff" + mp3[tag + 12:]}


def unnamed_encoder_tag(mp3):
    """lame's MP3 with the encoder's name in its tag cleared: the delay and padding after it mean nothing."""
    tag = lame_tag_at(mp3)
    if tag is None:
        return {}
    name = tag + 8 + 4 + 4 + 100 + 4
    return {"mp3_tag_no_encoder_name": mp3[:name] + bytes(9) + mp3[name + 9:]}


def crc_protected_mp3(tmp):
    """lame's MP3 with a CRC after every frame header: its tag lies where it would without the CRC."""
    wav = os.path.join(tmp, "mp3_crc.wav")
    with open(wav, "wb") as f:
        f.write(riff([fmt(1, 2, 44100, 16), chunk(b"data", samples(3000, 2, 2))]))
    subprocess.run(["lame", "--quiet", "-p", "-b", "128", wav, wav[:-4] + ".mp3"], check=True)
    with open(wav[:-4] + ".mp3", "rb") as f:
        return {"mp3_crc_protected": f.read()}


def mp3_seeds(tmp):
    """Joined MP3s of two formats, and forged gapless fields in lame's tag."""
    if shutil.which("lame") is None:
        return {}
    made = {}
    for name, rate, channels, frames, bitrate, extra in (("stereo", 44100, 2, 3000, "128", []),
                                                          ("mono", 22050, 1, 2000, "64", []),
                                                          ("untagged", 44100, 2, 3000, "128", ["-t"])):
        wav = os.path.join(tmp, "mp3_%s.wav" % name)
        with open(wav, "wb") as f:
            f.write(riff([fmt(1, channels, rate, 16), chunk(b"data", samples(frames, channels, 2))]))
        subprocess.run(["lame", "--quiet", "-b", bitrate] + extra + [wav, wav[:-4] + ".mp3"], check=True)
        with open(wav[:-4] + ".mp3", "rb") as f:
            made[name] = f.read()
    seeds = {"mp3_joined_formats": made["stereo"] + made["mono"],
             "mp3_untagged_joined_formats": made["untagged"] + made["mono"]}
    seeds.update(forged_lame_tags(made["stereo"]))
    seeds.update(unnamed_encoder_tag(made["stereo"]))
    seeds.update(crc_protected_mp3(tmp))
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
        # Frames of 256 samples, the stream info's smallest block size set to 16, the first three frames cut.
        if "flac" not in missing and name == "a":
            subprocess.run(["flac", "-s", "-f", "-b", "256", "-o", wav[:-4] + "_256.flac", wav], check=True)
            with open(wav[:-4] + "_256.flac", "rb") as f:
                cut = flac_cut_sizes_differ(f.read(), 3)
            if cut is None:
                raise SystemExit("make_seeds.py: flac wrote no frames to cut")
            seeds["flac_encoded_cut_sizes_differ"] = (FLAC, cut)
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
    for name, data in list(flac_seeds().items()) + list(flac_position_seeds().items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([FLAC]) + data)
        count += 1
    with open(os.path.join(out, "ogg_huge_codebooks"), "wb") as f:
        f.write(bytes([OGG]) + vorbis_huge_codebooks(256))
    count += 1
    for name, data in silent_vorbis_seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([OGG]) + data)
        count += 1
    for name, setup in vorbis_setup_seeds().items():
        data = vorbis_chain(setup, 40) if name.startswith("ogg_chain") else b"".join(
            silent_vorbis_pages(77, 20, setup=setup))
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([OGG]) + data)
        count += 1
    # 255 channels of long blocks of silence (more channels than a working copy takes): 8 KB of packets.
    with open(os.path.join(out, "ogg_255_channels_long_blocks"), "wb") as f:
        f.write(bytes([OGG]) + vorbis_wide_silence(255, 32))
    count += 1
    with tempfile.TemporaryDirectory() as tmp:
        for name, (kind, data) in encoded_seeds(tmp).items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([kind]) + data)
            count += 1
        for name, data in mp3_seeds(tmp).items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([MP3]) + data)
            count += 1
    sys.stderr.write("%d seeds in %s\n" % (count, out))


if __name__ == "__main__":
    main()
