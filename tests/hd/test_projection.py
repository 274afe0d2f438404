import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

from vuv_evu_dirozu import hd

import hd_reference as ref


@pytest.fixture(scope="module")
def matrix():
    return ref.load_matrix()


def test_matrix_file_is_the_generator_output():
    # The committed data file holds standard-normal float32 draws, row 0 first.
    m = ref.load_matrix()
    assert m.shape == (384, 10000)
    assert abs(float(m.mean())) < 0.01 and abs(float(m.std()) - 1.0) < 0.01


@pytest.mark.parametrize("kind", ["random", "near_ties", "special"])
def test_project_matches_float32_row_order_reference(matrix, kind):
    # Near ties are the sums an estimate cannot settle; special rows are the ones it
    # cannot scale.
    rng = np.random.default_rng(3)
    if kind == "random":
        embs = rng.standard_normal((3, 384)).astype(np.float32)
        embs /= np.linalg.norm(embs, axis=1, keepdims=True)
    elif kind == "near_ties":
        embs = near_ties(matrix, rng, 3)
    else:
        embs = special_rows(rng)
    for emb in embs:
        assert hd.project(emb) == ref.project(emb, matrix)


def test_project_ties_and_signs(matrix):
    assert hd.project(np.zeros(384, np.float32)) == b"\xff" * 1250
    # -0.0 accumulators count as non-negative too.
    assert hd.project(np.full(384, -0.0, np.float32)) == b"\xff" * 1250
    emb = np.random.default_rng(9).standard_normal(384).astype(np.float32)
    pos, neg = hd.project(emb), hd.project(-emb)
    assert pos == ref.project(emb, matrix) and neg == ref.project(-emb, matrix)
    flipped = np.unpackbits(np.frombuffer(pos, np.uint8)) ^ np.unpackbits(np.frombuffer(neg, np.uint8))
    assert flipped.mean() > 0.999
    # Extreme finite values may overflow the accumulator to inf; that is still a sign.
    big = np.full(384, np.finfo(np.float32).max, np.float32)
    assert hd.project(big) == ref.project(big, matrix)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_project_refuses_non_finite_values(bad):
    emb = np.zeros(384, np.float32)
    emb[200] = bad
    with pytest.raises(ValueError, match="^input contains a non-finite value$"):
        hd.project(emb)


def test_project_takes_read_only_and_offset_views():
    base = np.random.default_rng(4).standard_normal(400).astype(np.float32)
    view = base[16:400]
    view.flags.writeable = False
    assert hd.project(view) == hd.project(view.copy())
    misaligned = np.frombuffer(b"\x00" + view.tobytes(), dtype=np.float32, offset=1)
    assert not misaligned.flags.aligned
    assert hd.project(misaligned) == hd.project(view.copy())


def run_fresh(code, fixtures_dir=None):
    env = dict(os.environ)
    env.pop("DUD_UDI_HDC_FIXTURES", None)
    if fixtures_dir is not None:
        env["DUD_UDI_HDC_FIXTURES"] = str(fixtures_dir)
    return subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=120)


SETUP = """
import os
import numpy as np
from vuv_evu_dirozu import hd
emb = np.random.default_rng(1).standard_normal(384).astype(np.float32)
"""

CALL = """
try:
    print(hd.project(emb).hex())
except Exception as e:
    print(type(e).__name__, e)
"""

PROBE = SETUP + CALL


@pytest.fixture(scope="module")
def expected_hex(matrix):
    emb = np.random.default_rng(1).standard_normal(384).astype(np.float32)
    return ref.project(emb, matrix).hex()


def test_fixture_override_byte_identical_is_accepted(tmp_path, expected_hex):
    (tmp_path / "projection.bin").write_bytes(ref.MATRIX_PATH.read_bytes())
    r = run_fresh(PROBE, tmp_path)
    assert r.stdout.strip() == expected_hex, r.stderr


@pytest.mark.parametrize("make", [
    None,  # no projection.bin at all
    lambda p: p.mkdir(),
    lambda p: os.mkfifo(p),  # opening it for reading must not wait for a writer
    lambda p: os.symlink("/dev/zero", p),  # endless: only a regular file is read
], ids=["missing", "directory", "fifo", "device"])
def test_fixture_that_is_not_a_regular_file_is_like_unset(tmp_path, expected_hex, make):
    if make is not None:
        make(tmp_path / "projection.bin")
    assert run_fresh(PROBE, tmp_path).stdout.strip() == expected_hex


