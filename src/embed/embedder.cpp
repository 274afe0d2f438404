/*
 * Turns a model id and revision into a ready embedder and runs it. resolve_files finds the three
 * model files in the local cache or fetches them, read_config checks config.json and builds the
 * Geometry, and create loads the tokenizer and weights, then starts the pool. encode runs one text
 * on the pool. BatchRun splits a batch into calls to step(): the first calls tokenize chunks of
 * texts in parallel, and once every text is tokenized plan_passes groups them by length and each
 * later call runs one grouped forward pass. Callers step until finished(), then take().
 */
#include "embed/embedder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/env.hpp"
#include "common/quoted.hpp"
#include "embed/safetensors.hpp"
#include "common/utf8.hpp"

namespace vuv::embed {

namespace {

using json = nlohmann::json;

// The order matters: found[0], found[1] and found[2] become weights, tokenizer and config in the
// ModelFiles built at the end of resolve_files.
constexpr std::array<const char*, 3> REQUIRED_FILES = {"model.safetensors", "tokenizer.json", "config.json"};

// Set, valid UTF-8 and not blank once Unicode space is trimmed, so a variable holding only spaces
// falls through to the next source.
bool qualifies(const std::optional<std::string>& v) {
    return v && is_valid_utf8(*v) && !trim_unicode_space(*v).empty();
}

// For errno 2 this gives the system's message followed by " (os error 2)".
std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

EmbedError hub_error(std::string d) { return EmbedError::hub(std::move(d)); }

struct ModelFiles {
    fs::path weights, tokenizer, config;
};

// The cheap snapshot lookup is tried first for all three files and stops at the first one missing.
// If any is missing, offline mode retries each file with the snapshot lookup and then the cache
// lookup. Online mode calls hub_get for all three, including any that were already found.
EmbedResult<ModelFiles> resolve_files(const std::string& model_id, const std::string& revision, const EmbedEnv& env) {
    auto root = cache_root(env.hub);
    if (!root)
        return fail(hub_error("cannot locate the model cache: HF_HOME is unset and the home directory is unknown"));
    std::array<fs::path, 3> found;
    bool all = true;
    for (size_t i = 0; i < 3; ++i) {
        auto p = direct_snapshot_file(*root, model_id, revision, REQUIRED_FILES[i]);
        if (!p) {
            all = false;
            break;
        }
        found[i] = *p;
    }
    if (!all) {
        if (offline_requested(env.offline)) {
            for (size_t i = 0; i < 3; ++i) {
                auto p = direct_snapshot_file(*root, model_id, revision, REQUIRED_FILES[i]);
                if (!p) p = cached_file(*root, model_id, revision, REQUIRED_FILES[i]);
                if (!p)
                    return fail(hub_error(std::string(REQUIRED_FILES[i]) + " not in HF cache (offline mode): model " +
                                          vuv::quoted(model_id) + " at revision " + vuv::quoted(revision) +
                                          ", looked in " + (*root / repo_folder_name(model_id)).string()));
                found[i] = *p;
            }
        } else {
            for (size_t i = 0; i < 3; ++i) {
                auto p = hub_get(env.hub, *root, model_id, revision, REQUIRED_FILES[i]);
                if (!p) return fail(hub_error(p.error()));
                found[i] = *p;
            }
        }
    }
    return ModelFiles{found[0], found[1], found[2]};
}

EmbedResult<Geometry> read_config(const fs::path& path, const std::string& model_id) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(hub_error("config.json read failed: " + os_error_text(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    // errno may be 0 after a stream failure, so EIO stands in and the message never reads "os
    // error 0".
    if (in.bad()) return fail(hub_error("config.json read failed: " + os_error_text(errno ? errno : EIO)));
    json cfg;
    try {
        cfg = json::parse(ss.str());
    } catch (const json::exception& e) {
        return fail(hub_error(std::string("config.json parse failed: ") + e.what()));
    }
    // Returns null both for a missing key and for a config whose root is not an object, so a JSON
    // array is reported as a wrong model_type.
    auto find = [&](const char* key) -> const json* {
        if (!cfg.is_object()) return nullptr;
        auto it = cfg.find(key);
        return it == cfg.end() ? nullptr : &*it;
    };
    const json* mt = find("model_type");
    if (!mt || !mt->is_string() || mt->get<std::string>() != "bert") {
        // A model_type that is absent or not a string is shown as an empty quoted string.
        std::string found = mt && mt->is_string() ? vuv::quoted(mt->get<std::string>()) : "\"\"";
        return fail(
            hub_error(model_id + ": model_type " + found +
                      " is not \"bert\" \xE2\x80\x94 this embedder implements the plain BERT forward pass only"));
    }
    Geometry g;
    const std::pair<const char*, uint64_t*> fields[] = {
        {"vocab_size", &g.vocab_size},
        {"hidden_size", &g.hidden_size},
        {"num_hidden_layers", &g.num_hidden_layers},
        {"num_attention_heads", &g.num_attention_heads},
        {"intermediate_size", &g.intermediate_size},
        {"max_position_embeddings", &g.max_position},
        {"type_vocab_size", &g.type_vocab_size},
    };
    for (auto [key, slot] : fields) {
        const json* v = find(key);
        // Only unsigned JSON integers are accepted, so a negative number, 384.0 or "384" is
        // reported as missing.
        if (!v || !v->is_number_unsigned()) return fail(hub_error(model_id + ": config.json missing " + key));
        *slot = v->get<uint64_t>();
    }
    g.layer_norm_eps = 1e-12;
    // Optional: any JSON number replaces the 1e-12 default, including an integer such as 0; a
    // non-number is ignored.
    if (const json* eps = find("layer_norm_eps"); eps && eps->is_number()) g.layer_norm_eps = eps->get<double>();

    if (g.hidden_size != REQUIRED_HIDDEN_SIZE)
        return fail(hub_error(model_id + ": hidden_size " + std::to_string(g.hidden_size) +
                              " != 384 \xE2\x80\x94 the locked SimHash projection maps exactly 384-d embeddings"));
    // The zero check comes first because it guards the modulo here; attention later divides
    // hidden_size by the head count.
    if (g.num_attention_heads == 0 || g.hidden_size % g.num_attention_heads != 0)
        return fail(hub_error(model_id + ": hidden_size " + std::to_string(g.hidden_size) +
                              " not divisible by attention heads " + std::to_string(g.num_attention_heads)));
    // Only the default model is pinned. Every field must match exactly, layer_norm_eps included,
    // and the message prints the whole geometry read.
    if (model_id == DEFAULT_MODEL_ID && !(g == pinned_geometry()))
        return fail(hub_error(std::string(DEFAULT_MODEL_ID) + ": config.json geometry drifted from the pinned" +
                              std::string(18, ' ') + "architecture: " + g.text()));
    return g;
}

}  // namespace

// The geometry the default model must have, in field order: vocab, hidden, layers, heads,
// intermediate, positions, token types, eps.
Geometry pinned_geometry() { return Geometry{30522, 384, 12, 12, 1536, 512, 2, 1e-12}; }

EmbedEnv EmbedEnv::from_process() {
    return EmbedEnv{env_get("DUD_UDI_EMBED_MODEL_ID"), env_get("DUD_UDI_EMBED_REVISION"),
                    env_get("DUD_UDI_EMBED_OFFLINE"), env_get("DUD_UDI_EMBED_TEXT_PREFIX"), HubEnv::from_process()};
}

// Leading and trailing space is trimmed and only ASCII letters are lowered, so "  MEAN " parses as
// mean. The error quotes the trimmed, lowered value.
EmbedResult<Pooling> parse_pooling(std::string_view value) {
    std::string v(trim_unicode_space(value));
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v == "mean") return Pooling::Mean;
    if (v == "cls") return Pooling::Cls;
    return fail(hub_error("invalid pooling mode " + vuv::quoted(v) + "; valid: cls, mean"));
}

// Unset, invalid UTF-8, empty, "0", or "false" in any case mean online; anything else, such as
// "no" or " 0", means offline, since nothing is trimmed.
bool offline_requested(const std::optional<std::string>& value) {
    if (!value || !is_valid_utf8(*value) || value->empty() || *value == "0") return false;
    std::string lower = *value;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower != "false";
}

// The explicit options win over the environment, and the environment wins over the defaults. A
// revision is only taken from the same source as its model id, and options.model_id is used as
// given without the qualifies check.
EmbedResult<std::unique_ptr<BertEmbedder>> BertEmbedder::create(const EmbedderOptions& options, const EmbedEnv& env) {
    Pooling pooling = Pooling::Cls;
    if (options.pool) pooling = VUV_TRY(parse_pooling(*options.pool));

    std::string model_id, revision;
    if (options.model_id) {
        model_id = *options.model_id;
        revision = options.revision ? *options.revision : "main";
    } else if (qualifies(env.model_id)) {
        model_id = *env.model_id;
        revision = qualifies(env.revision) ? *env.revision : "main";
    } else {
        model_id = DEFAULT_MODEL_ID;
        revision = DEFAULT_REVISION;
    }

    ModelFiles files = VUV_TRY(resolve_files(model_id, revision, env));
    Geometry g = VUV_TRY(read_config(files.config, model_id));

    Tokenizer tokenizer = VUV_TRY(Tokenizer::from_file(files.tokenizer));
    // Truncation is tied to max_position, the same bound checked_length enforces on each sequence.
    VUV_CHECK(tokenizer.set_truncation(g.max_position));

    // BertModel::load copies each tensor into its own vectors, so the model keeps nothing that
    // points into the file closed when this lambda returns.
    BertModel model = VUV_TRY([&]() -> EmbedResult<BertModel> {
        SafetensorsFile weights = VUV_TRY(SafetensorsFile::open(files.weights));
        return BertModel::load(weights, g);  // the mapping is released on return
    }());

    std::unique_ptr<BertEmbedder> e(new BertEmbedder(std::move(tokenizer), std::move(model)));
    e->pool_ = VUV_TRY(EmbedPool::start(POOL_THREADS));
    e->pooling_ = pooling;
    e->model_id_ = std::move(model_id);
    e->revision_ = std::move(revision);
    // A prefix that is not valid UTF-8 is dropped without an error.
    if (env.text_prefix && is_valid_utf8(*env.text_prefix)) e->text_prefix_ = env.text_prefix;
    return e;
}

// joined must stay alive through encode, because text is left viewing it.
EmbedResult<Encoding> BertEmbedder::tokenize(std::string_view text) const {
    std::string joined;
    if (text_prefix_) {
        joined.reserve(text_prefix_->size() + text.size());
        joined.append(*text_prefix_).append(text);
        text = joined;
    }
    return tokenizer_.encode(text);
}

EmbedResult<std::vector<float>> BertEmbedder::encode(std::string_view text) const {
    // Preset to an error so the caller gets a failure rather than an empty vector if the lambda
    // does not run.
    EmbedResult<std::vector<float>> result = fail(EmbedError::thread_pool("encode did not run"));
    // The model gets the same pool, so its products are split over the threads this call is
    // already running on.
    pool_->run([&] {
        auto enc = tokenize(text);
        if (!enc) result = fail(enc.error());
        else result = model_.forward(enc->ids, enc->attention_mask, pooling_, pool_.get());
    });
    return result;
}

BatchRun BertEmbedder::start_batch(std::span<const std::string> texts) const { return BatchRun(*this, texts); }

EmbedResult<std::vector<std::vector<float>>> BertEmbedder::encode_batch(std::span<const std::string> texts) const {
    // VUV_CHECK returns the first failing step's error, and the vectors done so far are discarded.
    BatchRun run(*this, texts);
    while (!run.finished()) VUV_CHECK(run.step());
    return run.take();
}

// Only the span is kept, so the caller's texts must outlive the run. encodings_ and out_ hold one
// slot per text, indexed by input position.
BatchRun::BatchRun(const BertEmbedder& embedder, std::span<const std::string> texts)
    : embedder_(&embedder), texts_(texts), encodings_(texts.size()), out_(texts.size()) {}

// Each call does one unit of work: one tokenize chunk or one forward pass. This keeps each call
// short for a caller that interleaves other work.
EmbedResult<void> BatchRun::step() {
    if (finished()) return {};
    EmbedResult<void> result;
    const BertEmbedder& e = *embedder_;
    e.pool_->run([&] {
        if (tokenized_ < texts_.size()) {
            const size_t begin = tokenized_, n = std::min(TOKENIZE_CHUNK, texts_.size() - begin);
            // One slot per text, so parallel tasks never write a shared object. The error reported
            // is the lowest-index one, not the first in time.
            std::vector<std::optional<EmbedError>> errors(n);
            e.pool_->parallel_for(n, [&](size_t i) {
                auto enc = e.tokenize(texts_[begin + i]);
                if (enc) encodings_[begin + i] = std::move(*enc);
                else errors[i] = std::move(enc.error());
            });
            for (auto& err : errors)
                if (err) {
                    result = fail(std::move(*err));
                    return;
                }
            // Only advanced once the whole chunk succeeds; a failed chunk leaves tokenized_ where
            // it was.
            tokenized_ = begin + n;
            if (tokenized_ == texts_.size()) plan_passes();
            return;
        }
        // Positions begin..end index order_, which maps each sorted position back to the text's
        // input index.
        auto [begin, end] = passes_[next_pass_];
        std::vector<BertModel::Sequence> group;
        group.reserve(end - begin);
        for (size_t k = begin; k < end; ++k) {
            const Encoding& enc = encodings_[order_[k]];
            group.push_back({enc.ids, enc.attention_mask});
        }
        auto vectors = e.model_.forward_batch(group, e.pooling_, e.pool_.get());
        if (!vectors) {
            result = fail(vectors.error());
            return;
        }
        // Vectors go back to their input positions, so the output order matches texts and not the
        // length order.
        for (size_t k = begin; k < end; ++k) out_[order_[k]] = std::move((*vectors)[k - begin]);
        done_ += end - begin;
        ++next_pass_;
    });
    if (!result) {
        // Nothing more runs after a failure.
        tokenized_ = texts_.size();
        passes_.clear();
        next_pass_ = 0;
    }
    return result;
}

// Shortest first, so that each forward pass holds texts of similar length. A length counts
// the rows the encoder runs: padding at the end (which tokenizer.json may ask for) is not
// run (see forward_batch), so it neither takes room in a pass nor spoils the order.
void BatchRun::plan_passes() {
    // Example: if MAX_BATCH_ROWS were 100 and the texts ran 50, 30 and 40 rows, the order becomes
    // 30, 40, 50. The passes are then [30, 40] with 70 rows and [50] alone.
    order_.resize(texts_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::vector<size_t> rows_of(texts_.size());
    for (size_t i = 0; i < rows_of.size(); ++i) {
        const std::vector<int64_t>& mask = encodings_[i].attention_mask;
        size_t n = mask.size();
        while (n > 1 && mask[n - 1] == 0) --n;
        rows_of[i] = n;
    }
    auto length = [&](size_t i) { return rows_of[i]; };
    // Stable, so texts of equal length keep their input order and the plan is the same on every
    // run.
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return length(a) < length(b); });
    for (size_t begin = 0; begin < order_.size();) {
        size_t end = begin, rows = 0;
        // The end == begin clause puts at least one text in each pass, even one longer than
        // MAX_BATCH_ROWS, so the loop always advances.
        while (end < order_.size() && (end == begin || rows + length(order_[end]) <= MAX_BATCH_ROWS))
            rows += length(order_[end++]);
        passes_.emplace_back(begin, end);
        begin = end;
    }
}

}  // namespace vuv::embed
