"""Hand-damaged files and the integrity lines they must produce."""
import os
import re
import struct
import subprocess
import sys

import pytest

import dud_udi.errors as host_errors

from store_helpers import PAGE, interior_children, leaf_sibling, read_page, write_page
from vuv_evu_dirozu.store import Store

CRC = r"checksum mismatch on page {p} \(expected 0x[0-9a-f]{{8}}, got 0x[0-9a-f]{{8}}\)"


def set_child(page, i, child):
    n = struct.unpack(">H", page[3:5])[0]
    if i == n:
        page[8:12] = struct.pack(">I", child)
    else:
        ptr = struct.unpack(">H", page[12 + 2 * i:14 + 2 * i])[0]
        page[ptr:ptr + 4] = struct.pack(">I", child)


@pytest.fixture
def three_leaves(db_path):
    """A committed tree whose root has exactly three leaf children; returns (path, root, leaves)."""
    s = Store.open(db_path)
    root = s.create_tree()
    s.begin_write()
    for k in range(20):
        s.insert(root, k * 10, bytes([k]) * 1000)
    s.commit()
    assert s.check_integrity(root) == []
    del s
    leaves = interior_children(read_page(db_path, root))
    assert len(leaves) == 3
    return db_path, root, leaves


def check(path, root):
    s = Store.open(path)
    return s.check_integrity(root), s.db_size()


def test_flipped_byte_in_a_leaf(three_leaves):
    path, root, (a, b, c) = three_leaves
    page = read_page(path, b)
    page[200] ^= 0x01
    write_page(path, b, page, fix_checksum=False)
    lines, _ = check(path, root)
    assert len(lines) == 2
    assert re.fullmatch(f"page {b}: read error: " + CRC.format(p=b), lines[0])
    assert re.fullmatch(f"leaf {b}: sibling read error: " + CRC.format(p=b), lines[1])


def test_child_pointer_beyond_db_size(three_leaves):
    path, root, (a, b, c) = three_leaves
    page = read_page(path, root)
    set_child(page, 0, 999)
    write_page(path, root, page)
    lines, db = check(path, root)
    assert lines == [
        f"page {root}: child page 999 out of allocated range (db_size={db})",
        f"page 999: page number out of allocated range (db_size={db})",
        f"page {a}: allocated but not reachable from the tree and not on the freelist (orphaned page)",
    ]


def test_sibling_cycle(three_leaves):
    path, root, (a, b, c) = three_leaves
    page = read_page(path, c)
    assert leaf_sibling(page) == 0
    page[8:12] = struct.pack(">I", a)
    write_page(path, c, page)
    lines, _ = check(path, root)
    assert lines == [f"leaf sibling chain cycle: page {a} visited twice"]


def test_page_referenced_twice(three_leaves):
    path, root, (a, b, c) = three_leaves
    page = read_page(path, root)
    set_child(page, 1, a)
    write_page(path, root, page)
    lines, _ = check(path, root)
    assert lines == [
        f"page {a}: referenced more than once (cycle or double-reference)",
        f"page {b}: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        f"leaf sibling chain order does not match tree-walk order: sibling=[{a}, {b}, {c}], tree-walk=[{a}, {c}]",
    ]


def test_overlapping_leaves_report_bound_and_first_cross_page_violation(three_leaves):
    path, root, (a, b, c) = three_leaves
    page = read_page(path, root)
    n = struct.unpack(">H", page[3:5])[0]
    ptr = struct.unpack(">H", page[12:14])[0]
    old_key = page[ptr + 4]  # small keys take one varint byte
    page[ptr + 4] = 5  # separator 5: every key of leaf a from 10 on is misrouted
    write_page(path, root, page)
    lines, _ = check(path, root)
    misrouted = [l for l in lines if "misrouting separator" in l]
    assert misrouted and all(l.startswith(f"page {a}: leaf key ") for l in misrouted)
    assert misrouted[0] == f"page {a}: leaf key 10 at/above subtree upper bound 5 (misrouting separator)"
    assert not any("cross-page" in l for l in lines)  # the keys themselves are still in order
    assert n == 2 and old_key > 5


