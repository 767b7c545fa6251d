#pragma once

#include <string>
#include <string_view>

/// Unicode-aware text helpers for command-line values, which arrive as UTF-8
/// bytes. Bytes that are not valid UTF-8 are never altered or dropped.
namespace bramble::unicode {

/// True for the Unicode White_Space characters (spaces, tabs, line feeds and
/// the other line breaks, U+00A0, U+2028, U+3000, ...).
bool isWhitespaceOrNewline(char32_t codePoint);

/// `text` without leading and trailing white space and line breaks. Trimming
/// stops at a byte sequence that is not valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

/// Full Unicode lower-case mapping (one code point may become several, as
/// U+0130 does). Invalid byte sequences are copied unchanged.
std::string toLower(std::string_view text);

}  // namespace bramble::unicode
