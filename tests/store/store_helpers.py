"""Page-level helpers for tests that damage store files by hand."""
import random
import struct
import zlib

PAGE = 8192


def read_page(path, n):
    with open(path, "rb") as f:
        f.seek((n - 1) * PAGE)
        return bytearray(f.read(PAGE))


def write_page(path, n, page, fix_checksum=True):
    """Writes a page image, by default with a valid trailer so that only the content is damaged."""
    page = bytearray(page)
    if fix_checksum:
        page[8188:] = struct.pack(">I", zlib.crc32(bytes(page[:8188])))
    with open(path, "r+b") as f:
        f.seek((n - 1) * PAGE)
        f.write(page)


def fill_mixed(store, root):
    """400 keys with values from empty to overflow chains of 20 KB, in one transaction."""
    rng = random.Random(3)
    store.begin_write()
    for k in range(400):
        store.insert(root, k * 3 - 200, bytes([k % 256]) * rng.choice([0, 20, 700, 9000, 20000]))
    store.commit()


def damage_pages(path, rng, first, last, page_counts, byte_counts):
    """Changes random bytes (often in the page header) in a few pages of first..last and
    re-stamps their checksums, so that only the content is wrong."""
    for _ in range(rng.choice(page_counts)):
        n = rng.randrange(first, last + 1)
        page = read_page(path, n)
        for _ in range(rng.choice(byte_counts)):
            at = rng.randrange(0, 8188) if rng.random() < 0.5 else rng.randrange(0, 40)
            page[at] = rng.randrange(256)
        write_page(path, n, page)


def leaf_sibling(page):
    return struct.unpack(">I", page[8:12])[0]


def interior_children(page):
    """Child page numbers of an interior page (cell children, then the right-most)."""
    n = struct.unpack(">H", page[3:5])[0]
    out = []
    for i in range(n):
        ptr = struct.unpack(">H", page[12 + 2 * i:14 + 2 * i])[0]
        out.append(struct.unpack(">I", page[ptr:ptr + 4])[0])
    return out + [struct.unpack(">I", page[8:12])[0]]
