/*
 * Turns text into BERT-style WordPiece token ids as configured by a tokenizer.json. from_json
 * reads the vocabulary, the normaliser flags, the pre-tokenizer, the added tokens, a
 * single-sequence post-processor template and padding. encode decodes the UTF-8 text and runs
 * split_on_added twice. The first pass runs on the raw text and matches added tokens that are not
 * normalised. Each gap between matches is normalised and split again for normalised added tokens.
 * The remaining text goes to tokenize_normalized and then to the greedy longest-match
 * append_word_pieces. Truncation set by set_truncation, then the template, then padding are
 * applied last.
 */
#include "embed/tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utf8.hpp"

namespace vuv::embed {

namespace {

using json = nlohmann::json;

// ---- Unicode helpers. The reference library uses the White_Space property for
// whitespace and the general categories for controls and punctuation.

bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_unicode_space(c); }

// Controls, format characters, private use and surrogates. Unassigned code points are not
// counted: the reference tokenizer keeps them (they become unknown words).
bool is_other_category(char32_t c) {
    // Cc, Cf, Co and Cs are the control, format, private-use and surrogate categories. Cn,
    // unassigned, falls to the default and is not counted.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS: return true;
        default: return false;
    }
}

bool is_bert_control(char32_t c) {
    // Tab, newline and carriage return are excluded here so that clean_text turns them into spaces
    // instead of dropping them.
    if (c == '\t' || c == '\n' || c == '\r') return false;
    return is_other_category(c);
}

bool is_bert_punctuation(char32_t c) {
    if (c < 0x80) {
        // Every printable ASCII character that is not a letter, digit or space counts as
        // punctuation, including symbols such as $, +, ^ and ~ that Unicode does not class as P.
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO: return true;
        default: return false;
    }
}

bool is_chinese_char(char32_t c) {
    // Code points in these ranges get spaces on both sides in normalize, so each becomes a word of
    // its own.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_word_char(char32_t c) {
    // Letters, numbers, marks and connector punctuation count as word characters. single_word
    // added tokens use this to refuse a match that touches a word.
    if (c == '_') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_PC: return true;
        default: return false;
    }
}

// Canonical decomposition (NFD) with canonical ordering of combining marks.
std::u32string nfd(const std::u32string& s) {
    std::u32string out;
    out.reserve(s.size());
    // Decompose char by char, then reorder runs of non-starters by combining class
    // (a stable sort, as canonical ordering requires).
    std::vector<utf8proc_int32_t> dec;
    dec.reserve(s.size());
    // Decomposes each code point on its own into a buffer of 32, then appends the pieces.
    for (char32_t ch : s) {
        auto c = static_cast<utf8proc_int32_t>(ch);
        utf8proc_int32_t tmp[32];
        int last_bound = 0;
        utf8proc_ssize_t n = utf8proc_decompose_char(c, tmp, 32, UTF8PROC_DECOMPOSE, &last_bound);
        // A negative result is an error and one above 32 means the buffer was too small; either
        // way the code point is kept as it is.
        if (n < 0 || n > 32) {
            dec.push_back(c);
        } else {
            dec.insert(dec.end(), tmp, tmp + n);
        }
    }
    size_t i = 0;
    while (i < dec.size()) {
        // Starters, with combining class 0, stay in place; only maximal runs of non-starters are
        // sorted.
        if (utf8proc_get_property(dec[i])->combining_class == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < dec.size() && utf8proc_get_property(dec[j])->combining_class != 0) ++j;
        // A stable sort keeps marks of equal class in their order; for example, a, U+0301 (class
        // 230), U+0323 (class 220) becomes a, U+0323, U+0301.
        std::stable_sort(dec.begin() + i, dec.begin() + j, [](auto a, auto b) {
            return utf8proc_get_property(a)->combining_class < utf8proc_get_property(b)->combining_class;
        });
        i = j;
    }
    for (auto c : dec) out.push_back(static_cast<char32_t>(c));
    return out;
}

EmbedError tok_error(std::string d) { return EmbedError::tokenizer(std::move(d)); }

