#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes a game installation for the benchmarks and the server documents that describe it.

    make-installation.py WORK COUNT TOTAL_MIB MODE [FOLDERS]

MODE "verify": the installation under WORK/install is complete; the downloads under WORK/serve/files
are small stand-ins (only their length is asked for). MODE "fresh": the downloads are the bzip2 of
each file (made with the bzip2 tool, two at a time); WORK/install is left empty.
Content is half text-like, half random, like game data that compresses somewhat. The files are spread
over FOLDERS folders (default 10), in turn.
"""
import hashlib
import json
import os
import random
import subprocess
import sys


def content(rng, size):
    words = [b"pellwick ", b"oskaval ", b"wickmoor ", b"lantern\n", b"\x00\x00\x00\x01", b"{\"k\": 1} "]
    text = bytearray()
    while len(text) < size // 2:
        text += rng.choice(words) * rng.randrange(1, 8)
    return bytes(text[: size // 2]) + rng.randbytes(size - size // 2)


def main():
    work, count, total_mib, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    folders = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    rng = random.Random(count * 7919 + total_mib)
    serve = os.path.join(work, "serve")
    install = os.path.join(work, "install")
    for d in (os.path.join(serve, "api"), os.path.join(serve, "content"), os.path.join(serve, "files"), install):
        os.makedirs(d, exist_ok=True)
    size = total_mib * 1024 * 1024 // count
    manifest = {}
    raw_dir = os.path.join(work, "raw")
    os.makedirs(raw_dir, exist_ok=True)
    for i in range(count):
        name = "phase_%d/file_%05d.bin" % (i % folders, i)
        data = content(rng, size)
        manifest[name] = {"only": ["linux"], "hash": hashlib.sha1(data).hexdigest(), "dl": "files/%05d.bz2" % i,
                          "compHash": "", "patches": {}}
        if mode == "verify":
            path = os.path.join(install, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            with open(os.path.join(serve, "files", "%05d.bz2" % i), "wb") as f:
                f.write(b"BZh9" + bytes(96))
        else:
            with open(os.path.join(raw_dir, "%05d" % i), "wb") as f:
                f.write(data)
    if mode == "fresh":
        names = sorted(os.listdir(raw_dir))
        subprocess.run("printf '%s\\n' " + " ".join(names) + " | xargs -P2 -I{} sh -c 'bzip2 -9 -c {} > ../serve/files/{}.bz2'",
                       shell=True, cwd=raw_dir, check=True)
        for n in names:
            os.remove(os.path.join(raw_dir, n))
    with open(os.path.join(serve, "content", "patchmanifest.txt"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(serve, "api", "mirrors"), "w") as f:
        json.dump(["https://127.0.0.1:%s/" % os.environ.get("PKV_BENCH_PORT", "18543")], f)


if __name__ == "__main__":
    main()
