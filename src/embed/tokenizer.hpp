// A tokenizer read from a tokenizer.json definition, as far as BERT models need it: the
// added (special) tokens, the BERT normaliser, the BERT pre-tokeniser, the WordPiece
// vocabulary model, the template (or BERT) post-processor, truncation and the padding the
// file asks for. Its output matches the reference tokenizer library id for id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embed/error.hpp"

namespace vuv::embed {

struct Encoding {
    std::vector<int64_t> ids;
    std::vector<int64_t> attention_mask;  // 1 for real tokens, 0 for padding
};

class Tokenizer {
public:
    static EmbedResult<Tokenizer> from_file(const std::filesystem::path& path);
    static EmbedResult<Tokenizer> from_json(std::string_view json_text);

    // Total length including the special tokens; longest first, cut from the right.
    EmbedResult<void> set_truncation(size_t max_length);

    // text must be valid UTF-8 (callers pass Python str data).
    EmbedResult<Encoding> encode(std::string_view text) const;

    size_t vocab_size() const { return vocab_.size(); }

    struct AddedToken {
        std::u32string content;
        int64_t id;
        bool single_word, lstrip, rstrip, normalized;
    };
    struct TemplatePiece {
        bool is_sequence;
        std::vector<int64_t> ids;  // special token ids (empty for the sequence)
    };

private:
    void append_word_pieces(const std::u32string& word, std::vector<int64_t>& out) const;
    void tokenize_normalized(const std::u32string& text, std::vector<int64_t>& out) const;
    void split_on_added(const std::u32string& text, bool normalized_pass, std::vector<int64_t>& out) const;
    std::u32string normalize(const std::u32string& text) const;

    // Normaliser (BertNormalizer); has_normalizer false means the text is used as is.
    bool has_normalizer_ = false;
    bool clean_text_ = true, chinese_chars_ = true, strip_accents_ = true, lowercase_ = true;
    bool has_pre_tokenizer_ = false;

    std::unordered_map<std::string, int64_t> vocab_;
    std::string prefix_ = "##";
    int64_t unk_id_ = -1;
    std::string unk_token_;
    size_t max_chars_per_word_ = 100;

    std::vector<AddedToken> added_;
    std::vector<TemplatePiece> single_template_;
    size_t special_count_ = 0;

    size_t truncate_to_ = 0;  // 0 = no truncation

    enum class Padding { None, Fixed, BatchLongest };
    Padding padding_ = Padding::None;
    size_t pad_length_ = 0;
    size_t pad_multiple_ = 0;
    bool pad_left_ = false;
    int64_t pad_id_ = 0;
};

}  // namespace vuv::embed
