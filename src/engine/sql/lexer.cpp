/*
 * Turns SQL text into a flat vector of Tokens in one left-to-right pass over its decoded code
 * points. The private Lexer class holds those code points and the growing token list. run() picks
 * a branch by the current code point, and each branch pushes at most one token and moves the index
 * past what it consumed. tokenize() runs it to the end of the text, while leading_word() stops
 * after the first token. Keyword membership is a binary search over a table sorted at compile
 * time. token_value() and token_type_name() give the text and kind name that the parser joins and
 * quotes in its messages.
 */
#include "engine/sql/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/quoted.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

// Sorted so that membership is a binary search.
constexpr std::array<std::string_view, 55> kKeywords = [] {
    std::array<std::string_view, 55> words = {
        "SELECT",        "INSERT",   "UPDATE",  "DELETE",   "FROM",    "WHERE",  "AND",   "OR",    "NOT",      "IS",
        "NULL",          "IN",       "LIKE",    "LIMIT",    "INTO",    "VALUES", "SET",   "ON",    "CONFLICT", "DO",
        "NOTHING",       "EXCLUDED", "CREATE",  "TABLE",    "IF",      "EXISTS", "INDEX", "ALTER", "ADD",      "COLUMN",
        "PRAGMA",        "BEGIN",    "COMMIT",  "ROLLBACK", "INTEGER", "TEXT",   "REAL",  "BLOB",  "PRIMARY",  "KEY",
        "AUTOINCREMENT", "UNIQUE",   "DEFAULT", "ORDER",    "BY",      "ASC",    "DESC",  "COUNT", "SUM",      "MIN",
        "MAX",           "IGNORE",   "REPLACE", "TRUE",     "FALSE"};
    // std::sort is constexpr in C++20, so the table is sorted at compile time, and the list above
    // may be kept in any order without breaking is_keyword's binary search.
    std::sort(words.begin(), words.end());
    return words;
}();

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
bool is_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Lexer {
public:
    // The whole text is decoded before lexing, so every index below counts code points, not bytes;
    // slice() encodes a range back to UTF-8.
    explicit Lexer(std::string_view text) : cps_(decode_utf8(text)) {}

    // Stops once max_tokens tokens are read (the Eof token is added only when the text
    // ends first).
    EngineResult<std::vector<Token>> run(size_t max_tokens = SIZE_MAX) {
        const size_t n = cps_.size();
        size_t i = 0;
        while (i < n) {
            // The limit is checked before the next code point is read, so with max_tokens 1 the
            // text "SELECT x" yields [SELECT] with no Eof token, while "SELECT" alone reaches the
            // end of the loop and gets its Eof.
            if (tokens_.size() >= max_tokens) return std::move(tokens_);
            char32_t c = cps_[i];
            char32_t next = i + 1 < n ? cps_[i + 1] : 0;
            bool has_next = i + 1 < n;
            // A "--" comment is skipped up to but not including the newline, which the next
            // iteration handles like any other code point.
            if (is_unicode_space(c)) {
                ++i;
            } else if (c == '-' && has_next && next == '-') {
                while (i < n && cps_[i] != '\n') ++i;
            } else if (c == '(' || c == ')' || c == '*' || c == ',' || c == '.' || c == ';') {
                // Each of these six characters is its own Punct token; "." is one too, so "t.col"
                // lexes as Ident, Punct, Ident, and "1.x" as Integer, Punct, Ident.
                push(TokenKind::Punct, std::string(1, static_cast<char>(c)));
                ++i;
            } else if (c == '!' || c == '<' || c == '>' || c == '=') {
                std::string two;
                if (has_next) {
                    // Only these two-character pairs are one operator: "!=", "<=", "<>", ">=" and
                    // "==". Any other follower leaves the first character to stand alone.
                    if ((c == '!' && next == '=') || (c == '<' && (next == '=' || next == '>')) ||
                        (c == '>' && next == '=') || (c == '=' && next == '=')) {
                        two = {static_cast<char>(c), static_cast<char>(next)};
                    }
                }
                if (!two.empty()) {
                    // "==" is stored as "=", so the parser sees a single spelling of equality;
                    // "<>" and "!=" are both kept as written.
                    push(TokenKind::Op, two == "==" ? "=" : two);
                    i += 2;
                } else if (c == '!') {
                    // A '!' that is not followed by '=' has no meaning of its own, so it fails
                    // with the text that starts there.
                    return fail(error_at(i));
                } else {
                    push(TokenKind::Op, std::string(1, static_cast<char>(c)));
                    ++i;
                }
            } else if (c == '?') {
                push(TokenKind::Placeholder, "");
                ++i;
            } else if (c == ':') {
                // A named parameter must start with a letter or an underscore, so ":1" and a bare
                // ":" fail. For example, ":user_id" becomes NamedParam "user_id".
                if (!has_next || !(is_ascii_letter(next) || next == '_')) return fail(error_at(i));
                size_t j = i + 1;
                while (j < n && is_word_char(cps_[j])) ++j;
                push(TokenKind::NamedParam, slice(i + 1, j));
                i = j;
            } else if (is_ascii_digit(c)) {
                i = VUV_TRY(number(i));
            } else if (c == '\'') {
                size_t j = i + 1;
                bool closed = false;
                while (j < n) {
                    // A backslash skips the code point after it, so 'it\'s' is a single String
                    // token whose text keeps the backslash and both outer quotes; the escape
                    // itself is not decoded here.
                    if (cps_[j] == '\\') {
                        j += 2;
                        continue;
                    }
                    if (cps_[j] == '\'') {
                        closed = true;
                        break;
                    }
                    ++j;
                }
                // Reaching the end of the text without an unescaped closing quote fails at the
                // opening quote.
                if (!closed) return fail(error_at(i));
                push(TokenKind::String, slice(i, j + 1));
                i = j + 1;
            } else if ((c == 'X' || c == 'x') && has_next && next == '\'' && blob_end(i)) {
                // blob_end() has already been found to hold a value by the condition above. For
                // example, x'0A' is one Blob token "x'0A'", while X'0G' fails that condition and
                // lexes as Ident X followed by String '0G'.
                size_t j = *blob_end(i);
                push(TokenKind::Blob, slice(i, j + 1));
                i = j + 1;
            } else if (c == '[') {
                size_t j = i + 1;
                while (j < n && cps_[j] != ']') ++j;
                // Both an unclosed "[" and an empty "[]" fail; otherwise the bracketed text,
                // spaces included, becomes an Ident without its brackets and is never taken for a
                // keyword.
                if (j >= n || j == i + 1) return fail(error_at(i));
                push(TokenKind::Ident, slice(i + 1, j));
                i = j + 1;
            } else if (is_ascii_letter(c) || c == '_') {
                size_t j = i;
                while (j < n && is_word_char(cps_[j])) ++j;
                std::string word = slice(i, j);
                // Keyword matching ignores ASCII case, but the token keeps the word as written;
                // the parser upper-cases it again when it compares.
                TokenKind kind = is_keyword(word) ? TokenKind::Keyword : TokenKind::Ident;
                push(kind, std::move(word));
                i = j;
            } else {
                return fail(error_at(i));
            }
        }
        // Eof is pushed only when the whole text was consumed, which the parser's peek and advance
        // rely on to find the last token.
        push(TokenKind::Eof, "");
        return std::move(tokens_);
    }

private:
    std::string slice(size_t from, size_t to) const { return encode_utf8(cps_.data() + from, cps_.data() + to); }

    void push(TokenKind kind, std::string text) {
        Token t;
        t.kind = kind;
        t.text = std::move(text);
        tokens_.push_back(std::move(t));
    }

    EngineError error_at(size_t start) const {
        // The message quotes at most 20 code points from the failing position, or fewer near the
        // end of the text.
        size_t end = std::min(cps_.size(), start + 20);
        return EngineError::general("unexpected token near: " + vuv::quoted(slice(start, end)));
    }

    // Position of the closing quote of a blob literal starting at i, or nothing when the
    // text there is not a blob (it is then lexed as a word followed by a string).
    std::optional<size_t> blob_end(size_t i) const {
        // Starts after the X and its opening quote. X'' gives the position of the second quote at
        // once, which is an empty blob.
        size_t j = i + 2;
        while (j < cps_.size()) {
            // Hex digits are the only code points allowed before the closing quote; the parser
            // later rejects an odd count of them.
            if (cps_[j] == '\'') return j;
            // Reaching the last code point without a closing quote: not a blob.
            if (!is_hex_digit(cps_[j]) || j + 1 >= cps_.size()) return std::nullopt;
            ++j;
        }
        return std::nullopt;
    }

    EngineResult<size_t> number(size_t i) {
        const size_t n = cps_.size();
        size_t j = i;
        while (j < n && is_ascii_digit(cps_[j])) ++j;
        // A fraction needs a digit after the dot: "12.5" is one Real, while "12." gives Integer 12
        // and Punct ".", and "1.5.2" gives Real 1.5, Punct and Integer 2. With no leading digit,
        // ".5" is Punct then Integer.
        if (j + 1 < n && cps_[j] == '.' && is_ascii_digit(cps_[j + 1])) {
            size_t k = j + 1;
            while (k < n && is_ascii_digit(cps_[k])) ++k;
            std::string text = slice(i, k);
            auto value = parse_f64_text(text);
            Token t;
            t.kind = TokenKind::Real;
            // If the decimal text does not parse as a double, the token's value is 0.0 instead of
            // an error.
            t.real = value ? *value : 0.0;
            tokens_.push_back(std::move(t));
            return k;
        }
        std::string digits = slice(i, j);
        // A digit run that does not fit in a signed 64-bit integer, such as 9223372036854775808,
        // fails here; the lexer has no minus sign, so no negative literal is ever read.
        auto value = parse_i64_strict(digits);
        if (!value) return fail(EngineError::general("invalid integer literal: " + vuv::quoted(digits)));
        Token t;
        t.kind = TokenKind::Integer;
        t.integer = *value;
        tokens_.push_back(std::move(t));
        return j;
    }

    std::u32string cps_;  // the statement's code points (invalid bytes as U+FFFD)
    std::vector<Token> tokens_;
};

}  // namespace