// A missing or null key gives the default; any other non-boolean value is an error.
Result<bool, EmbedError> get_bool(const json& obj, const char* key, bool dflt) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return dflt;
    if (!it->is_boolean()) return fail(tok_error(std::string(key) + " is not a boolean"));
    return it->get<bool>();
}

Result<int64_t, EmbedError> get_id(const json& v, const std::string& what) {
    // Rejects non-integers and negative values, so every id read from the file is at least 0.
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return fail(tok_error(what + " is not a token id"));
    return v.get<int64_t>();
}

}  // namespace

EmbedResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(tok_error("cannot open " + path.string() + ": " + std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    // bad() reports a read failure, not an empty file; empty text then fails in from_json as
    // non-JSON.
    if (in.bad()) return fail(tok_error("cannot read " + path.string()));
    return from_json(ss.str());
}

EmbedResult<Tokenizer> Tokenizer::from_json(std::string_view text) {
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return fail(tok_error("tokenizer.json is not a JSON object"));
    Tokenizer t;

    // Model: WordPiece.
    auto model_it = root.find("model");
    if (model_it == root.end() || !model_it->is_object()) return fail(tok_error("tokenizer.json has no model"));
    const json& model = *model_it;
    // A model with no type is accepted as WordPiece.
    if (auto ty = model.find("type"); ty != model.end() && *ty != "WordPiece")
        return fail(tok_error("unsupported model type " + ty->dump() + " (only WordPiece is supported)"));
    auto vocab_it = model.find("vocab");
    if (vocab_it == model.end() || !vocab_it->is_object()) return fail(tok_error("WordPiece model has no vocab"));
    t.vocab_.reserve(vocab_it->size());
    for (auto it = vocab_it->begin(); it != vocab_it->end(); ++it)
        t.vocab_[it.key()] = VUV_TRY(get_id(it.value(), "vocab entry " + it.key()));
    if (auto it = model.find("continuing_subword_prefix"); it != model.end() && !it->is_null()) {
        if (!it->is_string()) return fail(tok_error("continuing_subword_prefix is not a string"));
        t.prefix_ = it->get<std::string>();
    }
    if (auto it = model.find("max_input_chars_per_word"); it != model.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return fail(tok_error("max_input_chars_per_word is not a count"));
        t.max_chars_per_word_ = it->get<uint64_t>();
    }
    t.unk_token_ = "[UNK]";
    if (auto it = model.find("unk_token"); it != model.end()) {
        if (!it->is_string()) return fail(tok_error("unk_token is not a string"));
        t.unk_token_ = it->get<std::string>();
    }
    // If the unknown token is not in the vocabulary, unk_id_ is not set here. encode reports any
    // negative id as a missing unknown token.
    if (auto it = t.vocab_.find(t.unk_token_); it != t.vocab_.end()) t.unk_id_ = it->second;

    // Normaliser.
    if (auto it = root.find("normalizer"); it != root.end() && !it->is_null()) {
        if (!it->is_object() || it->value("type", "") != "BertNormalizer")
            return fail(tok_error("unsupported normalizer " + it->value("type", std::string("?"))));
        t.has_normalizer_ = true;
        t.clean_text_ = VUV_TRY(get_bool(*it, "clean_text", true));
        t.chinese_chars_ = VUV_TRY(get_bool(*it, "handle_chinese_chars", true));
        t.lowercase_ = VUV_TRY(get_bool(*it, "lowercase", true));
        // strip_accents defaults to the lowercase setting; for example, lowercase false with no
        // strip_accents keeps accents.
        t.strip_accents_ = VUV_TRY(get_bool(*it, "strip_accents", t.lowercase_));
    }
    if (auto it = root.find("pre_tokenizer"); it != root.end() && !it->is_null()) {
        if (!it->is_object() || it->value("type", "") != "BertPreTokenizer")
            return fail(tok_error("unsupported pre_tokenizer " + it->value("type", std::string("?"))));
        t.has_pre_tokenizer_ = true;
    }

    // Added tokens, matched in the text before anything else.
    if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
        if (!it->is_array()) return fail(tok_error("added_tokens is not a list"));
        for (const json& a : *it) {
            if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id"))
                return fail(tok_error("malformed added token " + a.dump()));
            AddedToken tok{vuv::decode_utf8(a["content"].get<std::string>()),
                           VUV_TRY(get_id(a["id"], "added token id")),
                           VUV_TRY(get_bool(a, "single_word", false)),
                           VUV_TRY(get_bool(a, "lstrip", false)),
                           VUV_TRY(get_bool(a, "rstrip", false)),
                           VUV_TRY(get_bool(a, "normalized", false))};
            // An empty token would match at every position without moving forward, so it is
            // dropped.
            if (!tok.content.empty()) t.added_.push_back(std::move(tok));
        }
    }

    // Post-processor: the single-sequence template.
    if (auto it = root.find("post_processor"); it != root.end() && !it->is_null()) {
        std::string type = it->is_object() ? it->value("type", "") : "";
        if (type == "TemplateProcessing") {
            const json& specials = (*it)["special_tokens"];
            const json& single = (*it)["single"];
            if (!single.is_array()) return fail(tok_error("TemplateProcessing has no single template"));
            for (const json& piece : single) {
                if (piece.contains("Sequence")) {
                    // A Sequence piece marks where the encoded text goes in the template.
                    t.single_template_.push_back({true, {}});
                } else if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id") &&
                           piece["SpecialToken"]["id"].is_string()) {
                    std::string name = piece["SpecialToken"]["id"].get<std::string>();
                    if (!specials.is_object() || !specials.contains(name) || !specials[name].contains("ids") ||
                        !specials[name]["ids"].is_array())
                        return fail(tok_error("template special token " + name + " is not defined"));
                    TemplatePiece p{false, {}};
                    for (const json& id : specials[name]["ids"]) p.ids.push_back(VUV_TRY(get_id(id, name)));
                    // special_count_ counts every template id; truncation uses it to leave room
                    // for them.
                    t.special_count_ += p.ids.size();
                    t.single_template_.push_back(std::move(p));
                } else {
                    return fail(tok_error("malformed template piece " + piece.dump()));
                }
            }
        } else if (type == "BertProcessing") {
            const json& cls = (*it)["cls"];
            const json& sep = (*it)["sep"];
            if (!cls.is_array() || cls.size() != 2 || !sep.is_array() || sep.size() != 2)
                return fail(tok_error("malformed BertProcessing"));
            t.single_template_ = {
                {false, {VUV_TRY(get_id(cls[1], "cls"))}}, {true, {}}, {false, {VUV_TRY(get_id(sep[1], "sep"))}}};
            t.special_count_ = 2;
        } else {
            return fail(tok_error("unsupported post_processor " + type));
        }
    }
    // Without a post-processor, the output is just the sequence.
    if (t.single_template_.empty()) t.single_template_.push_back({true, {}});

    // Padding exactly as the file sets it.
    if (auto it = root.find("padding"); it != root.end() && !it->is_null()) {
        const json& p = *it;
        const json& strategy = p["strategy"];
        if (strategy.is_string() && strategy == "BatchLongest") {
            // With one sequence, BatchLongest pads to the encoding's own length, so only
            // pad_multiple_ can add pads in encode.
            t.padding_ = Padding::BatchLongest;
        } else if (strategy.is_object() && strategy.contains("Fixed") && strategy["Fixed"].is_number_unsigned()) {
            t.padding_ = Padding::Fixed;
            t.pad_length_ = strategy["Fixed"].get<uint64_t>();
        } else {
            return fail(tok_error("unsupported padding strategy " + strategy.dump()));
        }
        // Any direction other than "Left" pads on the right.
        t.pad_left_ = p.value("direction", "Right") == "Left";
        if (auto m = p.find("pad_to_multiple_of"); m != p.end() && m->is_number_unsigned())
            t.pad_multiple_ = m->get<uint64_t>();
        if (auto id = p.find("pad_id"); id != p.end()) t.pad_id_ = VUV_TRY(get_id(*id, "pad_id"));
    }
    return t;
}

