// The write filter and the RawConn gate: the parts of the connection that look at a
// statement's text before anything runs.
//
// The write filter classifies a text by its first word as the parser will read it (after
// white space and "--" comments, a bare or [bracketed] word). Testing fixed prefixes
// instead ("INSERT " with one blank) lets "INSERT\nINTO ..." or a text opening with a
// comment through a read-only or query_only handle.
#include <memory>
#include <string>
#include <utility>

#include "engine/session/conn.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/session/pragma.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string first_statement_word(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // Invalid bytes decode as U+FFFD, which is not white space, so the scan stops
        // there; an overlong form of a blank is invalid and stops it too.
        const vuv::Utf8Char c = vuv::decode_utf8_char(text, i);
        if (is_unicode_space(c.code_point)) {
            i += c.length;
        } else if (text[i] == '-' && i + 1 < n && text[i + 1] == '-') {
            while (i < n && text[i] != '\n') ++i;
        } else {
            break;
        }
    }
    if (i >= n) return {};
    if (text[i] == '[') {
        const size_t close = text.find(']', i + 1);
        if (close == std::string_view::npos || close == i + 1) return {};
        return ascii_upper(text.substr(i + 1, close - i - 1));
    }
    if (!is_word_start(text[i])) return {};
    size_t j = i;
    while (j < n && is_word_char(text[j])) ++j;
    return ascii_upper(text.substr(i, j - i));
}

bool is_write_sql(std::string_view upper) {
    const std::string word = first_statement_word(upper);
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "CREATE" || word == "ALTER" ||
           word == "DROP";
}

RawConn::Gate RawConn::gate(bool& query_only, std::string_view sql) {
    const std::string_view trimmed = trim_unicode_space(sql);
    const std::string upper = ascii_upper(trimmed);
    if (upper.size() > 16 && upper.starts_with("PRAGMA QUERY_ONLY")) {
        if (upper.find('=') != std::string::npos) {
            const std::string value = pragma_rhs(upper);
            query_only = value == "1" || value == "TRUE" || value == "ON";
            return Gate{GateKind::Handled, false, {}};
        }
        return Gate{GateKind::Report, query_only, {}};
    }
    if (query_only && is_write_sql(upper)) return Gate{GateKind::Refused, false, {}};
    return Gate{GateKind::Pass, false, std::string(trimmed)};
}

}  // namespace vuv::engine
