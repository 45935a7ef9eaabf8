#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# make-pair.py DIR MIB: an old file of MIB MiB (three quarters text-like, a quarter noise) and a new
# one with 3000 edits per 64 MiB (flipped runs, insertions, deletions), as DIR/old and DIR/new.
# Seeded, so every benchmark compares the same pair.
import random, sys
work, mib = sys.argv[1], int(sys.argv[2])
random.seed(64)
text, noise = mib * 3 // 4 << 20, mib // 4 << 20
words = [b"pellwick ", b"oskaval ", b"wickmoor ", b"lantern\n", b"\x00\x00\x00\x01", b"{\"k\": 1} "]
parts, size = [], 0
while size < text:
    w = random.choice(words); parts.append(w); size += len(w)
old = bytearray(b"".join(parts)[:text] + random.randbytes(noise))
new = bytearray(old)
for _ in range(3000 * mib // 64):
    at = random.randrange(len(new))
    kind = random.randrange(3)
    if kind == 0:
        for k in range(at, min(len(new), at + 64)): new[k] ^= 0x5a
    elif kind == 1:
        new[at:at] = random.randbytes(random.randrange(1, 4096))
    else:
        del new[at:at + random.randrange(1, 4096)]
open(work + "/old", "wb").write(old)
open(work + "/new", "wb").write(new)