EmbedResult<void> Tokenizer::set_truncation(size_t max_length) {
    // The limit must hold at least the special tokens; for example, with 2 specials a limit of 1
    // fails.
    if (max_length < special_count_)
        return fail(tok_error("truncation error: max length " + std::to_string(max_length) + " is shorter than the " +
                              std::to_string(special_count_) + " special tokens"));
    truncate_to_ = max_length;
    return {};
}

std::u32string Tokenizer::normalize(const std::u32string& text) const {
    // With no normaliser, the text reaches pre-tokenisation unchanged.
    if (!has_normalizer_) return text;
    std::u32string s;
    s.reserve(text.size() + 8);
    for (char32_t c : text) {
        if (clean_text_) {
            // clean_text drops NUL, U+FFFD and control characters, and maps every whitespace to a
            // plain space.
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (is_bert_whitespace(c)) c = U' ';
        }
        if (chinese_chars_ && is_chinese_char(c)) {
            s.push_back(U' ');
            s.push_back(c);
            s.push_back(U' ');
        } else {
            s.push_back(c);
        }
    }
    if (strip_accents_) {
        // Accents are stripped by decomposing to NFD and removing nonspacing marks (Mn); for
        // example, é becomes e plus U+0301, which leaves e.
        std::u32string d = nfd(s);
        s.clear();
        for (char32_t c : d)
            if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_MN) s.push_back(c);
    }
    if (lowercase_) {
        std::u32string l;
        l.reserve(s.size());
        for (char32_t c : s) {
            if (c == 0x130) {  // the one unconditional multi-character lower-case mapping
                l.push_back(U'i');
                l.push_back(0x307);
            } else {
                // Every other character is lowercased one code point to one code point.
                l.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
            }
        }
        s = std::move(l);
    }
    return s;
}

