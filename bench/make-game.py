#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the game trees of bench/network-install.sh, to be published with pellwick-publish.

    make-game.py WORK

WORK/v1: 2,000 files, 256 MiB in all: six large ones (10, 15, 20, 30, 40 and 50 MiB) and 1,994 of 2 to
256 KiB (spread evenly on a log scale) in 40 folders. WORK/v2: v1 with 200 of the small files changed.
WORK/big: one file whose download is about 138 MB (mostly random, so bzip2 keeps it at that size).
Content is half text-like, half random, like game data that compresses somewhat.
"""
import importlib.util
import os
import random
import shutil
import sys

MIB = 1024 * 1024

# The content of make-installation.py's files.
_spec = importlib.util.spec_from_file_location("make_installation",
                                               os.path.join(os.path.dirname(__file__), "make-installation.py"))
_installation = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_installation)
content = _installation.content


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    work = sys.argv[1]
    rng = random.Random(2000)
    v1, v2, big = (os.path.join(work, d) for d in ("v1", "v2", "big"))
    for d in (v1, v2, big):
        shutil.rmtree(d, ignore_errors=True)
    large = [10, 15, 20, 30, 40, 50]
    small_count = 2000 - len(large)
    budget = 256 * MIB - sum(large) * MIB
    weights = [2 ** (1 + 7 * i / (small_count - 1)) for i in range(small_count)]  # 2 to 256 KiB
    scale = budget / sum(weights)
    sizes = [int(w * scale) for w in weights]
    sizes[-1] += budget - sum(sizes)
    rng.shuffle(sizes)
    names = []
    for i, mib in enumerate(large):
        names.append(("data/pack_%d.pak" % i, mib * MIB))
    for i, size in enumerate(sizes):
        names.append(("phase_%02d/file_%04d.bin" % (i % 40, i), size))
    changed = set(rng.sample(range(len(large), len(names)), 200))
    for i, (name, size) in enumerate(names):
        data = content(rng, size)
        write(os.path.join(v1, name), data)
        write(os.path.join(v2, name), content(rng, size) if i in changed else data)
    write(os.path.join(big, "data/cinematics.bk2"), rng.randbytes(138 * 1000 * 1000))


if __name__ == "__main__":
    main()
