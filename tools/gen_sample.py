#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the shipped demonstration sample: 4 seconds of 44.1 kHz 16-bit stereo.

Usage: tools/gen_sample.py OUTPUT.wav

A plucked chord progression with a slow stereo spread, a few percussive clicks
and a little noise: tonal passages, transients and both channels busy.
"""
import math
import random
import struct
import sys

RATE = 44100
SECONDS = 4.0


def main():
    random.seed(7)
    frames = int(RATE * SECONDS)
    chords = [(220.0, 277.18, 329.63), (196.0, 246.94, 293.66), (174.61, 220.0, 261.63),
              (196.0, 246.94, 329.63)]
    out = bytearray()
    for i in range(frames):
        t = i / RATE
        chord = chords[int(t) % len(chords)]
        since = t - math.floor(t)
        env = math.exp(-3.0 * since)
        left = right = 0.0
        for k, f in enumerate(chord):
            tone = math.sin(2 * math.pi * f * t) + 0.3 * math.sin(4 * math.pi * f * t)
            pan = 0.5 + 0.4 * math.sin(2 * math.pi * 0.25 * t + k)
            left += env * 0.18 * tone * (1 - pan)
            right += env * 0.18 * tone * pan
        beat = (t * 2) % 1.0
        if beat < 0.01:
            click = 0.5 * (1 - beat / 0.01) * (random.random() * 2 - 1)
            left += click
            right += click
        noise = 0.004 * (random.random() * 2 - 1)
        for v in (left + noise, right + noise):
            q = max(-32768, min(32767, int(round(v * 32767))))
            out += struct.pack("<h", q)
    header = b"RIFF" + struct.pack("<I", 36 + len(out)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16)
    header += b"data" + struct.pack("<I", len(out))
    with open(sys.argv[1], "wb") as f:
        f.write(header + out)


if __name__ == "__main__":
    main()
