#include "common/quoted.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "common/utf8.hpp"

namespace vuv {

namespace {

bool is_grapheme_extend(utf8proc_int32_t cp, const utf8proc_property_t* prop) {
    // Grapheme_Cluster_Break=Extend is Grapheme_Extend plus the emoji skin-tone
    // modifiers; those modifiers are ordinary printable symbols, so leave them be.
    if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;
    return prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

bool is_printable(utf8proc_int32_t cp, const utf8proc_property_t* prop) {
    switch (prop->category) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: return false;
        // Among the space separators only U+0020 stays as itself; U+00A0, U+3000 and the others
        // are escaped.
        case UTF8PROC_CATEGORY_ZS: return cp == 0x20;
        default: return true;
    }
}

void append_hex_escape(std::string& out, utf8proc_int32_t cp) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8_char(text, pos);
        if (!c.valid) {
            append_hex_escape(out, 0xFFFD);
            ++pos;
            continue;
        }
        const auto cp = static_cast<utf8proc_int32_t>(c.code_point);
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default: {
                const utf8proc_property_t* prop = utf8proc_get_property(cp);
                // Combining marks print but are still escaped; the skin-tone modifiers are kept
                // out by is_grapheme_extend.
                if (!is_printable(cp, prop) || is_grapheme_extend(cp, prop)) {
                    append_hex_escape(out, cp);
                } else {
                    out.append(text.substr(pos, c.length));
                }
            }
        }
        pos += c.length;
    }
    out.push_back('"');
    return out;
}

}  // namespace vuv
