#!/usr/bin/env python3
"""Generates the 384 x 10000 float32 projection matrix that `hd.project` embeds.

The matrix is a one-off artefact: it is generated once, committed as
src/hd/data/projection.f32 and locked by its SHA-256 in src/hd/projection.cpp. Hypervectors
stored by a deployment depend on every byte of it, so never regenerate it with another
seed, generator or numpy version in mind; this script exists so the file and its digest
can be reproduced and audited.

Values: independent standard-normal draws from numpy's default generator (PCG64, via
numpy.random.default_rng) with SEED, drawn directly as float32 (Ziggurat), row-major by
input dimension (row i = input dimension i, column j = output bit j), little-endian.

    python scripts/gen_projection.py            # writes src/hd/data/projection.f32
    python scripts/gen_projection.py --check    # regenerates in memory, compares digests
"""
import argparse
import hashlib
import pathlib
import sys

import numpy as np

SEED = 0x4844_0384_2710  # "HD", 384 inputs, 0x2710 = 10000 outputs
ROWS, COLS = 384, 10000
OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "hd" / "data" / "projection.f32"


def generate() -> bytes:
    rng = np.random.default_rng(SEED)
    m = rng.standard_normal((ROWS, COLS), dtype=np.float32)
    return m.astype("<f4", copy=False).tobytes(order="C")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="compare with the committed file instead of writing")
    args = ap.parse_args()
    data = generate()
    assert len(data) == ROWS * COLS * 4
    digest = hashlib.sha256(data).hexdigest()
    if args.check:
        on_disk = hashlib.sha256(OUT.read_bytes()).hexdigest()
        print(f"generated {digest}\ncommitted {on_disk}")
        return 0 if on_disk == digest else 1
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_bytes(data)
    print(f"wrote {OUT} ({len(data)} bytes), sha256 {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