# Overflow chains: key 1 holds a value of `declared` bytes on pages 5 and 6, key 2 a
# one-page value on page 7; the damage links page 6 onward.
@pytest.mark.parametrize("declared, next_of_6, expected", [
    (16368, 7, ["overflow chain starting at page 5: 24552 bytes exceeds declared 16368 "
                "by a full page (leaked overflow pages)"]),
    (16000, 7, ["overflow chain starting at page 5: 24552 bytes exceeds declared 16000 "
                "by a full page (leaked overflow pages)",
                "overflow chain starting at page 5: reassembly error: integrity violation: "
                "overflow chain from page 5: exceeds declared 16000 bytes"]),
    (16000, 5, ["overflow chain cycle at page 5"]),
    (16000, 99, ["overflow chain page 99 out of range (db_size=7)"]),
])
def test_overflow_chain_damage(db_path, declared, next_of_6, expected):
    s = Store.open(db_path)
    root = s.create_tree()
    s.insert(root, 1, b"a" * declared)
    s.insert(root, 2, b"b" * 8180)
    assert s.db_size() == 7
    del s
    page = read_page(db_path, 6)
    assert struct.unpack(">I", page[:4])[0] == 0
    page[:4] = struct.pack(">I", next_of_6)
    write_page(db_path, 6, page)
    lines, _ = check(db_path, root)
    assert lines == expected


def test_short_chain_reports_collected_bytes(db_path):
    s = Store.open(db_path)
    root = s.create_tree()
    s.insert(root, 1, b"a" * 16000)
    del s
    page = read_page(db_path, 5)
    page[:4] = b"\0\0\0\0"  # cut the chain after its first page
    write_page(db_path, 5, page)
    lines, _ = check(db_path, root)
    assert lines == [
        "overflow chain starting at page 5: collected 8184 bytes < declared 16000",
        "page 6: allocated but not reachable from the tree and not on the freelist (orphaned page)",
    ]


def test_clean_and_edge_roots(db_path):
    s = Store.open(db_path)
    root = s.create_tree()
    assert s.check_integrity(root) == []
    assert s.check_integrity(0) == ["page 0: root page number out of allocated range (db_size=4)"]
    assert s.check_integrity(2) == [
        "page 2: integrity violation: unknown page-type byte 0x00",
        "page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)",
    ]
    # Pages appended behind the open store's back are reported; the next open trims them.
    with open(db_path, "ab") as f:
        f.write(b"\0" * 8192)
    assert s.check_integrity(9) == [
        "file has 5 pages but header db_size=4: 1 trailing pages past the recorded extent",
        "page 9: root page number out of allocated range (db_size=4)",
    ]
    del s
    s = Store.open(db_path)
    assert os.path.getsize(db_path) == 4 * PAGE
    assert s.check_integrity(root) == []


def test_other_trees_pages_are_orphans(db_path):
    s = Store.open(db_path)
    first, second = s.create_tree(), s.create_tree()
    s.insert(second, 1, b"x" * 8180)  # one overflow page
    s.insert(first, 1, b"y")
    assert s.check_integrity(first) == [
        f"page {p}: allocated but not reachable from the tree and not on the freelist (orphaned page)"
        for p in (second, second + 1)
    ]
    assert s.check_integrity(second) == [
        f"page {first}: allocated but not reachable from the tree and not on the freelist (orphaned page)"
    ]



def test_whole_file_check_owns_every_tree(db_path):
    s = Store.open(db_path)
    first, second = s.create_tree(), s.create_tree()
    s.insert(second, 1, b"x" * 8180)  # one overflow page
    s.insert(first, 1, b"y")
    s.insert(first, 2, b"z" * 9000)
    s.delete(first, 2)  # its two overflow pages are free now
    assert s.free_page_count() == 2
    assert s.check_file_integrity([first, second]) == []
    assert s.check_file_integrity(iter([second, first, second])) == []
    # A tree left out is a set of orphans again, worded for the whole file.
    assert s.check_file_integrity([first]) == [
        f"page {p}: allocated but not reachable from any tree and not on the freelist (orphaned page)"
        for p in (second, second + 1)
    ]
    # A root outside the file is one line; the other trees are still audited.
    assert s.check_file_integrity([first, 99]) == [
        "page 99: root page number out of allocated range (db_size=8)",
        f"page {second}: allocated but not reachable from any tree and not on the freelist (orphaned page)",
        f"page {second + 1}: allocated but not reachable from any tree and not on the freelist (orphaned page)",
    ]
    # The single-tree call is unchanged.
    assert len(s.check_integrity(first)) == 2


def test_whole_file_check_finds_a_page_shared_by_two_trees(three_leaves):
    path, root, (a, b, c) = three_leaves
    s = Store.open(path)
    other = s.create_tree()
    del s
    # The second tree's root becomes an interior page whose only child is the first tree's leaf b.
    page = read_page(path, root)
    page[3:5] = struct.pack(">H", 0)
    page[8:12] = struct.pack(">I", b)
    write_page(path, other, page)
    s = Store.open(path)
    lines = s.check_file_integrity([root, other])
    assert f"page {b}: referenced more than once (cycle or double-reference)" in lines
    assert not any("orphaned" in l for l in lines)


@pytest.mark.parametrize("roots, message", [
    ([-1], "Store.check_file_integrity"),
    (["4"], "Store.check_file_integrity"),
    (5, None),
])
def test_whole_file_check_argument_errors(store, roots, message):
    with pytest.raises((TypeError, OverflowError)) as e:
        store.check_file_integrity(roots)
    if message:
        assert message in str(e.value)


