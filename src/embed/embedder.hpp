// BertEmbedder: a loaded model ready to encode. Construction resolves the model files in
// the hub cache (downloading them when allowed), checks config.json, loads the tokenizer
// and the weights and starts the embedder's own pool of 4 threads; encode turns one text
// into a 384-dimensional L2-normalised vector on that pool.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/bert.hpp"
#include "embed/error.hpp"
#include "embed/hub.hpp"
#include "embed/pool.hpp"
#include "embed/tokenizer.hpp"

namespace vuv::embed {

inline constexpr std::string_view DEFAULT_MODEL_ID = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view DEFAULT_REVISION = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr size_t POOL_THREADS = 4;
inline constexpr uint64_t REQUIRED_HIDDEN_SIZE = 384;
// Tokens stacked into one forward pass of encode_batch: enough rows that every weight
// panel is reused many times, few enough that the activations (about 18 KiB a token for
// the 384-wide models) stay modest.
inline constexpr size_t MAX_BATCH_ROWS = 1024;

// The pinned geometry of the default model.
Geometry pinned_geometry();

// Every environment variable the embedder reads, captured in one place while the caller
// still holds the interpreter (values are raw bytes; validity is checked later).
struct EmbedEnv {
    std::optional<std::string> model_id;     // DUD_UDI_EMBED_MODEL_ID
    std::optional<std::string> revision;     // DUD_UDI_EMBED_REVISION
    std::optional<std::string> offline;      // DUD_UDI_EMBED_OFFLINE
    std::optional<std::string> text_prefix;  // DUD_UDI_EMBED_TEXT_PREFIX
    HubEnv hub;

    static EmbedEnv from_process();
};

struct EmbedderOptions {
    std::optional<std::string> model_id, revision, pool;
};

// "mean" or "cls" after trimming and lower-casing ASCII letters.
EmbedResult<Pooling> parse_pooling(std::string_view value);

// Offline unless unset, empty, "0", or "false" in any letter case (or not UTF-8).
bool offline_requested(const std::optional<std::string>& value);

class BatchRun;

class BertEmbedder {
public:
    static EmbedResult<std::unique_ptr<BertEmbedder>> create(const EmbedderOptions& options, const EmbedEnv& env);

    // Runs on the pool and waits; safe to call from any number of threads at once.
    EmbedResult<std::vector<float>> encode(std::string_view text) const;

    // The vectors of several texts, in order, each with exactly the bits encode() gives
    // it. Texts of similar length are run together (at most MAX_BATCH_ROWS tokens per
    // forward pass) so that they share the matrix products.
    EmbedResult<std::vector<std::vector<float>>> encode_batch(std::span<const std::string> texts) const;

    // encode_batch taken one step at a time, so that a caller can report progress and
    // stop between steps (see BatchRun).
    BatchRun start_batch(std::span<const std::string> texts) const;

    const Geometry& geometry() const { return model_.geometry(); }
    Pooling pooling() const { return pooling_; }
    const std::string& model_id() const { return model_id_; }
    const std::string& revision() const { return revision_; }
    const Tokenizer& tokenizer() const { return tokenizer_; }

private:
    friend class BatchRun;
    BertEmbedder(Tokenizer t, BertModel m) : tokenizer_(std::move(t)), model_(std::move(m)) {}

    EmbedResult<Encoding> tokenize(std::string_view text) const;

    Tokenizer tokenizer_;
    BertModel model_;
    Pooling pooling_ = Pooling::Cls;
    std::optional<std::string> text_prefix_;
    std::string model_id_, revision_;
    std::unique_ptr<EmbedPool> pool_;  // declared last: stopped first
};

// One encode_batch in steps: first the texts are tokenized, TOKENIZE_CHUNK at a time;
// then they are ordered by length and run in forward passes of at most MAX_BATCH_ROWS
// tokens, one pass per step. Each step runs on the embedder's pool and waits, so a step
// takes a fraction of a second at most and the caller may stop between any two. Vectors
// are the bits encode() gives, however the steps fall. The texts must outlive the run.
class BatchRun {
public:
    // Texts tokenized per step: tokenizing is cheap next to a forward pass, yet ten
    // thousand long texts take long enough that a caller wants to stop in between.
    static constexpr size_t TOKENIZE_CHUNK = 256;

    BatchRun(const BertEmbedder& embedder, std::span<const std::string> texts);

    bool finished() const { return next_pass_ >= passes_.size() && tokenized_ == texts_.size(); }
    size_t total() const { return texts_.size(); }
    // Texts whose vectors are ready.
    size_t done() const { return done_; }
    // Runs the next step; after an error the run is finished.
    EmbedResult<void> step();
    // The vectors, in the order of the texts, once finished.
    std::vector<std::vector<float>> take() { return std::move(out_); }

private:
    void plan_passes();

    const BertEmbedder* embedder_;
    std::span<const std::string> texts_;
    std::vector<Encoding> encodings_;
    size_t tokenized_ = 0;
    std::vector<size_t> order_;                      // text indices, shortest first
    std::vector<std::pair<size_t, size_t>> passes_;  // ranges of order_
    size_t next_pass_ = 0;
    size_t done_ = 0;
    std::vector<std::vector<float>> out_;
};

}  // namespace vuv::embed
