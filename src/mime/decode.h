// Content transfer decoding (Base64, quoted-printable, or none) and the
// plain-text rendering of a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ej::mime {

// Base64 as mail readers decode it: bytes outside the alphabet (line
// breaks, stray characters) are skipped, a '=' that completes a group ends
// the data, and a last group without its padding still counts.
std::string base64_decode(std::string_view in);
// Quoted-printable: "=XX" in either case, soft line breaks (also with
// white space after the '=', which transports add) removed, white space at
// the end of a line dropped, a '=' that starts nothing kept.
std::string quoted_printable_decode(std::string_view in);
// The content body under the transfer encoding cte (base64,
// quoted-printable, anything else as is).
std::string decode_content(std::string_view body, std::string_view cte);

inline constexpr std::size_t kDecodeError = static_cast<std::size_t>(-1);
inline constexpr std::size_t kWorkArea = 1048576;

// Decodes body[len] under the transfer encoding cte into out[cap], which is
// zero-filled first. Bytes written, or kDecodeError; *written (when given)
// is always the number of bytes written, also before a fault.
std::size_t decode_part(const char *body, std::size_t len, const char *cte, char *out, std::size_t cap,
                        std::size_t *written = nullptr);
std::size_t b64_decode(const char *in, std::size_t len, char *out, std::size_t cap, std::size_t *written = nullptr);
std::size_t qp_decode(const char *in, std::size_t len, char *out, std::size_t cap, std::size_t *written = nullptr);

// HTML to text: each tag becomes one space. Writes at most cap - 1 bytes and
// a NUL.
void strip_tags(const char *in, std::size_t len, char *out, std::size_t cap);
// Decodes &amp; &lt; &gt; &quot; &apos; &nbsp; and &#N; (32..127) in place.
void entity_decode(char *text);
// Whether a Content-Type value is text: it names text/ or message/rfc822.
int is_text_ctype(const char *ctype);

// The text shown for the message msg[len] (followed by a NUL): its first
// top-level text part, rendered, or "[binary content: <type>]".
void extract_text(const char *msg, std::size_t len, char *out, std::size_t cap);

}  // namespace ej::mime