void Tokenizer::append_word_pieces(const std::u32string& word, std::vector<int64_t>& out) const {
    // The limit counts code points; a longer word becomes a single unknown token.
    if (word.size() > max_chars_per_word_) {
        out.push_back(unk_id_);
        return;
    }
    std::string utf8;
    // bounds[k] is the UTF-8 byte offset of character k, so a character range maps to a byte
    // substring.
    std::vector<size_t> bounds{0};  // byte offset of each character boundary
    for (char32_t c : word) {
        vuv::append_utf8(utf8, c);
        bounds.push_back(utf8.size());
    }
    size_t first_piece = out.size();
    size_t start = 0;  // in characters
    std::string candidate;
    while (start < word.size()) {
        size_t end = word.size();
        int64_t found = -1;
        // Shrinks the candidate one character at a time from the right until the vocabulary has
        // it, so the longest match from start wins.
        while (start < end) {
            candidate.clear();
            // Every piece after the first carries the continuing-subword prefix; for example,
            // "unaffable" can become "un", "##aff", "##able" when those are in the vocabulary.
            if (start > 0) candidate += prefix_;
            candidate.append(utf8, bounds[start], bounds[end] - bounds[start]);
            if (auto it = vocab_.find(candidate); it != vocab_.end()) {
                found = it->second;
                break;
            }
            --end;
        }
        if (found < 0) {  // one unknown piece makes the whole word unknown
            out.resize(first_piece);
            out.push_back(unk_id_);
            return;
        }
        out.push_back(found);
        // The next piece starts where the match ended.
        start = end;
    }
}

