// The BERT encoder: its geometry, its float32 weights and the forward pass with pooling
// and L2 normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "embed/error.hpp"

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
    std::vector<float> weight;  // [out, in]
    std::vector<float> bias;    // [out]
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

    const Geometry& geometry() const { return geometry_; }

private:
    Geometry geometry_;
    BertEmbeddings embeddings_;
    BertEncoder encoder_;
};

}  // namespace vuv::embed
