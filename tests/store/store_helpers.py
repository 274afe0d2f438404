"""Page-level helpers for tests that damage store files by hand."""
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
