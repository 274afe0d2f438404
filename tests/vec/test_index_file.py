"""The TVECIDX1 file: round trip, atomic replacement and the five load refusals."""

import errno
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from vuv_evu_dirozu import vec

F32 = np.float32


def index_file(dim, labels, flags, rows, crc=None, magic=b"TVECIDX1", count=None):
    payload = struct.pack("<QQ", dim, len(labels) if count is None else count)
    payload += struct.pack(f"<{len(labels)}q", *labels) + bytes(flags)
    payload += np.asarray(rows, dtype="<f4").tobytes()
    crc = zlib.crc32(payload) if crc is None else crc
    return magic + struct.pack("<I", crc) + payload


@pytest.fixture
def saved(tmp_path, rng):
    X = rng.standard_normal((50, 5)).astype(F32)
    ix = vec.ExactIndex(5, 10)
    ix.add_items(X, list(range(100, 150)))
    ix.add_items(np.array([0, 0, 0, 0, 0], F32), [-7])
    ix.mark_deleted(103)
    path = tmp_path / "index.bin"
    ix.save_index(str(path))
    return ix, path


def test_round_trip_restores_labels_flags_and_bits(saved, rng):
    ix, path = saved
    raw = path.read_bytes()
    assert raw[:8] == b"TVECIDX1"
    assert struct.unpack("<I", raw[8:12])[0] == zlib.crc32(raw[12:])
    assert len(raw) == 12 + 16 + 9 * 51 + 4 * 51 * 5
    assert not (path.parent / "index.tmp-vecidx").exists()
    for max_elements, expected in ((3, 51), (1000, 1000)):
        back = vec.ExactIndex.load(str(path), max_elements)
        assert back.get_max_elements() == expected
        assert back.get_ids_list() == ix.get_ids_list()
        ids = ix.get_ids_list()
        assert np.array_equal(np.array(back.get_items(ids), F32).view(np.uint32),
                              np.array(ix.get_items(ids), F32).view(np.uint32))
        with pytest.raises(RuntimeError, match="already deleted"):
            back.mark_deleted(103)
        q = rng.standard_normal(5).astype(F32)
        a, b = ix.knn_query(q, 60), back.knn_query(q, 60)
        assert a[0].tolist() == b[0].tolist() and a[1].tobytes() == b[1].tobytes()


def test_large_index_round_trip_checksums_the_whole_file(tmp_path, rng):
    # Big enough for the vectors to be saved and loaded in several pieces on the pool.
    n, dim = 7001, 384
    X = rng.standard_normal((n, dim)).astype(F32)
    ix = vec.ExactIndex(dim, 0)
    ix.add_items(X, list(range(n)))
    path = tmp_path / "big.bin"
    ix.save_index(str(path))
    raw = path.read_bytes()
    assert struct.unpack("<I", raw[8:12])[0] == zlib.crc32(raw[12:])
    rows = np.frombuffer(raw, dtype="<f4", offset=28 + 9 * n).reshape(n, dim)
    assert np.array_equal(rows.view(np.uint32), np.array(ix.get_items(list(range(n))), F32).view(np.uint32))
    back = vec.ExactIndex.load(str(path), 0)
    q = X[4321]
    assert back.knn_query(q, 5)[0].tolist() == ix.knn_query(q, 5)[0].tolist()
    assert back.get_items([0, n - 1]) == ix.get_items([0, n - 1])
    damaged = bytearray(raw)
    damaged[len(raw) // 2] ^= 1
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError, match="^exact-vec index CRC mismatch$"):
        vec.ExactIndex.load(str(path), 0)


def test_save_accepts_pathlike_and_replaces_the_target(saved, tmp_path):
    ix, path = saved
    target = tmp_path / "noext"
    target.write_bytes(b"old contents")
    ix.save_index(target)
    assert vec.ExactIndex.load(target, 0).get_current_count() == 51
    assert sorted(os.listdir(tmp_path)) == ["index.bin", "noext"]


def test_save_failure_raises_os_text_and_leaves_target(saved, tmp_path):
    ix, path = saved
    with pytest.raises(RuntimeError, match="No such file or directory"):
        ix.save_index(str(tmp_path / "missing" / "index.bin"))
    with pytest.raises(ValueError):
        ix.save_index(str(tmp_path / "a\0b"))


