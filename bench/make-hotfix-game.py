#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the game trees of bench/hotfix.sh, to be published with pellwick-publish.

    make-hotfix-game.py WORK ARCHIVE_MB

WORK/v1: one archive of ARCHIVE_MB million bytes (data/assets.pak: pieces of 4 MiB, each half text-like
and half random, like packed game data) and 200 small files of 4 to 256 KiB in 10 folders. WORK/v2: a
copy of v1 (new files, as a build makes them) with a 3-file hotfix: 100 bytes overwritten in the middle
of the archive and two small files changed. Seeded, so every run publishes the same bytes.
"""
import os
import random
import shutil
import sys

PIECE = 4 << 20
WORDS = [b"pellwick ", b"oskaval ", b"wickmoor ", b"lantern\n", b"\x00\x00\x00\x01", b"{\"k\": 1} "]


def content(rng, size):
    text = bytearray()
    while len(text) < size // 2:
        text += rng.choice(WORDS) * rng.randrange(1, 8)
    return bytes(text[: size // 2]) + rng.randbytes(size - size // 2)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if len(sys.argv) != 3 or not sys.argv[2].isdigit() or int(sys.argv[2]) < 1:
        print("usage: make-hotfix-game.py WORK ARCHIVE_MB", file=sys.stderr)
        sys.exit(2)
    work, archive_bytes = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
    rng = random.Random(36)
    v1, v2 = os.path.join(work, "v1"), os.path.join(work, "v2")
    for d in (v1, v2):
        shutil.rmtree(d, ignore_errors=True)
    # A text-like piece is made once and reused with a little noise, so making 399 MB takes seconds.
    text = content(rng, 2 * PIECE)[:PIECE // 2]
    os.makedirs(os.path.join(v1, "data"))
    with open(os.path.join(v1, "data", "assets.pak"), "wb") as f:
        left = archive_bytes
        while left > 0:
            n = min(PIECE, left)
            at = rng.randrange(PIECE // 2)
            piece = (text[at:] + text[:at])[: n // 2] + rng.randbytes(n - n // 2)
            f.write(piece)
            left -= n
    small = []
    for i in range(200):
        name = "phase_%d/file_%03d.bin" % (i % 10, i)
        size = int(4096 * 64 ** (i / 199))
        write(os.path.join(v1, name), content(rng, size))
        small.append(name)
    shutil.copytree(v1, v2)
    with open(os.path.join(v2, "data", "assets.pak"), "r+b") as f:
        f.seek(archive_bytes // 2)
        f.write(rng.randbytes(100))
    for name in rng.sample(small, 2):
        path = os.path.join(v2, name)
        write(path, content(rng, os.path.getsize(path)))


if __name__ == "__main__":
    main()
