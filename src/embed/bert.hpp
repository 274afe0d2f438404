// The BERT encoder: its geometry, its float32 weights and the forward pass with pooling
// and L2 normalisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embed/error.hpp"
#include "embed/gemm.hpp"

namespace vuv::embed {

class SafetensorsFile;
class EmbedPool;

struct Geometry {
    uint64_t vocab_size = 0;
    uint64_t hidden_size = 0;
    uint64_t num_hidden_layers = 0;
    uint64_t num_attention_heads = 0;
    uint64_t intermediate_size = 0;
    uint64_t max_position = 0;
    uint64_t type_vocab_size = 0;
    double layer_norm_eps = 1e-12;

    bool operator==(const Geometry&) const = default;
    // "Geometry { vocab_size: …, …, layer_norm_eps: … }"
    std::string text() const;
};

enum class Pooling { Cls, Mean };

struct Linear {
    PackedMatrix weight;      // [in, out]: the stored [out, in] weight, transposed and packed at load
    std::vector<float> bias;  // [out]
    size_t out = 0, in = 0;
};

struct LayerNormWeights {
    std::vector<float> weight, bias;
};

struct BertEmbeddings {
    std::vector<float> word, position, token_type;  // [rows, H]
    LayerNormWeights norm;
};

struct BertSelfAttention {
    Linear qkv;  // query, key and value stacked: [3H, H], one product per layer
};

struct BertLayer {
    BertSelfAttention attention;
    Linear attention_output;
    LayerNormWeights attention_norm;
    Linear intermediate;
    Linear output;
    LayerNormWeights output_norm;
};

struct BertEncoder {
    std::vector<BertLayer> layers;
};

class BertModel {
public:
    static EmbedResult<BertModel> load(const SafetensorsFile& file, const Geometry& g);

    // ids and attention mask of one tokenized text; returns the pooled, normalised vector.
    EmbedResult<std::vector<float>> forward(const std::vector<int64_t>& ids, const std::vector<int64_t>& mask,
                                            Pooling pooling, EmbedPool* pool) const;

    struct Sequence {
        std::span<const int64_t> ids, mask;
    };
    // Several texts at once: their tokens are stacked into shared matrix products, while
    // attention and pooling stay within each text. Each vector has exactly the bits that
    // forward() gives for that text alone (the products compute every row on its own; see
    // gemm.hpp), and neither depends on how the pool divides the work.
    EmbedResult<std::vector<std::vector<float>>> forward_batch(std::span<const Sequence> texts, Pooling pooling,
                                                               EmbedPool* pool) const;

    const Geometry& geometry() const { return geometry_; }

private:
    // Rows row0 .. row0 + n of x: the text's token embeddings, normalised.
    void embed_tokens(const Sequence& t, size_t row0, size_t n, float* x) const;
    // The text's vector from its n rows of the last layer's output.
    std::vector<float> pool_and_normalise(const Sequence& t, size_t row0, size_t n, const float* x,
                                          Pooling pooling) const;

    Geometry geometry_;
    BertEmbeddings embeddings_;
    BertEncoder encoder_;
};

}  // namespace vuv::embed
