#include "embed/bert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "embed/pool.hpp"
#include "embed/safetensors.hpp"
#include "embed/tensor_ops.hpp"

namespace vuv::embed {

namespace {

// The shortest text that reads back as the same double, written the way the model
// configuration tools print floats: "1e-12", "0.5", "3.0", "1e20".
std::string float_text(double v) {
    char buf[64];
    double a = std::fabs(v);
    bool sci = a != 0.0 && (a < 1e-4 || a >= 1e16);
    auto res = sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (!std::isfinite(v)) return s;
    if (sci) {  // "1e-05" -> "1e-5", "1e+20" -> "1e20"
        size_t e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = exp[0] == '-';
        size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
        while (i + 1 < exp.size() && exp[i] == '0') ++i;
        return mant + "e" + (neg ? "-" : "") + exp.substr(i);
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The stored [out, in] weight is packed once here, so no product repacks it per call.
Linear make_linear(const std::vector<float>& weight, std::vector<float> bias, size_t out, size_t in) {
    Linear l;
    l.weight = PackedMatrix::from_nk(weight.data(), in, out, in);
    l.bias = std::move(bias);
    l.out = out;
    l.in = in;
    return l;
}

EmbedResult<Linear> load_linear(const SafetensorsFile& f, const std::string& prefix, uint64_t out, uint64_t in) {
    std::vector<float> w = VUV_TRY(f.load(prefix + ".weight", {out, in}));
    std::vector<float> b = VUV_TRY(f.load(prefix + ".bias", {out}));
    return make_linear(w, std::move(b), out, in);
}

EmbedResult<LayerNormWeights> load_norm(const SafetensorsFile& f, const std::string& prefix, uint64_t h) {
    LayerNormWeights n;
    n.weight = VUV_TRY(f.load(prefix + ".weight", {h}));
    n.bias = VUV_TRY(f.load(prefix + ".bias", {h}));
    return n;
}

}  // namespace

std::string Geometry::text() const {
    return "Geometry { vocab_size: " + std::to_string(vocab_size) + ", hidden_size: " + std::to_string(hidden_size) +
           ", num_hidden_layers: " + std::to_string(num_hidden_layers) +
           ", num_attention_heads: " + std::to_string(num_attention_heads) +
           ", intermediate_size: " + std::to_string(intermediate_size) +
           ", max_position: " + std::to_string(max_position) + ", type_vocab_size: " + std::to_string(type_vocab_size) +
           ", layer_norm_eps: " + float_text(layer_norm_eps) + " }";
}

EmbedResult<BertModel> BertModel::load(const SafetensorsFile& f, const Geometry& g) {
    const uint64_t H = g.hidden_size, I = g.intermediate_size;
    BertModel m;
    m.geometry_ = g;
    m.embeddings_.word = VUV_TRY(f.load("embeddings.word_embeddings.weight", {g.vocab_size, H}));
    m.embeddings_.position = VUV_TRY(f.load("embeddings.position_embeddings.weight", {g.max_position, H}));
    m.embeddings_.token_type = VUV_TRY(f.load("embeddings.token_type_embeddings.weight", {g.type_vocab_size, H}));
    m.embeddings_.norm = VUV_TRY(load_norm(f, "embeddings.LayerNorm", H));
    for (uint64_t i = 0; i < g.num_hidden_layers; ++i) {
        std::string p = "encoder.layer." + std::to_string(i) + ".";
        BertLayer layer;
        // Query, key and value stacked into one [3H, H] product per layer.
        std::vector<float> qkv_w, qkv_b;
        for (const char* part : {"query", "key", "value"}) {
            std::vector<float> w = VUV_TRY(f.load(p + "attention.self." + part + ".weight", {H, H}));
            std::vector<float> b = VUV_TRY(f.load(p + "attention.self." + part + ".bias", {H}));
            qkv_w.insert(qkv_w.end(), w.begin(), w.end());
            qkv_b.insert(qkv_b.end(), b.begin(), b.end());
        }
        layer.attention.qkv = make_linear(qkv_w, std::move(qkv_b), 3 * H, H);
        layer.attention_output = VUV_TRY(load_linear(f, p + "attention.output.dense", H, H));
        layer.attention_norm = VUV_TRY(load_norm(f, p + "attention.output.LayerNorm", H));
        layer.intermediate = VUV_TRY(load_linear(f, p + "intermediate.dense", I, H));
        layer.output = VUV_TRY(load_linear(f, p + "output.dense", H, I));
        layer.output_norm = VUV_TRY(load_norm(f, p + "output.LayerNorm", H));
        m.encoder_.layers.push_back(std::move(layer));
    }
    return m;
}

namespace {

// Where one text's tokens sit among the stacked rows.
struct Span {
    size_t row0 = 0, n = 0;
};

EmbedResult<size_t> checked_length(const BertModel::Sequence& t, const Geometry& g) {
    size_t n = t.ids.size();
    if (t.mask.size() != n) return fail(EmbedError::tensor("ids and attention mask differ in length"));
    if (n == 0) return fail(EmbedError::tensor("cannot run the encoder on zero tokens"));
    if (n > g.max_position)
        return fail(EmbedError::tensor("sequence of " + std::to_string(n) + " tokens exceeds the " +
                                       std::to_string(g.max_position) + " positions of the model"));
    for (int64_t id : t.ids)
        if (id < 0 || static_cast<uint64_t>(id) >= g.vocab_size)
            return fail(EmbedError::tensor("token id " + std::to_string(id) + " out of range for " +
                                           std::to_string(g.vocab_size) + " embeddings"));
    if (g.type_vocab_size == 0) return fail(EmbedError::tensor("the model has no token-type embeddings"));
    return n;
}

// The activations of one forward call, kept per thread between calls: allocating them
// afresh each time costs a page fault per 4 KiB touched.
struct Workspace {
    AlignedFloats x, qkv, ctx, attn, inter, out;

    void reserve(size_t rows, const Geometry& g) {
        const size_t H = g.hidden_size;
        for (auto [buf, width] : {std::pair{&x, H},
                                  {&qkv, 3 * H},
                                  {&ctx, H},
                                  {&attn, H},
                                  {&inter, static_cast<size_t>(g.intermediate_size)},
                                  {&out, H}})
            if (buf->size() < rows * width) buf->resize(rows * width);
    }

    // A rare huge batch should not pin its memory to the thread for good.
    void release_if_large() {
        size_t bytes = 0;
        for (AlignedFloats* b : {&x, &qkv, &ctx, &attn, &inter, &out}) bytes += b->capacity() * sizeof(float);
        if (bytes > LARGE_BYTES)
            for (AlignedFloats* b : {&x, &qkv, &ctx, &attn, &inter, &out}) AlignedFloats().swap(*b);
    }

    static constexpr size_t LARGE_BYTES = size_t{64} << 20;
};

Workspace& workspace_for_this_thread() {
    thread_local Workspace ws;
    return ws;
}

// Per thread as well: one attention head's packed keys and values and a block of scores.
struct AttentionScratch {
    PackedMatrix keys, values;
    AlignedFloats scores;
    std::vector<float> add_mask, sums;
};

AttentionScratch& attention_scratch() {
    thread_local AttentionScratch s;
    return s;
}

// Rows of queries scored at once: their scores (at most 64 × 512 floats) stay in L2.
constexpr size_t QUERY_BLOCK = 64;

// Below this many multiply-adds a product is not worth waking another thread for.
constexpr size_t MIN_SPLIT_WORK = size_t{1} << 18;

// A step is cut into several pieces per core, which the threads claim from a counter: a
// thread that is held up (another process on its core, a late wake-up, a slower core)
// then leaves the other at most one piece to wait for, not half of the step. Pieces are
// kept above MIN_PIECE_WORK multiply-adds so that handing one out stays cheap beside it.
constexpr size_t PIECES_PER_CORE = 4;
constexpr size_t MIN_PIECE_WORK = size_t{1} << 17;

// How many pieces a product is cut into depends on its shape and the machine's core
// count, never on how busy the pool is: a busy pool simply leaves the caller to run the
// pieces one after another. (The bits would not change either way; see gemm.hpp.)
size_t pieces_for(size_t work, size_t max_pieces, const EmbedPool* pool) {
    if (!pool || !pool->usable() || work < MIN_SPLIT_WORK) return 1;
    const size_t cores = pool->cores();
    const size_t wanted = std::clamp<size_t>(work / MIN_PIECE_WORK, cores, cores * PIECES_PER_CORE);
    return std::max<size_t>(1, std::min(wanted, max_pieces));
}

void run_pieces(size_t pieces, EmbedPool* pool, const std::function<void(size_t)>& task) {
    if (pieces == 1) task(0);
    else pool->parallel_for(pieces, task);
}

// Rows of a product that one piece takes when rows are divided: a multiple of every
// kernel's tile height, so no piece ends in a short tile that a whole product would not.
constexpr size_t ROW_GROUP_MULTIPLE = 12;

// y[rows, out] = x · W + b, then GELU when asked. The pieces divide the output panels;
// a product with fewer panels than pieces (a narrow output over many rows) divides its
// rows as well. Each piece applies GELU to its own block while it is still in cache.
void linear(const Linear& l, const float* x, size_t rows, float* y, bool gelu, EmbedPool* pool) {
    const size_t panels = l.weight.panels();
    const size_t row_units = (rows + ROW_GROUP_MULTIPLE - 1) / ROW_GROUP_MULTIPLE;
    const size_t pieces = pieces_for(rows * l.in * l.out, panels * row_units, pool);
    const size_t col_groups = std::min(pieces, panels);
    const size_t row_groups = std::min(row_units, (pieces + col_groups - 1) / col_groups);
    run_pieces(col_groups * row_groups, pool, [&](size_t i) {
        const size_t cg = i % col_groups, rg = i / col_groups;
        const size_t p0 = panels * cg / col_groups, p1 = panels * (cg + 1) / col_groups;
        const size_t r0 = std::min(rows, row_units * rg / row_groups * ROW_GROUP_MULTIPLE);
        const size_t r1 = std::min(rows, row_units * (rg + 1) / row_groups * ROW_GROUP_MULTIPLE);
        gemm_packed(x + r0 * l.in, l.in, r1 - r0, l.weight, p0, p1, l.bias.data(), y + r0 * l.out, l.out);
        if (gelu) {
            size_t c0 = p0 * PANEL, c1 = std::min(l.out, p1 * PANEL);
            for (size_t r = r0; r < r1; ++r) gelu_inplace(y + r * l.out + c0, c1 - c0);
        }
    });
}

// x = LayerNorm(x + residual) over the rows, divided among the pieces by rows. Each row
// is normalised on its own, so the split leaves the bits alone; without it the helpers
// would wait through two serial stretches per layer.
void layer_norm_rows(float* x, const float* residual, size_t rows, size_t h, const LayerNormWeights& w, float eps,
                     EmbedPool* pool) {
    // A row costs a few operations per value, about four multiply-adds of a product.
    const size_t pieces = pieces_for(rows * h * 4, rows, pool);
    run_pieces(pieces, pool, [&](size_t i) {
        size_t r0 = rows * i / pieces, r1 = rows * (i + 1) / pieces;
        add_layer_norm(x + r0 * h, residual ? residual + r0 * h : nullptr, r1 - r0, h, w.weight.data(), w.bias.data(),
                       eps);
    });
}

struct Activations {
    float *x, *qkv, *ctx, *attn, *inter, *out;
};

// Self-attention of every text and head: ctx = softmax(q·kᵀ·scale + mask)·v, one
// independent task per (text, head). The softmax is left unnormalised until the end and
// each context row divided by its sum, which spares dividing every score.
void attention(const float* qkv, float* ctx, std::span<const BertModel::Sequence> texts, std::span<const Span> spans,
               const Geometry& g, EmbedPool* pool) {
    const size_t H = g.hidden_size, heads = g.num_attention_heads, d = H / heads, ld = 3 * H;
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    size_t work = 0;
    for (const Span& sp : spans) work += sp.n * sp.n * H;
    const size_t tasks = spans.size() * heads;
    const size_t pieces = pieces_for(work, tasks, pool) == 1 ? 1 : tasks;
    run_pieces(pieces, pool, [&](size_t task) {
        auto run_one = [&](size_t t, size_t h) {
            const Span& sp = spans[t];
            const size_t n = sp.n;
            AttentionScratch& sc = attention_scratch();
            const float* base = qkv + sp.row0 * ld;
            sc.keys.assign_nk(base + H + h * d, ld, n, d);
            sc.values.assign_kn(base + 2 * H + h * d, ld, n, d);
            sc.add_mask.resize(n);
            for (size_t j = 0; j < n; ++j)
                sc.add_mask[j] = texts[t].mask[j] == 1 ? 0.0f : std::numeric_limits<float>::lowest();
            sc.sums.resize(QUERY_BLOCK);
            if (sc.scores.size() < QUERY_BLOCK * n) sc.scores.resize(QUERY_BLOCK * n);
            for (size_t r0 = 0; r0 < n; r0 += QUERY_BLOCK) {
                size_t rb = std::min(QUERY_BLOCK, n - r0);
                float* s = sc.scores.data();
                gemm_packed(base + r0 * ld + h * d, ld, rb, sc.keys, 0, sc.keys.panels(), nullptr, s, n);
                for (size_t r = 0; r < rb; ++r)
                    sc.sums[r] = softmax_numerators(s + r * n, n, scale, sc.add_mask.data());
                float* c = ctx + (sp.row0 + r0) * H + h * d;
                gemm_packed(s, n, rb, sc.values, 0, sc.values.panels(), nullptr, c, H);
                for (size_t r = 0; r < rb; ++r)
                    for (size_t j = 0; j < d; ++j) c[r * H + j] = c[r * H + j] / sc.sums[r];
            }
        };
        if (pieces == 1) {
            for (size_t t = 0; t < spans.size(); ++t)
                for (size_t h = 0; h < heads; ++h) run_one(t, h);
        } else {
            run_one(task / heads, task % heads);
        }
    });
}

}  // namespace

void BertModel::embed_tokens(const Sequence& t, size_t row0, size_t n, float* x) const {
    const size_t H = geometry_.hidden_size;
    // (word + position) + token type 0, then the layer normalisation.
    for (size_t i = 0; i < n; ++i) {
        const float* w = embeddings_.word.data() + static_cast<size_t>(t.ids[i]) * H;
        const float* p = embeddings_.position.data() + i * H;
        const float* ty = embeddings_.token_type.data();
        float* row = x + (row0 + i) * H;
        for (size_t j = 0; j < H; ++j) row[j] = (w[j] + p[j]) + ty[j];
    }
    add_layer_norm(x + row0 * H, nullptr, n, H, embeddings_.norm.weight.data(), embeddings_.norm.bias.data(),
                   static_cast<float>(geometry_.layer_norm_eps));
}

std::vector<float> BertModel::pool_and_normalise(const Sequence& t, size_t row0, size_t n, const float* x,
                                                 Pooling pooling) const {
    const size_t H = geometry_.hidden_size;
    std::vector<float> v(H, 0.0f);
    if (pooling == Pooling::Cls) {
        std::copy(x + row0 * H, x + row0 * H + H, v.begin());
    } else {
        float c = -0.0f;
        for (int64_t m : t.mask) c += static_cast<float>(m);
        std::fill(v.begin(), v.end(), -0.0f);
        for (size_t i = 0; i < n; ++i) {
            float m = static_cast<float>(t.mask[i]);
            const float* row = x + (row0 + i) * H;
            for (size_t j = 0; j < H; ++j) v[j] += row[j] * m;
        }
        float inv = static_cast<float>(1.0 / std::max(static_cast<double>(c), 1.0));
        for (float& e : v) e = e * inv;
    }
    float ss = 0.0f;
    for (float e : v) ss += e * e;
    float norm = std::sqrt(ss);
    for (float& e : v) e = e / norm;
    return v;
}

EmbedResult<std::vector<float>> BertModel::forward(const std::vector<int64_t>& ids, const std::vector<int64_t>& mask,
                                                   Pooling pooling, EmbedPool* pool) const {
    Sequence one{ids, mask};
    auto out = VUV_TRY(forward_batch(std::span<const Sequence>(&one, 1), pooling, pool));
    return std::move(out[0]);
}

EmbedResult<std::vector<std::vector<float>>> BertModel::forward_batch(std::span<const Sequence> texts, Pooling pooling,
                                                                      EmbedPool* pool) const {
    const Geometry& g = geometry_;
    std::vector<Span> spans;
    spans.reserve(texts.size());
    size_t rows = 0;
    for (const Sequence& t : texts) {
        size_t n = VUV_TRY(checked_length(t, g));
        // Padding at the end (mask 0) cannot influence the real tokens: the additive mask
        // zeroes its attention weight, and pooling skips it. Running the encoder on the
        // real prefix alone gives the same vector with less work.
        size_t n_run = n;
        while (n_run > 1 && t.mask[n_run - 1] == 0) --n_run;
        spans.push_back(Span{rows, n_run});
        rows += n_run;
    }
    std::vector<std::vector<float>> out;
    if (texts.empty()) return out;
    Workspace& ws = workspace_for_this_thread();
    ws.reserve(rows, g);
    Activations a{ws.x.data(), ws.qkv.data(), ws.ctx.data(), ws.attn.data(), ws.inter.data(), ws.out.data()};
    const float eps = static_cast<float>(g.layer_norm_eps);
    const size_t H = g.hidden_size;

    for (size_t i = 0; i < texts.size(); ++i) embed_tokens(texts[i], spans[i].row0, spans[i].n, a.x);
    for (const BertLayer& layer : encoder_.layers) {
        linear(layer.attention.qkv, a.x, rows, a.qkv, false, pool);
        attention(a.qkv, a.ctx, texts, spans, g, pool);
        linear(layer.attention_output, a.ctx, rows, a.attn, false, pool);
        layer_norm_rows(a.attn, a.x, rows, H, layer.attention_norm, eps, pool);
        linear(layer.intermediate, a.attn, rows, a.inter, true, pool);
        linear(layer.output, a.inter, rows, a.out, false, pool);
        layer_norm_rows(a.out, a.attn, rows, H, layer.output_norm, eps, pool);
        std::swap(a.x, a.out);
    }

    out.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        out.push_back(pool_and_normalise(texts[i], spans[i].row0, spans[i].n, a.x, pooling));
    ws.release_if_large();
    return out;
}

}  // namespace vuv::embed
