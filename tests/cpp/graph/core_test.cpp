// Internals of the graph service that Python cannot reach: the generator's 64-bit bounded
// draw (G(n, m) overflows before n - 1 reaches 2^32), the multi-source distance sums
// against one-source-at-a-time search, the lenient multigraph, the memory guard and the
// wide-slot form of betweenness that only huge graphs take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "graph/centrality.hpp"
#include "graph/csr.hpp"
#include "graph/generators.hpp"
#include "graph/shortest.hpp"

using namespace vuv::graph;

// from_seed must be deterministic, and the first three next_u64 outputs for each seed are pinned.
TEST(GraphPcg64, OutputsMatchReference) {
    // Reference values from a direct transcription of the seeding and output steps.
    struct Case {
        uint64_t seed;
        uint64_t out[3];
    };
    const Case cases[] = {
        {0, {0x20ae25dad4e2bc53ULL, 0x58f938e12bbf69fbULL, 0xb5b235d60cf8e231ULL}},
        {42, {0x39fcb970a3001809ULL, 0x3d3618972c55d911ULL, 0xc2c5fa789a8b6a2dULL}},
        {UINT64_MAX, {0xd78e73f247b68a71ULL, 0xbd948ee639a5d81aULL, 0xf59a0d7da765df21ULL}},
    };
    for (const Case& c : cases) {
        Pcg64 g = Pcg64::from_seed(c.seed);
        for (uint64_t expected : c.out) EXPECT_EQ(g.next_u64(), expected) << c.seed;
    }
}

