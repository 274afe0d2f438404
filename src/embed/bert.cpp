#include "embed/bert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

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

EmbedResult<Linear> load_linear(const SafetensorsFile& f, const std::string& prefix, uint64_t out, uint64_t in) {
    Linear l;
    l.weight = VUV_TRY(f.load(prefix + ".weight", {out, in}));
    l.bias = VUV_TRY(f.load(prefix + ".bias", {out}));
    l.out = out;
    l.in = in;
    return l;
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
        Linear q = VUV_TRY(load_linear(f, p + "attention.self.query", H, H));
        Linear k = VUV_TRY(load_linear(f, p + "attention.self.key", H, H));
        Linear v = VUV_TRY(load_linear(f, p + "attention.self.value", H, H));
        Linear& qkv = layer.attention.qkv;
        qkv.out = 3 * H;
        qkv.in = H;
        for (Linear* part : {&q, &k, &v}) {
            qkv.weight.insert(qkv.weight.end(), part->weight.begin(), part->weight.end());
            qkv.bias.insert(qkv.bias.end(), part->bias.begin(), part->bias.end());
        }
        layer.attention_output = VUV_TRY(load_linear(f, p + "attention.output.dense", H, H));
        layer.attention_norm = VUV_TRY(load_norm(f, p + "attention.output.LayerNorm", H));
        layer.intermediate = VUV_TRY(load_linear(f, p + "intermediate.dense", I, H));
        layer.output = VUV_TRY(load_linear(f, p + "output.dense", H, I));
        layer.output_norm = VUV_TRY(load_norm(f, p + "output.LayerNorm", H));
        m.encoder_.layers.push_back(std::move(layer));
    }
    return m;
}

EmbedResult<std::vector<float>> BertModel::forward(const std::vector<int64_t>& ids, const std::vector<int64_t>& mask,
                                                   Pooling pooling, EmbedPool* pool) const {
    const Geometry& g = geometry_;
    const size_t H = g.hidden_size, I = g.intermediate_size, heads = g.num_attention_heads;
    const size_t d = H / heads;
    const float eps = static_cast<float>(g.layer_norm_eps);
    size_t n = ids.size();
    if (mask.size() != n) return fail(EmbedError::tensor("ids and attention mask differ in length"));
    if (n == 0) return fail(EmbedError::tensor("cannot run the encoder on zero tokens"));
    if (n > g.max_position)
        return fail(EmbedError::tensor("sequence of " + std::to_string(n) + " tokens exceeds the " +
                                       std::to_string(g.max_position) + " positions of the model"));
    for (int64_t id : ids)
        if (id < 0 || static_cast<uint64_t>(id) >= g.vocab_size)
            return fail(EmbedError::tensor("token id " + std::to_string(id) + " out of range for " +
                                           std::to_string(g.vocab_size) + " embeddings"));
    if (g.type_vocab_size == 0) return fail(EmbedError::tensor("the model has no token-type embeddings"));

    // Padding at the end (mask 0) cannot influence the real tokens: the additive mask
    // zeroes its attention weight, and pooling skips it. Running the encoder on the real
    // prefix alone gives the same vector with less work.
    size_t n_run = n;
    while (n_run > 1 && mask[n_run - 1] == 0) --n_run;
    std::vector<float> add_mask(n_run);
    for (size_t j = 0; j < n_run; ++j) add_mask[j] = mask[j] == 1 ? 0.0f : std::numeric_limits<float>::lowest();

    // Embeddings: (word + position) + token type 0, then the layer normalisation.
    std::vector<float> x(n_run * H);
    for (size_t t = 0; t < n_run; ++t) {
        const float* w = embeddings_.word.data() + static_cast<size_t>(ids[t]) * H;
        const float* p = embeddings_.position.data() + t * H;
        const float* ty = embeddings_.token_type.data();
        float* row = x.data() + t * H;
        for (size_t j = 0; j < H; ++j) row[j] = (w[j] + p[j]) + ty[j];
    }
    add_layer_norm(x.data(), nullptr, n_run, H, embeddings_.norm.weight.data(), embeddings_.norm.bias.data(), eps);

    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    std::vector<float> qkv(n_run * 3 * H), ctx(n_run * H), attn(n_run * H), inter(n_run * I), out(n_run * H);
    std::vector<float> scores(heads * n_run * n_run);
    for (const BertLayer& layer : encoder_.layers) {
        const Linear& l = layer.attention.qkv;
        linear(x.data(), n_run, H, l.weight.data(), l.bias.data(), 3 * H, qkv.data(), Epilogue::Bias, pool);
        auto head = [&](size_t h) {
            float* s = scores.data() + h * n_run * n_run;
            const float* q = qkv.data() + h * d;
            const float* k = qkv.data() + H + h * d;
            const float* v = qkv.data() + 2 * H + h * d;
            matmul(q, 3 * H, k, 3 * H, true, s, n_run, n_run, n_run, d);
            scaled_masked_softmax(s, n_run, n_run, scale, add_mask.data());
            matmul(s, n_run, v, 3 * H, false, ctx.data() + h * d, H, n_run, d, n_run);
        };
        if (pool && n_run >= 8 && pool->active_runs() < std::thread::hardware_concurrency())
            pool->parallel_for(heads, head);
        else for (size_t h = 0; h < heads; ++h) head(h);

        const Linear& ao = layer.attention_output;
        linear(ctx.data(), n_run, H, ao.weight.data(), ao.bias.data(), H, attn.data(), Epilogue::Bias, pool);
        add_layer_norm(attn.data(), x.data(), n_run, H, layer.attention_norm.weight.data(),
                       layer.attention_norm.bias.data(), eps);
        const Linear& li = layer.intermediate;
        linear(attn.data(), n_run, H, li.weight.data(), li.bias.data(), I, inter.data(), Epilogue::BiasGelu, pool);
        const Linear& lo = layer.output;
        linear(inter.data(), n_run, I, lo.weight.data(), lo.bias.data(), H, out.data(), Epilogue::Bias, pool);
        add_layer_norm(out.data(), attn.data(), n_run, H, layer.output_norm.weight.data(),
                       layer.output_norm.bias.data(), eps);
        std::swap(x, out);
    }

    std::vector<float> v(H, 0.0f);
    if (pooling == Pooling::Cls) {
        std::copy(x.begin(), x.begin() + H, v.begin());
    } else {
        float c = -0.0f;
        for (size_t t = 0; t < n; ++t) c += static_cast<float>(mask[t]);
        std::fill(v.begin(), v.end(), -0.0f);
        for (size_t t = 0; t < n_run; ++t) {
            float m = static_cast<float>(mask[t]);
            const float* row = x.data() + t * H;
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

}  // namespace vuv::embed