def test_freelist_count_mismatch_and_overlap(db_path):
    s = Store.open(db_path)
    root = s.create_tree()
    s.insert(root, 1, b"x" * 8180)
    s.delete(root, 1)  # page 5 goes to the freelist as its only trunk
    assert s.free_page_count() == 1
    del s
    header = read_page(db_path, 1)
    header[36:40] = struct.pack(">I", 4)
    header[32:36] = struct.pack(">I", 4)  # the root itself as the head trunk
    write_page(db_path, 1, header)
    root_page = read_page(db_path, 4)
    lines, _ = check(db_path, root)
    # Page 4 is read as a trunk: its leaf count field (bytes 4..7) holds 0x001ffc00 (content start 8188).
    assert lines[0].startswith("freelist corruption: freelist corruption: trunk leaf_count")
    assert "freelist count mismatch: header says 4, actual freelist has 0 pages" in lines
    assert root_page[0] == 0x0D


HOSTILE = '''
import os, resource, sys
from vuv_evu_dirozu.store import Store
import dud_udi.errors as host_errors
if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves terabytes of address space
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
s = Store.open(sys.argv[1])
print(repr(s.check_integrity(4)))
try:
    s.full_scan(4)
    print("scan returned")
except host_errors.DatabaseError as e:
    print(e)
'''


def test_hostile_db_size_gives_lines_not_allocations(db_path):
    """A header claiming 4e8 pages (checksum fixed), on a file of four whose only leaf links
    to itself: the check and the scan stay within what the file holds."""
    s = Store.open(db_path)
    root = s.create_tree()
    for k in range(3):
        s.insert(root, k, b"v" * 100)
    del s
    leaf = read_page(db_path, root)
    leaf[8:12] = struct.pack(">I", root)
    write_page(db_path, root, leaf)
    header = read_page(db_path, 1)
    header[28:32] = struct.pack(">I", 400_000_000)
    write_page(db_path, 1, header)
    out = subprocess.run([sys.executable, "-c", HOSTILE, db_path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines, scan = out.stdout.splitlines()
    assert eval(lines) == [
        "header db_size=400000000 but the file holds only 4 pages: 399999996 pages missing past its end",
        "leaf sibling chain cycle: page 4 visited twice",
    ]
    assert scan == "integrity violation: leaf chain longer than db_size=400000000 (sibling cycle)"


def damage_db_size(path, pages):
    header = read_page(path, 1)
    header[28:32] = struct.pack(">I", pages)
    write_page(path, 1, header)


@pytest.mark.parametrize("op", [
    pytest.param(lambda s, root: s.create_tree(), id="create_tree"),
    pytest.param(lambda s, root: s.insert(root, 10, b"x" * 30_000), id="overflow chain"),
    pytest.param(lambda s, root: [s.insert(root, k, b"y" * 900) for k in range(100, 200)], id="leaf split"),
])
def test_writes_never_reach_past_a_damaged_db_size(db_path, op):
    """A header claiming 4e8 pages must not make the store append page 400000001: the file
    would grow to 3 TB (sparse), and every later walk and check would run to its end."""
    s = Store.open(db_path)
    root = s.create_tree()
    for k in range(3):
        s.insert(root, k, b"v" * 100)
    del s
    damage_db_size(db_path, 400_000_000)
    size = os.path.getsize(db_path)
    s = Store.open(db_path)
    with pytest.raises(host_errors.DatabaseError, match="lies past the last page the database holds"):
        op(s, root)
    assert os.path.getsize(db_path) == size
    # The refusal rolled the operation back; what was there is still readable.
    assert s.get(root, 1) == b"v" * 100


def test_sparse_hostile_file_gives_a_bounded_report(db_path):
    """A header and a sparse file that agree on 3e6 pages, all but the first few orphaned: the
    report lists the first orphans one line each and counts the rest in one line."""
    s = Store.open(db_path)
    root = s.create_tree()
    for k in range(3):
        s.insert(root, k, b"v" * 100)
    del s
    assert root == 4
    damage_db_size(db_path, 3_000_000)
    os.truncate(db_path, 3_000_000 * PAGE)
    out = subprocess.run([sys.executable, "-c", HOSTILE, db_path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines, scan = out.stdout.splitlines()
    lines = eval(lines)
    orphan = "page {}: allocated but not reachable from the tree and not on the freelist (orphaned page)"
    assert lines[0] == orphan.format(5)
    assert lines[-2] == orphan.format(100_004)
    assert lines[-1] == f"{3_000_000 - 100_004} more orphaned pages up to page 3000000 not listed"
    assert len(lines) == 100_001
    assert scan == "scan returned"
