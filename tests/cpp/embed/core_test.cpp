// Internals of the embedder that Python cannot reach directly: float widening in the
// safetensors reader, the geometry text, the pool's nested parallel loops, the kernels.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embed/bert.hpp"
#include "embed/embedder.hpp"
#include "embed/pool.hpp"
#include "embed/safetensors.hpp"
#include "embed/tensor_ops.hpp"

namespace fs = std::filesystem;
using namespace vuv::embed;

namespace {

// Writes a minimal safetensors file: the header length as 8 little-endian bytes, the JSON header,
// then the raw tensor bytes. The process id in the name keeps concurrent test processes apart; the
// caller removes the file.
fs::path write_safetensors(const std::string& header, const std::vector<uint8_t>& data) {
    fs::path p = fs::temp_directory_path() / ("embed_core_test_" + std::to_string(::getpid()) + ".safetensors");
    std::ofstream out(p, std::ios::binary);
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
    out << header;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
}

}  // namespace

TEST(EmbedSafetensors, WidensHalfAndBfloat) {
    // F16: 1.0, -2.0, 65504 (max), smallest subnormal; BF16: 1.0, -0.5.
    std::vector<uint8_t> data = {0x00, 0x3C, 0x00, 0xC0, 0xFF, 0x7B, 0x01, 0x00, 0x80, 0x3F, 0x00, 0xBF};
    auto p = write_safetensors(
        R"({"h":{"dtype":"F16","shape":[4],"data_offsets":[0,8]},"b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]}})",
        data);
    // open succeeds before any tensor is read; size problems show up only at load, which the next
    // test relies on.
    auto f = SafetensorsFile::open(p);
    ASSERT_TRUE(f) << f.error().message();
    // load takes the expected shape and returns the values widened to float.
    auto h = f->load("h", {4});
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)[0], 1.0f);
    EXPECT_EQ((*h)[1], -2.0f);
    EXPECT_EQ((*h)[2], 65504.0f);
    // 2^-24 is the smallest positive half-precision subnormal, so widening must handle a zero
    // exponent field instead of flushing it to zero.
    EXPECT_EQ((*h)[3], std::ldexp(1.0f, -24));
    auto b = f->load("b", {2});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0], 1.0f);
    EXPECT_EQ((*b)[1], -0.5f);
    // Same element count, different shape: shapes are compared exactly, not just their products.
    auto wrong = f->load("h", {2, 2});
    ASSERT_FALSE(wrong);
    // The message names the tensor, the requested shape and the stored one.
    EXPECT_EQ(wrong.error().message(), "openblas tensor error: shape mismatch for h, expected [2, 2], got [4]");
    fs::remove(p);
}

TEST(EmbedSafetensors, ByteCountMustMatchShape) {
    // Shape [3] of F32 needs 12 bytes but the offsets span only 8, so the file opens and the load
    // fails.
    auto p = write_safetensors(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::vector<uint8_t>(8));
    auto f = SafetensorsFile::open(p);
    ASSERT_TRUE(f);
    auto t = f->load("t", {3});
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().detail.find("8 bytes do not hold [3] F32"), std::string::npos);
    fs::remove(p);
}

TEST(EmbedGeometry, TextForm) {
    // The text lists every field in order with its name, eps in short exponent form.
    Geometry g = pinned_geometry();
    EXPECT_EQ(g.text(),
              "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
              "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-12 }");
    // These cases pin the eps format: exponents with no plus sign or leading zeros, a trailing .0
    // on 1, and plain decimals such as 0.5 and 0.001.
    for (auto [eps, text] : std::vector<std::pair<double, std::string>>{
             {1e-5, "1e-5"}, {0.5, "0.5"}, {1.0, "1.0"}, {1e20, "1e20"}, {2.5e-7, "2.5e-7"}, {0.001, "0.001"}}) {
        g.layer_norm_eps = eps;
        EXPECT_NE(g.text().find("layer_norm_eps: " + text + " }"), std::string::npos) << g.text();
    }
}

