#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Writes the MIDI fuzzer's seeds into fuzz/corpus/midi_file/: a few tiny
files, each well made, that between them reach every kind of chunk, event
and division the reader knows. Run it again after changing a seed."""
import os
import struct


def quantity(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def chunk(name, body):
    return name + struct.pack(">I", len(body)) + body


def header(format, tracks, division):
    return chunk(b"MThd", struct.pack(">HHH", format, tracks, division))


def track(*events, end=True):
    body = b"".join(quantity(delta) + bytes(event) for delta, event in events)
    if end:
        body += b"\x00\xff\x2f\x00"
    return chunk(b"MTrk", body)


def tempo(microseconds):
    return [0xFF, 0x51, 3] + list(microseconds.to_bytes(3, "big"))


TIME_SIGNATURE = [0xFF, 0x58, 4, 4, 2, 24, 8]
SEEDS = {
    # Running status, a program change, pitch bend, a system exclusive and text.
    "format0.mid": header(0, 1, 96) + track(
        (0, [0xFF, 0x03, 4, ord("l"), ord("e"), ord("a"), ord("d")]),
        (0, [0xC0, 5]), (0, [0x90, 60, 100]), (48, [62, 90]), (48, [0xF0, 3, 0x7E, 0x09, 0xF7]),
        (0, [0x80, 60, 0]), (96, [0xE0, 0, 0x40]), (96, [0x80, 62, 0])),
    # A tempo track with a time signature and a tempo change, then two tracks of notes.
    "format1.mid": header(1, 3, 480) + track((0, tempo(400_000)), (0, TIME_SIGNATURE), (960, tempo(600_000)))
    + track((0, [0x90, 60, 100]), (480, [0x80, 60, 0]), (480, [0x90, 64, 100]), (480, [0x80, 64, 0]))
    + track((240, [0xB1, 1, 64]), (0, [0x91, 36, 80]), (1200, [0xA1, 36, 20]), (0, [0x81, 36, 0])),
    # Tracks played one after another.
    "format2.mid": header(2, 2, 96) + track((0, tempo(250_000)), (0, [0x90, 60, 100]), (96, [0x80, 60, 0]))
    + track((0, [0xD0, 50]), (0, [0x90, 64, 100]), (96, [0x80, 64, 0])),
    # 25 frames a second, 40 ticks a frame.
    "smpte.mid": header(0, 1, 0xE728) + track((0, [0x90, 60, 100]), (500, [0x80, 60, 0])),
    # A chunk of no known kind, and a track that ends without End of Track.
    "unknown_chunk.mid": header(1, 1, 96) + chunk(b"XFIH", b"\x01\x02\x03")
    + track((0, [0x90, 60, 100]), (200, [0x80, 60, 0]), end=False),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "midi_file")
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
