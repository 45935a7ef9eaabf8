#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora under fuzz/corpus/<target>/ (the files are committed; run this again only to
change them, naming the seeders to run: make-seeds.py signed_release). Needs bsdiff, bzip2 and xz; every seed stays small so the fuzzer mutates it quickly."""
import bz2
import json
import lzma
import os
import random
import shutil
import struct
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "corpus")


def put(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def offt(v):
    """One of BSDIFF40's integers: 63 bits of magnitude, little-endian, top bit the sign."""
    b = bytearray(struct.pack("<Q", abs(v)))
    if v < 0:
        b[7] |= 0x80
    return bytes(b)


def hand_patch(control, diff, extra, new_length):
    c = bz2.compress(b"".join(offt(x) + offt(y) + offt(z) for x, y, z in control))
    d, e = bz2.compress(diff), bz2.compress(extra)
    return b"BSDIFF40" + offt(len(c)) + offt(len(d)) + offt(new_length) + c + d + e


def bsdiff(old, new):
    with tempfile.TemporaryDirectory() as t:
        for n, b in (("old", old), ("new", new)):
            with open(os.path.join(t, n), "wb") as f:
                f.write(b)
        subprocess.run(["bsdiff", f"{t}/old", f"{t}/new", f"{t}/patch"], check=True)
        with open(f"{t}/patch", "rb") as f:
            return f.read()


def fuzz_old_file():
    """The old file of the bsdiff40 target (Bsdiff40Fuzz.cpp builds the same bytes)."""
    return bytes((i * 131 + 7) & 0xFF for i in range(512)) + b"Pellwick Oskaval game data, version 1.5.8\n"


def bsdiff40_seeds():
    rng = random.Random(40)
    old = fuzz_old_file()
    edited = bytearray(old)
    for _ in range(12):
        edited[rng.randrange(len(edited))] ^= 0x5A
    put("bsdiff40", "bsdiff-edits", bsdiff(old, bytes(edited)))
    put("bsdiff40", "bsdiff-grown", bsdiff(old, b"new header\n" + old + b"appended tail"))
    put("bsdiff40", "bsdiff-unrelated", bsdiff(old, bytes(rng.randrange(256) for _ in range(300))))
    put("bsdiff40", "hand-from-empty", hand_patch([(0, 5, 0)], b"", b"hello", 5))
    put("bsdiff40", "hand-to-empty", hand_patch([], b"", b"", 0))
    put("bsdiff40", "hand-seek-back", hand_patch([(6, 0, -10), (6, 1, 100)], b"\x01" * 12, b"!", 13))
    put("bsdiff40", "hand-negative-count", hand_patch([(-1, 0, 0)], b"\0" * 10, b"", 10))
    put("bsdiff40", "hand-huge-new-length", hand_patch([], b"", b"", 1 << 62))
    put("bsdiff40", "header-only", b"BSDIFF40" + offt(0) + offt(0) + offt(0))
    # The same kinds of patch as uncompressed parts, which the target compresses (see Bsdiff40Fuzz.cpp).
    def parts(control, diff, extra, new_length):
        c = b"".join(offt(x) + offt(y) + offt(z) for x, y, z in control)
        return offt(new_length) + struct.pack("<HH", len(c), len(diff)) + c + diff + extra
    put("bsdiff40", "parts-diff-and-extra", parts([(10, 5, 3), (4, 0, -20)], bytes(range(14)), b"extra", 19))
    put("bsdiff40", "parts-seek-back", parts([(6, 0, -10), (6, 1, 100)], b"\x01" * 12, b"!", 13))
    put("bsdiff40", "parts-from-empty", parts([(0, 5, 0)], b"", b"hello", 5))
    put("bsdiff40", "parts-large-seek", parts([(2, 0, 1 << 40), (2, 2, -(1 << 40))], b"abcd", b"xy", 6))


def bzip2_seeds():
    rng = random.Random(2)
    text = b"".join(rng.choice([b"pellwick ", b"oskaval ", b"\0\0\1", b"lantern\n"]) for _ in range(400))
    put("bzip2_stream", "empty", b"\x00" + bz2.compress(b""))
    put("bzip2_stream", "text-bytewise", b"\x00" + bz2.compress(text))
    put("bzip2_stream", "text-whole", b"\x07" + bz2.compress(text))
    put("bzip2_stream", "zeros", b"\x03" + bz2.compress(b"\0" * 100000))
    put("bzip2_stream", "random-level1", b"\x02" + bz2.compress(bytes(rng.randrange(256) for _ in range(2000)), 1))
    put("bzip2_stream", "two-streams", b"\x04" + bz2.compress(b"first") + bz2.compress(b"second"))
    put("bzip2_stream", "cut-short", b"\x01" + bz2.compress(text)[:200])
    put("bzip2_stream", "trailing-page", b"\x05" + bz2.compress(b"content") + b"<!-- proxy -->")
    put("bzip2_stream", "not-bzip2", b"\x06<html>404 Not Found</html>")
    bzip2_blocks_seeds()