bool is_keyword(std::string_view word) {
    // AUTOINCREMENT, at 13 letters, is the longest keyword, so any longer word is rejected before
    // it is upper-cased.
    if (word.size() > 13) return false;
    std::string upper = ascii_upper(word);
    return std::binary_search(kKeywords.begin(), kKeywords.end(), std::string_view(upper));
}

std::string_view token_type_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::Keyword: return "KEYWORD";
        case TokenKind::Ident: return "IDENT";
        case TokenKind::Integer: return "INTEGER";
        case TokenKind::Real: return "REAL";
        case TokenKind::String: return "STRING";
        case TokenKind::Blob: return "BLOB";
        case TokenKind::Placeholder: return "PLACEHOLDER";
        case TokenKind::NamedParam: return "NAMED_PARAM";
        case TokenKind::Op: return "OP";
        case TokenKind::Punct: return "PUNCT";
        case TokenKind::Eof: return "EOF";
    }
    // Reached only for a value outside the enumerators, which the switch above does not cover.
    return "EOF";
}

std::string token_value(const Token& token) {
    switch (token.kind) {
        case TokenKind::Integer: return std::to_string(token.integer);
        // A Real keeps only its double, so its text is rebuilt: 1.50 in the source joins as its
        // shortest plain decimal, not as written.
        case TokenKind::Real: return shortest_plain_decimal(token.real);
        case TokenKind::Placeholder: return "?";
        case TokenKind::NamedParam: return ":" + token.text;
        case TokenKind::Eof: return "";
        default: return token.text;
    }
}

EngineResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

std::string leading_word(std::string_view text) {
    // Lexing only one token means a fault later in the text cannot make this fail; a failure in
    // the first token gives an empty string.
    auto tokens = Lexer(text).run(1);
    if (!tokens || tokens->empty() || !tokens->front().is_word()) return {};
    return ascii_upper(tokens->front().text);
}

}  // namespace vuv::engine
