// The write filter and the RawConn gate: the parts of the connection that look at a
// statement's text before anything runs.
//
// The write filter classifies a text by its first token as the parser will read it (after
// white space and "--" comments, a bare or [bracketed] word). Testing fixed prefixes
// instead ("INSERT " with one blank) lets "INSERT\nINTO ..." or a text opening with a
// comment through a read-only or query_only handle.
#include <memory>
#include <string>
#include <utility>

#include "engine/session/conn.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/session/pragma.hpp"

namespace vuv::engine {

bool is_write_sql(std::string_view text) {
    const std::string word = leading_word(text);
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