TEST(EmbedPool, NestedParallelLoopsFromEveryThread) {
    auto pool = EmbedPool::start(4);
    ASSERT_TRUE(pool);
    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    // Six outside threads call run at once, and each task nests a 16-way parallel_for on a pool
    // thread; the total must reach 6 × 16 without deadlock.
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
            (*pool)->run([&] {
                // run executes its task on a pool thread, not on the calling one.
                EXPECT_TRUE((*pool)->on_pool_thread());
                (*pool)->parallel_for(16, [&](size_t) { total.fetch_add(1); });
            });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 6 * 16);
    // run rethrows a task's exception in the calling thread.
    EXPECT_THROW((*pool)->run([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// On one usable core a step takes no helper: the caller runs every task itself, and a
// task's exception still reaches it. (The pool reads the affinity of the thread that
// starts it.)
TEST(EmbedPool, OneCoreRunsEveryTaskOnTheCaller) {
    cpu_set_t saved, one;
    // Save the current mask, then build one holding only the first allowed CPU.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    // The thread is pinned to that single CPU only while the pool starts; the saved mask is
    // restored right after, so the rest of the test runs unpinned.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto pool = EmbedPool::start(4);
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(pool);
    // cores() reports 1 even though start was given 4.
    EXPECT_EQ((*pool)->cores(), 1u);
    (*pool)->run([&] {
        const auto caller = std::this_thread::get_id();
        std::atomic<int> total{0}, elsewhere{0};
        (*pool)->parallel_for(64, [&](size_t) {
            total.fetch_add(1);
            // Any task seen on a thread other than the caller's is counted; none may be.
            if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        });
        EXPECT_EQ(total.load(), 64);
        EXPECT_EQ(elsewhere.load(), 0);
        // With no helper threads the exception still propagates out of parallel_for to the caller.
        EXPECT_THROW((*pool)->parallel_for(8,
                                           [](size_t i) {
                                               if (i == 5) throw std::runtime_error("task");
                                           }),
                     std::runtime_error);
    });
}

TEST(EmbedKernels, GeluLayerNormSoftmax) {
    EXPECT_FLOAT_EQ(gelu(0.0f), 0.0f);
    // gelu follows the exact erf form: gelu(1) = Φ(1) ≈ 0.8413447 and gelu(-3) = -3·Φ(-3) ≈
    // -0.00405.
    EXPECT_NEAR(gelu(1.0f), 0.8413447f, 1e-6);
    EXPECT_NEAR(gelu(-3.0f), -0.0040497f, 1e-6);
    std::vector<float> row = {1, 2, 3, 4}, w(4, 1.0f), b(4, 0.0f);
    // The row 1, 2, 3, 4 has mean 2.5 and variance 1.25, so with unit weight and zero bias the
    // ends become ±1.5/√1.25 ≈ ±1.3416407.
    add_layer_norm(row.data(), nullptr, 1, 4, w.data(), b.data(), 1e-12f);
    EXPECT_NEAR(row[0], -1.3416407f, 1e-5);
    EXPECT_NEAR(row[3], 1.3416407f, 1e-5);
    std::vector<float> s = {1, 2, 1000}, mask = {0, 0, std::numeric_limits<float>::lowest()};
    // softmax_numerators overwrites s with unnormalised exponentials and returns their sum. The
    // masked 1000 contributes nothing, so s[0]/sum = e/(e + e²) = 1/(1 + e) ≈ 0.2689, and the
    // masked slot comes out exactly 0.
    float sum = softmax_numerators(s.data(), 3, 1.0f, mask.data());
    EXPECT_NEAR(s[0] / sum, 0.26894142f, 1e-6);
    EXPECT_EQ(s[2], 0.0f);
}

TEST(EmbedResolution, PoolingAndOfflineParsing) {
    // parse_pooling trims surrounding whitespace and ignores case; the error shows the input
    // lowercased and lists the valid modes.
    EXPECT_EQ(*parse_pooling(" MEAN\n"), Pooling::Mean);
    EXPECT_EQ(*parse_pooling("cls"), Pooling::Cls);
    EXPECT_EQ(parse_pooling("Max").error().message(), "hf-hub error: invalid pooling mode \"max\"; valid: cls, mean");
    // offline_requested treats unset, empty, "0" and "false" in any case as off, and a value that
    // is not UTF-8 as unset.
    EXPECT_FALSE(offline_requested(std::nullopt));
    EXPECT_FALSE(offline_requested(std::string("")));
    EXPECT_FALSE(offline_requested(std::string("0")));
    EXPECT_FALSE(offline_requested(std::string("fAlSe")));
    EXPECT_FALSE(offline_requested(std::string("\xff")));  // not UTF-8: unset
    EXPECT_TRUE(offline_requested(std::string("1")));
    // There is no trimming here: " false" is not the word false, so it counts as on.
    EXPECT_TRUE(offline_requested(std::string(" false")));
}

TEST(EmbedKernels, GeluAndSoftmaxAccuracyOverARange) {
    double worst = 0;
    // GELU is checked over [-12, 12] in steps of 0.001 against a double-precision erf reference;
    // the error is relative where |exact| > 1 and absolute below that.
    for (int i = -12000; i <= 12000; ++i) {
        float x = static_cast<float>(i) * 0.001f;
        double exact = x * 0.5 * (1.0 + std::erf(static_cast<double>(x) / std::sqrt(2.0)));
        worst = std::max(worst, std::fabs(gelu(x) - exact) / std::max(1.0, std::fabs(exact)));
    }
    EXPECT_LT(worst, 5e-7);
    // A row spanning the exponential's whole useful range, plus a masked entry.
    std::vector<float> row, mask;
    for (int j = 0; j < 203; ++j) {
        // Values run from -80 to 10 in steps of 2.5, so relative to the maximum of 10 the
        // exponentials fall to about e^-90, below the smallest normal float.
        row.push_back(static_cast<float>(j % 37) * 2.5f - 80.0f);
        mask.push_back(j == 5 ? std::numeric_limits<float>::lowest() : 0.0f);
    }
    std::vector<double> want(row.begin(), row.end());
    double mx = -1e300, sum = 0;
    for (size_t j = 0; j < want.size(); ++j)
        if (j != 5) mx = std::max(mx, want[j]);
    // The reference leaves out the masked index both when taking the maximum and when summing.
    for (size_t j = 0; j < want.size(); ++j) sum += (want[j] = j == 5 ? 0.0 : std::exp(want[j] - mx));
    float got_sum = softmax_numerators(row.data(), row.size(), 1.0f, mask.data());
    EXPECT_EQ(row[5], 0.0f);
    for (size_t j = 0; j < row.size(); ++j)
        EXPECT_NEAR(row[j] / got_sum, want[j] / sum, 1e-6 * want[j] / sum + 1e-30) << j;
}