# Saves that fail after the temporary file was created: a rename over a directory (the
# whole copy was written), and a write past the process's file-size limit (as on a full
# disk, half a copy was written). Each runs in a child, which may lower its own limit.
FAILING_SAVE = """
import os, resource, signal, sys
import numpy as np
from vuv_evu_dirozu import vec
folder, case = sys.argv[1], sys.argv[2]
ix = vec.ExactIndex(64, 0)
ix.add_items(np.ones((4000, 64), np.float32), np.arange(4000))
target = os.path.join(folder, "index.bin")
if case == "target is a folder":
    target = os.path.join(folder, "sub")
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
try:
    ix.save_index(target)
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("case, message", [
    ("target is a folder", "Is a directory"),
    ("file-size limit", "File too large"),
])
def test_a_failed_save_leaves_no_partial_copy(tmp_path, case, message):
    (tmp_path / "index.bin").write_bytes(b"previous")
    (tmp_path / "sub").mkdir()
    out = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(tmp_path), case],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert message in out.stdout
    assert sorted(os.listdir(tmp_path)) == ["index.bin", "sub"]
    assert (tmp_path / "index.bin").read_bytes() == b"previous"


def test_a_label_twice_in_a_file_maps_to_the_later_slot(tmp_path):
    path = tmp_path / "dup.bin"
    path.write_bytes(index_file(2, [4, 4], [0, 1], [[1, 0], [0, 1]]))
    ix = vec.ExactIndex.load(str(path), 0)
    assert ix.get_items([4]) == [[0.0, 1.0]]
    assert ix.get_ids_list() == [4, 4]
    ix.unmark_deleted(4)  # the later slot, flagged deleted in the file


def test_a_big_file_maps_labels_and_flags_as_a_small_one_does(tmp_path, rng):
    # Several megabytes of vectors load in parallel pieces while the labels are indexed
    # alongside: a repeated label still maps to its later slot, a flag byte of 7 still
    # reads as deleted, and a damaged vector is still refused.
    n, dim = 6000, 384
    rows = rng.standard_normal((n, dim)).astype(F32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    labels = list(range(n - 1)) + [5]
    flags = [0] * n
    flags[3] = 7
    path = tmp_path / "big.bin"
    raw = index_file(dim, labels, flags, rows)
    path.write_bytes(raw)
    ix = vec.ExactIndex.load(str(path), 2 * n)
    assert ix.get_ids_list() == labels
    assert np.array_equal(np.array(ix.get_items([5, n - 2]), F32).view(np.uint32),
                          rows[[n - 1, n - 2]].view(np.uint32))
    assert ix.knn_query(rows[3], 1)[0].tolist() != [[3]]
    ix.save_index(str(tmp_path / "again.bin"))  # the flag is kept as 1
    assert (tmp_path / "again.bin").read_bytes()[28 + 8 * n:28 + 9 * n] == bytes(flags[:3] + [1] + flags[4:])
    ix.unmark_deleted(3)
    assert ix.knn_query(rows[3], 1)[0].tolist() == [[3]]
    ix.add_items(rows[:2], [n, n + 1])  # the room reserved past the loaded slots
    assert ix.knn_query(rows[1], 1)[0].tolist() in ([[1]], [[n + 1]])
    damaged = bytearray(raw)
    damaged[-5] ^= 0x10
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError, match="^exact-vec index CRC mismatch$"):
        vec.ExactIndex.load(str(path), 0)


def good():
    return index_file(2, [1, 2], [0, 7], [[0.6, 0.8], [1, 0]])


def flipped(at):
    raw = bytearray(good())
    raw[at] ^= 0x01
    return bytes(raw)


LOAD_REFUSALS = [
    ("empty", b"", "not an exact-vec index file"),
    ("11 bytes", good()[:11], "not an exact-vec index file"),
    ("bad magic", b"TVECIDX2" + good()[8:], "not an exact-vec index file"),
    ("flip dim", flipped(12), "exact-vec index CRC mismatch"),
    ("flip label", flipped(28), "exact-vec index CRC mismatch"),
    ("flip flag", flipped(44), "exact-vec index CRC mismatch"),
    ("flip vector", flipped(len(good()) - 1), "exact-vec index CRC mismatch"),
    ("truncated with old crc", good()[:-4], "exact-vec index CRC mismatch"),
    ("empty payload", b"TVECIDX1" + struct.pack("<I", 0), "exact-vec index truncated header"),
    ("short payload", b"TVECIDX1" + struct.pack("<I", zlib.crc32(b"\0" * 15)) + b"\0" * 15,
     "exact-vec index truncated header"),
    ("count too big", index_file(2, [1, 2], [0, 0], [[1, 0], [0, 1]], count=3),
     "exact-vec index length 50 != expected 67"),
    ("huge count", index_file(384, [1], [0], [[0] * 384], count=2**62),
     f"exact-vec index length {16 + 9 + 4 * 384} != expected {16 + 9 * 2**62 + 4 * 384 * 2**62}"),
]


@pytest.mark.parametrize("name,raw,message", LOAD_REFUSALS, ids=[c[0] for c in LOAD_REFUSALS])
def test_load_refusals(tmp_path, name, raw, message):
    path = tmp_path / "x.bin"
    path.write_bytes(raw)
    with pytest.raises(RuntimeError) as info:
        vec.ExactIndex.load(str(path), 0)
    assert str(info.value) == message


def test_every_flipped_payload_byte_is_caught(tmp_path):
    raw = good()
    for at in range(12, len(raw)):
        path = tmp_path / f"f{at}.bin"
        path.write_bytes(flipped(at))
        with pytest.raises(RuntimeError, match="^exact-vec index CRC mismatch$"):
            vec.ExactIndex.load(str(path), 0)


def test_unreadable_path_reports_quoted_path(tmp_path):
    missing = tmp_path / 'no "such"\n.bin'
    with pytest.raises(RuntimeError) as info:
        vec.ExactIndex.load(str(missing), 0)
    quoted = str(missing).replace('"', '\\"').replace("\n", "\\n")
    assert str(info.value) == f'read "{quoted}": No such file or directory'
    # A missing file is also a FileNotFoundError, as open() raises, whatever the path type.
    with pytest.raises(FileNotFoundError) as info:
        vec.ExactIndex.load(missing, 0)
    assert info.value.errno == errno.ENOENT and str(info.value) == f'read "{quoted}": No such file or directory'
    with pytest.raises(RuntimeError, match="^read .*: Is a directory$"):
        vec.ExactIndex.load(str(tmp_path), 0)


def test_flags_read_as_booleans(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(good())
    ix = vec.ExactIndex.load(str(path), 0)
    assert ix.knn_query(np.array([1, 0], F32), 5)[0].tolist() == [[1]]
    ix.unmark_deleted(2)  # flag byte 7 means deleted


@pytest.mark.parametrize("target,temp", [
    ("index.bin", "index.tmp-vecidx"),
    ("a.b.c", "a.b.tmp-vecidx"),
    ("noext", "noext.tmp-vecidx"),
    (".hidden", ".hidden.tmp-vecidx"),
])
def test_save_writes_through_the_temporary_sibling(saved, tmp_path, target, temp):
    ix, _ = saved
    d = tmp_path / "t"
    d.mkdir()
    (d / target).write_bytes(b"previous")
    (d / temp).mkdir()  # occupy the temporary name: the save must fail before the rename
    with pytest.raises(RuntimeError, match="Is a directory"):
        ix.save_index(str(d / target))
    assert (d / target).read_bytes() == b"previous"
    (d / temp).rmdir()
    ix.save_index(str(d / target))
    assert vec.ExactIndex.load(str(d / target), 0).get_current_count() == 51
    assert not (d / temp).exists()


@pytest.mark.parametrize("dim,reserved,count", [
    (384, 1000, 0),  # an empty index that reserved room
    (384, 0, 0),  # an empty index that reserved nothing
    (0, 5, 3),  # dimension 0: labels and flags but no vector data
    (0, 0, 0),
])
def test_empty_payload_parts_are_checksummed(tmp_path, dim, reserved, count):
    # Every piece of the payload counts in the CRC-32, even an empty one, so the file is
    # checksummed the same whatever the index had reserved, and any reserve loads it.
    ix = vec.ExactIndex(dim, reserved)
    for label in range(count):
        ix.add_items(np.zeros(dim, F32), [label])
    path = tmp_path / "e.bin"
    ix.save_index(str(path))
    raw = path.read_bytes()
    assert struct.unpack("<I", raw[8:12])[0] == zlib.crc32(raw[12:])
    for max_elements in (0, 1, 4096):
        back = vec.ExactIndex.load(str(path), max_elements)
        assert back.get_ids_list() == ix.get_ids_list()
    if len(raw) > 12:
        damaged = bytearray(raw)
        damaged[-1] ^= 0x40
        path.write_bytes(bytes(damaged))
        with pytest.raises(RuntimeError, match="^exact-vec index CRC mismatch$"):
            vec.ExactIndex.load(str(path), 0)
