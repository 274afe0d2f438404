"""Plain Python/numpy models of the hd kernels, written from the rules rather than from
the native code, for differential tests."""
import hashlib
import math
import pathlib

import numpy as np

MASK64 = (1 << 64) - 1
TWO_PI = 6.283185307179586
MATRIX_PATH = pathlib.Path(__file__).resolve().parents[2] / "src" / "hd" / "data" / "projection.f32"


def load_matrix():
    return np.fromfile(MATRIX_PATH, dtype="<f4").reshape(384, 10000)


def project(emb, matrix):
    # Row by row in float32: numpy rounds every product and every sum to float32 and never
    # fuses them, the order the module must follow.
    acc = np.zeros(10000, dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for i in range(384):
            acc = acc + emb[i] * matrix[i]
    return np.packbits(acc >= 0).tobytes()


def bsc_majority(vectors, d):
    if not vectors:
        return bytes(d // 8)
    bits = np.unpackbits(np.frombuffer(b"".join(vectors), dtype=np.uint8).reshape(len(vectors), d // 8), axis=1)
    counts = bits.sum(axis=0, dtype=np.int64)
    return np.packbits(2 * counts >= len(vectors)).tobytes()


def bsc_rotate(hv, shift):
    bits = np.unpackbits(np.frombuffer(hv, dtype=np.uint8))
    return np.packbits(np.roll(bits, shift)).tobytes()


def hamming_bits(a, b):
    return int(np.unpackbits(np.bitwise_xor(np.frombuffer(a, np.uint8), np.frombuffer(b, np.uint8))).sum())


def fhrr_bundle(items):
    out = bytearray()
    for i in range(len(items[0])):
        x = y = 0.0
        for item in items:
            theta = (item[i] * 2.0 ** -8) * TWO_PI
            x += math.cos(theta)
            y += math.sin(theta)
        c = math.fmod(math.atan2(y, x), TWO_PI)
        if c < 0:
            c += TWO_PI
        out.append(int(c / TWO_PI * 256) & 0xFF)
    return bytes(out)


def seed_from_str(domain, key):
    return int.from_bytes(hashlib.sha256(f"{domain}:{key}".encode()).digest()[:8], "big")


def pad_seed(a, b):
    def fmt(v):
        return "[" + ", ".join(str(x) for x in sorted(v)) + "]"
    return seed_from_str("sparse-pad", fmt(a) + "|" + fmt(b))


def splitmix64(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        yield z ^ (z >> 31)


def cut_or_pad(values, a, b):
    s = sorted(values)
    if len(s) >= 20:
        return s[:20]
    have = set(s)
    for z in splitmix64(pad_seed(a, b)):
        if len(have) == 20:
            break
        have.add(z & 0x7FF)
    return sorted(have)