def bits_of(data):
    return "".join(format(b, "08b") for b in data)


def bzip2_of_blocks(pieces, level=b"9"):
    """One bzip2 stream whose blocks hold the pieces, each compressed alone: blocks as small as wanted,
    at every bit offset."""
    end_magic = format(0x177245385090, "048b")
    bits, combined = "", 0
    for piece in pieces:
        b = bits_of(bz2.compress(piece, 1))
        end = max(i for i in range(len(b) - 87, len(b) - 79) if b[i:i + 48] == end_magic)
        bits += b[32:end]
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ int(b[80:112], 2)
    bits += end_magic + format(combined, "032b")
    bits += "0" * (-len(bits) % 8)
    return b"BZh" + level + int(bits, 2).to_bytes(len(bits) // 8, "big")


def spelling(magic, rng, size):
    """Content whose block's table of used byte values holds the 48 bits of `magic`."""
    values = [i for i in range(48) if (magic >> (47 - i)) & 1]
    out = bytearray()
    while len(out) < size:
        v = rng.choice(values)
        if not out or out[-1] != v:
            out.append(v)
    return bytes(out)


def bzip2_blocks_seeds():
    rng = random.Random(17)
    text = b"Pellwick Oskaval patch notes: the harbour opens at dawn.\n" * 40
    tiny = [bytes([i]) for i in range(20)] + [text[:rng.randrange(1, 300)] for _ in range(10)]
    put("bzip2_blocks", "tiny-blocks", b"\x03" + bzip2_of_blocks(tiny))
    put("bzip2_blocks", "tiny-blocks-bytewise", b"\x00" + bzip2_of_blocks(tiny[:8]))
    put("bzip2_blocks", "block-magic-inside", b"\x04" + bzip2_of_blocks([text, spelling(0x314159265359, rng, 400), text]))
    put("bzip2_blocks", "end-magic-inside", b"\x02" + bzip2_of_blocks([text, text, spelling(0x177245385090, rng, 400)]))
    put("bzip2_blocks", "magic-first-no-threads", b"\x83" + bzip2_of_blocks([spelling(0x314159265359, rng, 300), text]))
    body = bzip2_of_blocks([text[:500], text[500:900], text[900:]], b"1")
    put("bzip2_blocks", "cut-after-a-block", b"\x05" + body[:len(body) - 12])
    put("bzip2_blocks", "cut-mid-block", b"\x01" + body[:len(body) // 2])
    put("bzip2_blocks", "bad-stream-crc", b"\x06" + body[:-3] + bytes([body[-3] ^ 1]) + body[-2:])
    put("bzip2_blocks", "trailing-stream", b"\x06" + body + bz2.compress(b"second"))
    put("bzip2_blocks", "not-bzip2", b"\x03<html>404 Not Found</html>")
    put("bzip2_blocks", "header-then-junk", b"\x03BZh9junk after the header")


def xz0e(text):
    return lzma.compress(text.encode(), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64,
                         preset=0 | lzma.PRESET_EXTREME)


def users_seeds():
    store = '[3, 1, {"alice": null, "bob": "pbbxvr"}]'
    put("users_file", "xz-store", xz0e(store))
    put("users_file", "lzma-alone-store", lzma.compress(store.encode(), format=lzma.FORMAT_ALONE))
    put("users_file", "xz-two-streams", xz0e('[3, -1, {"a": nu') + xz0e('ll}]'))
    put("users_file", "xz-then-garbage", xz0e(store) + b"garbage")
    put("users_file", "xz-cut-short", xz0e(store)[:40])
    put("users_file", "xz-version-2", xz0e('[2, 0, ["alice", "bob"]]'))
    put("users_file", "xz-escapes", xz0e('[3, 0, {"\\u00e9\\ud83d\\ude00\\"\\\\\\n": "\\u0000x"}]'))
    put("users_file", "text-names", '["alice", "bob"]')
    put("users_file", "text-object", '{"alice": "plain cookie", "bob": null}')
    put("users_file", "text-store", store)
    put("users_file", "text-short-array", '[3]')
    put("users_file", "text-utf16le", ("\ufeff" + store).encode("utf-16-le"))
    put("users_file", "empty", b"")


def account_seeds():
    answers = [
        {"success": "true", "cookie": "CK", "gameserver": "gs:7198"},
        {"success": "false", "banner": "Banned until Tuesday."},
        {"success": "partial", "responseToken": 42, "banner": "Code:"},
        {"success": "delayed", "eta": 7.9, "queueToken": "Q1"},
        {"success": "delayed", "eta": "12", "queueToken": None},
        {"success": "delayed", "eta": [1]},
        {"success": True, "cookie": 5},
    ]
    for i, a in enumerate(answers):
        put("account_answer", f"answer-{i}", b"\x00" + json.dumps(a).encode())
    put("account_answer", "utf16", b"\x00" + json.dumps(answers[0]).encode("utf-16-le"))
    put("account_answer", "not-json", b"\x00<html>Welcome</html>")
    put("account_answer", "array", b"\x00[1, 2]")
    put("account_answer", "status-503", b"\x04down")
    put("account_answer", "no-status-line", b"\x08")
    put("account_answer", "broken-body", b"\x10{\"suc")
    put("account_answer", "timed-out-body", b"\x30{\"suc")


def launcher_version_seeds():
    put("launcher_version", "newer", json.dumps([{"version": "1.6.0", "rnotes": "Faster.", "update": "https://x.test/"}]))
    put("launcher_version", "same", json.dumps([{"version": "1.5.9", "rnotes": 5}]))
    put("launcher_version", "newer-null-notes", json.dumps([{"version": "2.0.0", "rnotes": None}]))
    put("launcher_version", "newer-bad-page", json.dumps([{"version": "1.10.0", "update": ["x"]}]))
    put("launcher_version", "no-version", json.dumps([{}]))
    put("launcher_version", "letters", json.dumps([{"version": "1.a.0"}]))
    put("launcher_version", "long-number", json.dumps([{"version": "1.5.99999999999999999999999"}]))
    put("launcher_version", "object", json.dumps({"version": "9.9.9"}))
    put("launcher_version", "empty-array", "[]")
    put("launcher_version", "not-json", "<html>Moved</html>")


def manifest_seeds():
    entry = {"only": ["linux", "win64"], "hash": "a" * 40, "dl": None, "compHash": "b" * 40,
             "patches": {"c" * 40: {"filename": "patches/engine.p", "patchHash": "d" * 40, "compPatchHash": "e"}}}
    put("manifest", "two-entries", json.dumps({"data/engine.bin": entry, "PKVEngine.exe":
                                               {"only": ["win32"]}}))
    put("manifest", "dl-absolute", json.dumps({"x": dict(entry, dl="https://cdn.test/x.bz2", patches={})}))
    put("manifest", "hostile-names", json.dumps({"../../etc/passwd": entry, "/abs": entry, "C:\\win": entry,
                                                 "a\\..\\b": entry}))
    put("manifest", "missing-field", json.dumps({"a": {"only": ["linux"], "hash": "a" * 40, "dl": None}}))
    put("manifest", "wrong-forms", json.dumps({"a": {"only": "linux"}, "b": [], "c": dict(entry, patches=[1])}))
    put("manifest", "empty", "{}")


def mirror_seeds():
    put("mirror_list", "two", json.dumps(["https://m1.test/patches/", "https://m2.test/files"]))
    put("mirror_list", "odd-bases", json.dumps(["https://m.test", "https://m.test/a/./b/../c?q=1#f", "//x", "", "a:b"]))
    put("mirror_list", "not-texts", json.dumps(["https://m.test/", 5]))
    put("mirror_list", "object", json.dumps({"mirrors": []}))
    put("mirror_list", "empty", "[]")


def digest_records(records, version=1):
    """The digest records file: magic, version, count, records, and the SHA-1 of all that as text."""
    import hashlib
    out = b"PKV digest records\n" + struct.pack("<II", version, len(records))
    for name, (size, mtime, ctime, ino, dev, digest) in sorted(records.items()):
        raw = name.encode()
        out += struct.pack("<I", len(raw)) + raw + struct.pack("<QqqQQ", size, mtime, ctime, ino, dev) + digest.encode()
    return out + hashlib.sha1(out).hexdigest().encode()


def digest_records_seeds():
    stamp = (1234, 1700000000123456789, 1700000000223456789, 4242, 2049)
    put("digest_records", "two", digest_records({"data/engine.bin": stamp + ("a" * 40,),
                                                 "J\u00fcrgen/\u00e9t\u00e9.txt": stamp + ("0123456789abcdef" * 2 + "01234567",)}))
    put("digest_records", "empty", digest_records({}))
    put("digest_records", "other-version", digest_records({"a": stamp + ("b" * 40,)}, version=2))
    put("digest_records", "uppercase-digest", digest_records({"a": stamp + ("B" * 40,)}))
    put("digest_records", "bad-check", digest_records({"a": stamp + ("c" * 40,)})[:-1] + b"0")


def signed_release_document(release, expires, manifest, corrupt=False):
    """A signed release document, signed with the fixed key of SignedReleaseFuzz.cpp (openssl pkeyutl)."""
    import hashlib
    seed = bytes((i * 7 + 3) & 0xFF for i in range(32))
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + seed
    body = (f"pellwick-signed-release 1\nrelease {release}\nexpires {expires}\n"
            f"manifest-sha256 {hashlib.sha256(manifest).hexdigest()}\n").encode()
    with tempfile.TemporaryDirectory() as t:
        with open(f"{t}/key.der", "wb") as f:
            f.write(pkcs8)
        with open(f"{t}/body", "wb") as f:
            f.write(body)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", f"{t}/key.der",
                        "-in", f"{t}/body", "-out", f"{t}/signature"], check=True)
        with open(f"{t}/signature", "rb") as f:
            signature = bytearray(f.read())
    if corrupt:
        signature[0] ^= 1
    return body + b"signature " + signature.hex().encode() + b"\n"


def signed_release_seeds():
    manifest = b'{"PKVEngine": {"only": ["linux"]}}\n'  # SignedReleaseFuzz.cpp's
    put("signed_release", "accepted", signed_release_document(7, "2031-01-01T00:00:00Z", manifest))
    put("signed_release", "expired", signed_release_document(7, "2025-12-31T23:59:59Z", manifest))
    put("signed_release", "older-release", signed_release_document(4, "2031-01-01T00:00:00Z", manifest))
    put("signed_release", "other-manifest", signed_release_document(7, "2031-01-01T00:00:00Z", b"{}"))
    put("signed_release", "bad-signature", signed_release_document(7, "2031-01-01T00:00:00Z", manifest, corrupt=True))
    valid = signed_release_document(9223372036854775807, "9999-12-31T23:59:59Z", manifest)
    put("signed_release", "largest-numbers", valid)
    put("signed_release", "crlf", valid.replace(b"\n", b"\r\n"))
    put("signed_release", "trailing-line", valid + b"comment x\n")
    put("signed_release", "other-version", valid.replace(b"release 1\n", b"release 2\n", 1))


def news_image_seeds():
    for name, source in [
        ("site-relative", "/assets/banner.png"), ("page-relative", "img/a b.png?v=2#top"),
        ("dot-segments", "../../assets/%2e%2e/x.png"), ("absolute-same-host", "https://news.test/assets/a.png"),
        ("other-host", "https://news.test.evil/a.png"), ("user-info", "https://news.test@evil.test/a.png"),
        ("other-port", "https://127.0.0.1:8444/a.png"), ("scheme-relative", "//evil.test/a.png"),
        ("device", "/dev/zero"), ("file", "file:///dev/zero"), ("share", "\\\\host\\share\\a.png"),
        ("data", "data:image/png;base64,iVBORw0KGgo="), ("plain-http", "http://news.test/a.png"),
        ("non-ascii", "/assets/caf\u00e9 \u2603.png"), ("ipv6", "https://[::1]:8443/a.png"),
    ]:
        put("news_image", name, source)


seeders = {
    "bsdiff40": bsdiff40_seeds, "bzip2": bzip2_seeds, "users_file": users_seeds, "account_answer": account_seeds,
    "launcher_version": launcher_version_seeds, "manifest": manifest_seeds, "mirror_list": mirror_seeds,
    "digest_records": digest_records_seeds, "signed_release": signed_release_seeds, "news_image": news_image_seeds,
}

if __name__ == "__main__":
    import sys
    # With names, only those seeds are written (their folders first emptied); inputs kept by hand in the
    # other folders stay. Without, every folder is written anew.
    chosen = sys.argv[1:] or list(seeders)
    if not sys.argv[1:]:
        shutil.rmtree(corpus, ignore_errors=True)
    for name in chosen:
        for target in ([name] if name != "bzip2" else ["bzip2_stream", "bzip2_blocks"]):
            shutil.rmtree(os.path.join(corpus, target), ignore_errors=True)
        seeders[name]()
