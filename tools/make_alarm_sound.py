#!/usr/bin/env python3
"""Writes the SOS alarm sound: a two-tone siren, one second long, that the
client plays in a loop (16 kHz, mono, 16-bit PCM WAV)."""

import math
import struct
import sys
import wave

RATE = 16000
TONES = (960.0, 770.0)    # high, low
SEGMENT = 0.25            # seconds per tone
SEGMENTS = 4
AMPLITUDE = 0.7
FADE = 0.005              # seconds of fade at each tone change, against clicks


def samples():
    n = int(RATE * SEGMENT)
    fade = int(RATE * FADE)
    for seg in range(SEGMENTS):
        freq = TONES[seg % 2]
        for i in range(n):
            gain = min(1.0, i / fade, (n - 1 - i) / fade)
            yield int(32767 * AMPLITUDE * gain * math.sin(2 * math.pi * freq * i / RATE))


def main(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples()))


if __name__ == "__main__":
    main(sys.argv[1])
