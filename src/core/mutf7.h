// Folder names between the server's form (IMAP modified UTF-7, RFC 3501
// 5.1.3) and UTF-8 for people: decoding for display, encoding what is typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ej::core {

// The UTF-8 form of a server folder name. Each "&...-" shift that is not
// valid modified base64 of UTF-16 (bad characters, no closing "-", left-over
// bits, a lone surrogate, an encoded printable ASCII character) is kept as
// it is, so nothing the server sent is ever lost from view.
std::string mutf7_decode(std::string_view name);

// The modified UTF-7 form of a UTF-8 name: "&" becomes "&-", every run of
// characters outside printable ASCII one "&...-" shift. Returns false for
// text that is not valid UTF-8 or holds a NUL (out is then unchanged).
bool mutf7_encode(std::string_view utf8, std::string *out);

// Whether name is already in the server's form: printable ASCII in which
// every "&" opens a valid shift.
bool mutf7_valid(std::string_view name);

// The name to send for what a user typed: the typed text itself when it is
// already valid modified UTF-7 (a name copied from JSON output, or plain
// ASCII), otherwise its encoding ("R&D" becomes "R&-D", "Entwürfe"
// "Entw&APw-rfe"). False when the text is not valid UTF-8.
bool folder_for_server(std::string_view typed, std::string *out);

// The code point of the UTF-8 sequence at s[*i], advancing *i past it; -1
// (and *i unchanged) when the sequence is not valid UTF-8.
int32_t utf8_next(std::string_view s, std::size_t *i);

// Whether s is valid UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool utf8_valid(std::string_view s);

}  // namespace ej::core