def test_fixture_of_wrong_size_or_content_is_refused(tmp_path):
    (tmp_path / "projection.bin").write_bytes(b"\x00" * 1000)
    r = run_fresh(PROBE, tmp_path)
    assert r.stdout.strip() == "RuntimeError projection matrix length is not 15360000 bytes", r.stderr
    data = bytearray(ref.MATRIX_PATH.read_bytes())
    data[12345] ^= 1
    (tmp_path / "projection.bin").write_bytes(bytes(data))
    r = run_fresh(PROBE, tmp_path)
    assert r.stdout.strip() == "RuntimeError projection matrix hash drifted from the locked value", r.stderr


def test_failed_validation_is_not_cached(tmp_path, expected_hex):
    (tmp_path / "projection.bin").write_bytes(b"\x00" * 1000)
    code = PROBE + """
os.remove(os.path.join(os.environ["DUD_UDI_HDC_FIXTURES"], "projection.bin"))
""" + CALL
    lines = run_fresh(code, tmp_path).stdout.split()
    assert lines[0] == "RuntimeError" and lines[-1] == expected_hex


def test_matrix_is_chosen_once_per_process(tmp_path, expected_hex):
    # After the first success the matrix is kept: a later bad override is never read.
    code = PROBE + f"""
os.environ["DUD_UDI_HDC_FIXTURES"] = {str(tmp_path)!r}
open(os.path.join({str(tmp_path)!r}, "projection.bin"), "wb").write(b"x")
""" + CALL
    lines = run_fresh(code).stdout.split()
    assert lines == [expected_hex, expected_hex]


def test_project_from_threads_agrees(matrix):
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(12)
    embs = [rng.standard_normal(384).astype(np.float32) for _ in range(8)]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(hd.project, embs))
    assert got == [hd.project(e) for e in embs]


def near_ties(matrix, rng, rows, columns=300):
    """Unit embeddings orthogonal (in real arithmetic) to `columns` random columns each:
    those columns' float32 sums are rounding noise around zero, so their signs depend on
    every rounding step of the exact row-order sum."""
    out = []
    for _ in range(rows):
        cols = rng.choice(10000, columns, replace=False)
        _, _, vt = np.linalg.svd(matrix[:, cols].T.astype(np.float64))
        e = vt[columns:].T @ rng.standard_normal(384 - columns)
        out.append(e / np.linalg.norm(e))
    return np.array(out, dtype=np.float32)


def special_rows(rng):
    base = rng.standard_normal((8, 384)).astype(np.float32)
    rows = [np.zeros(384, np.float32), np.full(384, -0.0, np.float32)]
    rows += [base[0] * np.float32(s) for s in (1e-20, 1e-25, 1e25, 1e30)]
    tiny = base[1].copy()
    tiny[::7] = np.float32(1e-40)  # subnormal components beside normal ones
    rows.append(tiny)
    mixed = base[2].copy()
    mixed[::3] *= np.float32(1e-30)
    rows.append(mixed)
    rows.append(np.full(384, np.finfo(np.float32).max, np.float32))
    one_hot = np.zeros(384, np.float32)
    one_hot[5] = 1.0
    rows.append(one_hot)
    return np.array(rows, dtype=np.float32)


@pytest.mark.parametrize("kind", ["random", "near_ties", "special", "mixed"])
def test_project_batch_is_identical_to_single_projections(matrix, kind):
    rng = np.random.default_rng(31)
    if kind == "random":
        embs = rng.standard_normal((37, 384)).astype(np.float32)
    elif kind == "near_ties":
        embs = near_ties(matrix, rng, 20)
    elif kind == "special":
        embs = special_rows(rng)
    else:
        embs = np.concatenate([near_ties(matrix, rng, 5), special_rows(rng),
                               rng.standard_normal((20, 384)).astype(np.float32)])
        embs = embs[rng.permutation(len(embs))]
    got = hd.project_batch(np.ascontiguousarray(embs))
    assert len(got) == len(embs)
    assert got == [hd.project(e) for e in embs]


@pytest.mark.parametrize("n", [0, 1, 3, 4, 16, 17])
def test_project_batch_sizes(n):
    embs = np.random.default_rng(n).standard_normal((n, 384)).astype(np.float32)
    assert hd.project_batch(embs) == [hd.project(e) for e in embs]


def test_project_batch_refuses_any_non_finite_row():
    embs = np.zeros((20, 384), np.float32)
    embs[13, 7] = np.nan
    with pytest.raises(ValueError, match="^input contains a non-finite value$"):
        hd.project_batch(embs)


def test_project_batch_large_batch_equals_its_parts():
    # Large batches run in pieces; a piece boundary must not show in the codes.
    embs = np.random.default_rng(44).standard_normal((4100, 384)).astype(np.float32)
    whole = hd.project_batch(embs)
    assert whole == hd.project_batch(embs[:2000]) + hd.project_batch(embs[2000:])
    assert whole[4090:] == [hd.project(e) for e in embs[4090:]]