// The bounds sit on both sides of the 32-bit boundary (2^32 and 2^31 + 1), far above it (2^40 +
// 3), and near the top of the range (2^63 + 1). uniform(1) must always return 0.
TEST(GraphPcg64, BoundedDrawBothBranches) {
    Pcg64 a = Pcg64::from_seed(7);
    for (uint64_t expected : {557409489ULL, 254349636693ULL, 991309790017ULL, 918106692115ULL}) {
        EXPECT_EQ(a.uniform((uint64_t{1} << 40) + 3), expected);
    }
    // n = 2^63 + 1 rejects about half of the 64-bit draws.
    Pcg64 b = Pcg64::from_seed(9);
    for (uint64_t expected : {6098417762639423669ULL, 5760783019751856528ULL, 7866443350639844984ULL,
                              1426548605149112689ULL, 4274095265143022285ULL, 3543449769430227951ULL}) {
        EXPECT_EQ(b.uniform((uint64_t{1} << 63) + 1), expected);
    }
    // Generator c is reused, so the 2^31 + 1 values depend on the state left by the three 2^32
    // draws before them.
    Pcg64 c = Pcg64::from_seed(9);
    for (uint64_t expected : {3786633707ULL, 3827061098ULL, 3771904800ULL})
        EXPECT_EQ(c.uniform(uint64_t{1} << 32), expected);
    for (uint64_t expected : {1986934515ULL, 520577741ULL, 1438905380ULL})
        EXPECT_EQ(c.uniform((uint64_t{1} << 31) + 1), expected);
    Pcg64 d = Pcg64::from_seed(1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(d.uniform(1), 0u);
}

// With n fixed at 100000, 1000 edges exceed the 1000-byte budget but 7 edges fit, so the refusal
// depends on the edge count.
TEST(GraphGnm, RefusesWhatCannotFitInMemory) {
    auto r = gnm_random_graph(100000, 1000, 1, /*ram_budget=*/1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GraphError::Kind::TooLarge);
    EXPECT_TRUE(gnm_random_graph(100000, 7, 1, /*ram_budget=*/1000).has_value());
}

namespace {

// Each of the m random pairs is listed in both endpoints' rows. Pairs can repeat, and a == b puts
// the node in its own row twice, so build_simple can receive both duplicates and loops.
Adjacency random_simple_graph(uint32_t n, uint32_t m, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<int64_t>> rows(n);
    for (uint32_t e = 0; e < m; ++e) {
        const int64_t a = rng() % n, b = rng() % n;
        rows[a].push_back(b);
        rows[b].push_back(a);
    }
    std::vector<int64_t> indptr{0}, indices;
    for (auto& row : rows) {
        std::sort(row.begin(), row.end());
        indices.insert(indices.end(), row.begin(), row.end());
        indptr.push_back(static_cast<int64_t>(indices.size()));
    }
    return build_simple({indptr, indices, n});
}

// This reference counts each (source, reached node) pair once, excluding the source itself, and
// adds its hop distance. For example, on the path 0-1-2 with source 0, sum = 1 + 2 = 3 and count =
// 2.
DistanceTotals one_source_at_a_time(const Adjacency& g, const std::vector<NodeId>& sources) {
    DistanceTotals t;
    for (NodeId s : sources) {
        std::vector<int64_t> dist(g.n, -1);
        std::deque<NodeId> queue{s};
        dist[s] = 0;
        while (!queue.empty()) {
            const NodeId v = queue.front();
            queue.pop_front();
            for (NodeId w : g.neighbours(v)) {
                if (dist[w] < 0) {
                    dist[w] = dist[v] + 1;
                    t.sum += dist[w];
                    ++t.count;
                    queue.push_back(w);
                }
            }
        }
    }
    return t;
}

}  // namespace

// Taking the largest component makes every node reachable from every source. Both the full source
// list and every third node must match the reference exactly, serially and in parallel.
TEST(GraphDistances, MultiSourceSearchMatchesOneSourceAtATime) {
    for (auto [n, m] : {std::pair{30u, 25u}, {200u, 260u}, {300u, 3000u}, {500u, 520u}}) {
        const Adjacency g = largest_component(random_simple_graph(n, m, n + m));
        std::vector<NodeId> all(g.n), strided;
        for (NodeId v = 0; v < g.n; ++v) all[v] = v;
        for (NodeId v = 0; v < g.n; v += 3) strided.push_back(v);
        for (const auto* sources : {&all, &strided}) {
            const DistanceTotals want = one_source_at_a_time(g, *sources);
            for (bool parallel : {false, true}) {
                const DistanceTotals got = distance_totals(g, *sources, parallel);
                EXPECT_EQ(got.sum, want.sum) << n << " " << m;
                EXPECT_EQ(got.count, want.count) << n << " " << m;
            }
        }
    }
}

TEST(GraphCsr, LenientMultigraphKeepsLoopsAndParallelEdges) {
    // Row 0: 1, 1 (parallel), 0 (loop); row 1: 0, 0, 2; row 2: none (the 1-2 edge is
    // given only in row 1, its smaller endpoint's row, so it is kept); row 3: 2 only in
    // the larger endpoint's row, so it is dropped.
    const std::vector<int64_t> indptr{0, 3, 6, 6, 7};
    const std::vector<int64_t> indices{0, 1, 1, 0, 0, 2, 2};
    auto adj = build_lenient({indptr, indices, 4});
    ASSERT_TRUE(adj);
    auto sorted = [&](NodeId v) {
        auto s = adj->neighbours(v);
        std::vector<NodeId> out(s.begin(), s.end());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(sorted(0), (std::vector<NodeId>{0, 1, 1}));
    EXPECT_EQ(sorted(1), (std::vector<NodeId>{0, 0, 2}));
    EXPECT_EQ(sorted(2), (std::vector<NodeId>{1}));
    EXPECT_EQ(sorted(3), (std::vector<NodeId>{}));
}

// memcmp compares the two results bit for bit, so a difference even in the last bit of any score
// fails the test.
TEST(GraphBetweenness, WideSlotFormGivesTheSameBits) {
    // A multigraph with loops and parallel edges, below and above the parallel threshold.
    for (uint32_t n : {30u, 400u}) {
        std::mt19937 rng(n);
        std::vector<std::vector<int64_t>> rows(n);
        for (uint32_t e = 0; e < 3 * n; ++e) {
            // Every 17th edge is a loop (b = a) and is added only once to its row. Other edges go
            // into both endpoints' rows.
            const int64_t a = rng() % n, b = e % 17 == 0 ? a : static_cast<int64_t>(rng() % n);
            rows[a].push_back(b);
            if (b != a) rows[b].push_back(a);
        }
        std::vector<int64_t> indptr{0}, indices;
        for (auto& row : rows) {
            std::sort(row.begin(), row.end());
            indices.insert(indices.end(), row.begin(), row.end());
            indptr.push_back(static_cast<int64_t>(indices.size()));
        }
        auto adj = build_lenient({indptr, indices, n});
        ASSERT_TRUE(adj);
        const std::vector<double> narrow = brandes_raw(*adj);
        const std::vector<double> wide = brandes_raw_with_wide_slots_for_tests(*adj);
        ASSERT_EQ(narrow.size(), wide.size());
        EXPECT_EQ(std::memcmp(narrow.data(), wide.data(), narrow.size() * sizeof(double)), 0) << n;
    }
}
