#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpus of fuzz_pcm_input: small WAVE, AIFF and raw files,
each preceded by the settings byte the target reads first."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_pcm_input")
os.makedirs(here, exist_ok=True)


def chunk(ident, body):
    return ident + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def wave(tag, channels, rate, bits, data, extra=b"", before=b""):
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits) + extra
    body = b"WAVE" + chunk(b"fmt ", fmt) + before + chunk(b"data", data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def extended(rate):
    exponent = 16383 + rate.bit_length() - 1
    mantissa = rate << (64 - rate.bit_length())
    return struct.pack(">HQ", exponent, mantissa)


def aiff(aifc, channels, frames, bits, rate, compression, data):
    comm = struct.pack(">hIh", channels, frames, bits) + extended(rate)
    if aifc:
        comm += compression
    body = (b"AIFC" if aifc else b"AIFF") + b"COMM" + struct.pack(">I", len(comm)) + comm
    body += b"SSND" + struct.pack(">III", 8 + len(data), 0, 0) + data
    return b"FORM" + struct.pack(">I", len(body)) + body


ext_pcm = struct.pack("<HHI", 22, 16, 3) + struct.pack("<H", 1) + bytes.fromhex("000000001000800000aa00389b71")
ext_float = struct.pack("<HHI", 22, 32, 3) + struct.pack("<H", 3) + bytes.fromhex("000000001000800000aa00389b71")
seeds = {
    "wave16_stereo": b"\x00" + wave(1, 2, 44100, 16, bytes(range(16))),
    "wave8_list": b"\x00" + wave(1, 1, 8000, 8, bytes([0, 128, 255]), before=chunk(b"LIST", b"abc")),
    "wave24_ext": b"\x00" + wave(0xFFFE, 1, 48000, 24, bytes(range(9)), extra=ext_pcm),
    "wave_float": b"\x00" + wave(3, 1, 44100, 32, struct.pack("<4f", 0.5, -1.0, 2.0, 0.0)),
    "wave_float_ext": b"\x00" + wave(0xFFFE, 2, 44100, 32, bytes(16), extra=ext_float),
    "aiff16": b"\x00" + aiff(False, 2, 2, 16, 44100, b"", bytes(range(8))),
    "aifc_sowt": b"\x01" + aiff(True, 1, 2, 16, 22050, b"sowt", bytes(range(4))),
    "raw8": b"\x06" + bytes(range(32)),
}
for name, content in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(content)
