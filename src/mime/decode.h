// Content transfer decoding: Base64, quoted-printable, or none.
#pragma once

#include <string>
#include <string_view>

namespace ej::mime {

// The value of the hexadecimal digit c (either case), or -1.
int hex_digit(char c);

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

}  // namespace ej::mime
