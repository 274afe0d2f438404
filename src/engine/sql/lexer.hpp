// The lexer: the only place where SQL characters are classified. It knows no arithmetic,
// no unary minus, no exponents, no double-quoted identifiers and no block comments; any
// character it does not know is an error naming the text that starts there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"  // the engine's case rules: ascii_upper, iequals_ascii
#include "common/utf8.hpp"   // the engine's white space: is_unicode_space
#include "engine/types/error.hpp"

namespace vuv::engine {

enum class TokenKind : std::uint8_t {
    Keyword = 0,
    Ident,
    Integer,
    Real,
    String,
    Blob,
    Placeholder,
    NamedParam,
    Op,
    Punct,
    Eof,
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    // Keyword/Ident: the word as written; String/Blob: the whole literal with quotes;
    // NamedParam: the name without the colon; Op: the operator; Punct: its character.
    std::string text;
    std::int64_t integer = 0;  // Integer
    double real = 0;           // Real

    bool is_word() const { return kind == TokenKind::Keyword || kind == TokenKind::Ident; }
    bool is_punct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
};

// The type name used in messages: KEYWORD, IDENT, INTEGER, ...
std::string_view token_type_name(TokenKind kind);

// The text of a token as the parser compares and joins it (a STRING keeps its quotes, a
// REAL is its shortest plain decimal, EOF is empty).
std::string token_value(const Token& token);

// True when the ASCII upper-cased word is one of the 55 keywords.
bool is_keyword(std::string_view word);

// Always ends with an Eof token on success.
EngineResult<std::vector<Token>> tokenize(std::string_view text);
// The statement's first token, ASCII upper-cased, when it is a word (a [bracketed] one
// without its brackets); empty otherwise, or when the text does not lex that far. Only
// that token is read, so a fault later in the text does not hide what the statement is.
std::string leading_word(std::string_view text);

}  // namespace vuv::engine
