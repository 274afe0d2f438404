"""gnm_random_graph against a reference written from the generator's description."""
import pytest

from vuv_evu_dirozu import graph

M32, M64, M128 = 2 ** 32 - 1, 2 ** 64 - 1, 2 ** 128 - 1
MULTIPLIER = 0x2360ED051FC65DA44385DF649FCCF645


def rotr(x, r, bits):
    r %= bits
    return ((x >> r) | (x << (bits - r))) & ((1 << bits) - 1)


class ReferencePcg64:
    def __init__(self, seed):
        state, words = seed, []
        for _ in range(8):
            state = (state * 6364136223846793005 + 11634580027462260723) & M64
            words.append(rotr((((state >> 18) ^ state) >> 27) & M32, state >> 59, 32))
        raw = b"".join(w.to_bytes(4, "little") for w in words)
        self.state = int.from_bytes(raw[:16], "little")
        self.inc = int.from_bytes(raw[16:], "little") | 1
        self.state = (self.state + self.inc) & M128
        self.state = (self.state * MULTIPLIER + self.inc) & M128

    def u64(self):
        self.state = (self.state * MULTIPLIER + self.inc) & M128
        return rotr(((self.state >> 64) ^ self.state) & M64, self.state >> 122, 64)

    def uniform(self, n):
        if n - 1 < 2 ** 32:
            threshold = (2 ** 32 - n) % n
            while True:
                product = (self.u64() & M32) * n
                if product & M32 >= threshold:
                    return product >> 32
        threshold = (2 ** 64 - n) % n
        while True:
            product = self.u64() * n
            if product & M64 >= threshold:
                return product >> 64


def reference_gnm(n, m, seed):
    rng, seen, us, vs = ReferencePcg64(seed), set(), [], []
    while len(us) < m:
        a, b = rng.uniform(n), rng.uniform(n)
        if a == b or frozenset((a, b)) in seen:
            continue
        seen.add(frozenset((a, b)))
        us.append(a)
        vs.append(b)
    return us, vs


@pytest.mark.parametrize("n, m, seed", [
    (2, 0, 1),
    (5, 4, 0),
    (10, 30, 7),
    (100, 300, 2 ** 64 - 1),
    (1000, 2000, 123456789),
    (2 ** 31 + 1, 20, 5),   # rejection threshold near 2^31: half the 32-bit draws rejected
    (2 ** 32, 20, 6),       # n - 1 = 2^32 - 1: the 32-bit branch with the full output
    # n - 1 >= 2^32 (the 64-bit branch) overflows n(n-1) here; the C++ tests cover it.
])
def test_matches_reference(n, m, seed):
    assert graph.gnm_random_graph(n, m, seed) == reference_gnm(n, m, seed)


def test_draw_order_is_kept_and_results_repeat():
    u, v = graph.gnm_random_graph(50, 400, 3)
    assert any(a > b for a, b in zip(u, v))
    assert len({frozenset(e) for e in zip(u, v)}) == 400
    assert graph.gnm_random_graph(50, 400, 3) == (u, v)
    assert graph.gnm_random_graph(50, 400, 4) != (u, v)


@pytest.mark.parametrize("n, m, expected", [
    (3, 3, ([0, 0, 1], [1, 2, 2])),
    (4, 6, ([0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3])),
    (1, 0, ([], [])),
    (7, 0, ([], [])),
])
def test_complete_and_empty_graphs_ignore_the_seed(n, m, expected):
    for seed in (0, 1, 2 ** 64 - 1):
        assert graph.gnm_random_graph(n, m, seed) == expected


@pytest.mark.parametrize("n, m, exc, message", [
    (0, 0, ValueError, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    (4, 7, ValueError, "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"),
    (1, 1, ValueError, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
    (2 ** 32 + 1, 1, ValueError, "n=4294967297 overflows usize arithmetic"),
    (2 ** 64 - 1, 1, ValueError, "n=18446744073709551615 overflows usize arithmetic"),
    (2 ** 32, 2 ** 61, MemoryError, "gnm_random_graph: m=2305843009213693952 edges need more memory than is available"),
])
def test_refusals(n, m, exc, message):
    with pytest.raises(exc) as info:
        graph.gnm_random_graph(n, m, 0)
    assert str(info.value) == message


@pytest.mark.parametrize("args, exc, name", [
    ((-1, 0, 0), OverflowError, "'n'"),
    ((3, -1, 0), OverflowError, "'m'"),
    ((3, 1, -1), OverflowError, "'seed'"),
    ((3, 1, 2 ** 64), OverflowError, "'seed'"),
    ((3.0, 1, 0), TypeError, "'n'"),
    ((3, 1, None), TypeError, "'seed'"),
])
def test_argument_conversion(args, exc, name):
    with pytest.raises(exc, match=name):
        graph.gnm_random_graph(*args)