void Tokenizer::tokenize_normalized(const std::u32string& text, std::vector<int64_t>& out) const {
    if (!has_pre_tokenizer_) {
        // Without a pre-tokenizer, the whole text is one word.
        if (!text.empty()) append_word_pieces(text, out);
        return;
    }
    std::u32string word;
    for (char32_t c : text) {
        // Spaces end a word; each punctuation character becomes a word by itself, splitting words
        // around it.
        if (is_unicode_space(c)) {
            if (!word.empty()) append_word_pieces(word, out);
            word.clear();
        } else if (is_bert_punctuation(c)) {
            if (!word.empty()) append_word_pieces(word, out);
            word.assign(1, c);
            append_word_pieces(word, out);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) append_word_pieces(word, out);
}

// Splits text on added tokens (those matched on the raw text in the first pass, those
// matched on normalised text in the second), leftmost and then longest match first.
void Tokenizer::split_on_added(const std::u32string& text, bool normalized_pass, std::vector<int64_t>& out) const {
    size_t seg_start = 0;
    size_t i = 0;
    // In the raw pass, each gap is normalised and searched again for normalised added tokens. In
    // the normalised pass, gaps go straight to WordPiece.
    auto flush = [&](size_t end) {
        if (end <= seg_start) return;
        std::u32string piece = text.substr(seg_start, end - seg_start);
        if (normalized_pass) tokenize_normalized(piece, out);
        else split_on_added(normalize(piece), true, out);
    };
    while (i < text.size()) {
        const AddedToken* best = nullptr;
        for (const AddedToken& a : added_) {
            // Each pass considers only the added tokens whose normalized flag matches it.
            if (a.normalized != normalized_pass) continue;
            if (text.compare(i, a.content.size(), a.content) != 0) continue;
            if (a.single_word) {
                size_t e = i + a.content.size();
                // A single_word token is skipped when a word character touches either end of it.
                if ((i > 0 && is_word_char(text[i - 1])) || (e < text.size() && is_word_char(text[e]))) continue;
            }
            // The strict comparison keeps the earlier token of the list when two matches are the
            // same length.
            if (!best || a.content.size() > best->content.size()) best = &a;
        }
        if (!best) {
            ++i;
            continue;
        }
        size_t b = i, e = i + best->content.size();
        // lstrip absorbs spaces before the match, but never reaches back past the end of the
        // previous match.
        if (best->lstrip)
            while (b > seg_start && is_unicode_space(text[b - 1])) --b;
        // rstrip absorbs the spaces after the match, so they are not part of the next gap.
        if (best->rstrip)
            while (e < text.size() && is_unicode_space(text[e])) ++e;
        flush(b);
        out.push_back(best->id);
        i = seg_start = e;
    }
    flush(text.size());
}

EmbedResult<Encoding> Tokenizer::encode(std::string_view text) const {
    std::vector<int64_t> seq;
    split_on_added(vuv::decode_utf8(text), false, seq);
    for (int64_t id : seq)
        if (id < 0) return fail(tok_error("WordPiece error: Missing " + unk_token_ + " token from the vocabulary"));
    // The text is cut, never the specials; for example, a limit of 8 with 2 specials and 10 text
    // ids keeps 6.
    if (truncate_to_ > 0 && seq.size() + special_count_ > truncate_to_) seq.resize(truncate_to_ - special_count_);

    Encoding enc;
    enc.ids.reserve(seq.size() + special_count_);
    for (const TemplatePiece& p : single_template_) {
        if (p.is_sequence) enc.ids.insert(enc.ids.end(), seq.begin(), seq.end());
        else enc.ids.insert(enc.ids.end(), p.ids.begin(), p.ids.end());
    }
    // Every real token, special ones included, gets mask 1; padding gets 0.
    enc.attention_mask.assign(enc.ids.size(), 1);

    if (padding_ != Padding::None) {
        size_t target = padding_ == Padding::Fixed ? pad_length_ : enc.ids.size();
        // Rounds the target up to the multiple; for example, 13 with a multiple of 8 gives 16.
        if (pad_multiple_ > 0 && target % pad_multiple_ != 0) target += pad_multiple_ - target % pad_multiple_;
        // A fixed length shorter than the encoding adds nothing and does not truncate.
        if (target > enc.ids.size()) {
            size_t n = target - enc.ids.size();
            auto ids_at = pad_left_ ? enc.ids.begin() : enc.ids.end();
            enc.ids.insert(ids_at, n, pad_id_);
            auto mask_at = pad_left_ ? enc.attention_mask.begin() : enc.attention_mask.end();
            enc.attention_mask.insert(mask_at, n, 0);
        }
    }
    return enc;
}

}  // namespace vuv::embed
