// Transfer decoding, character sets and header texts, one row per case.
#include <gtest/gtest.h>

#include <string>

#include "mime/charset.h"
#include "mime/decode.h"
#include "mime/header_text.h"

using namespace ej::mime;

namespace {

// UTF-8 bytes of U+FFFD, the replacement character. As a std::string it joins the literals in the
// rows below with +.
const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

// A pad counts only where it can complete a group. In "aGk=aGk=" the first four characters are a
// full group, so reading stops at "hi". In "aG=Vs" the pad follows two characters and no second
// one comes, so it is skipped and "aGVs" gives "hel". In "aGVsb" the last character carries six
// bits, too few for a byte, and is dropped.
TEST(Decode, Base64AsMailReadersRead) {
  const struct {
    const char *what, *in, *out;
  } rows[] = {
      {"plain", "aGVsbG8gd29ybGQ=", "hello world"},
      {"line breaks", "aGVs\r\nbG8g\r\nd29y\r\nbGQ=", "hello world"},
      {"stray characters are skipped", "aGVs!!bG8g\r\nd29y bGQ", "hello world"},
      {"missing padding", "aGVsbG8", "hello"},
      {"a completed pad ends the data", "aGk=aGk=", "hi"},
      {"a pad that completes nothing is skipped", "aG=Vs", "hel"},
      {"one character is no byte", "aGVsb", "hel"},
      {"empty", "", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(base64_decode(r.in), r.out) << r.what;
}

TEST(Decode, QuotedPrintableToleratesWhatTransportsDo) {
  const struct {
    const char *what, *in, *out;
  } rows[] = {
      {"escapes in either case", "a=3d=3Db", "a==b"},
      {"soft break", "soft=\r\nbreak", "softbreak"},
      {"soft break with white space after it", "soft=  \r\nbreak", "softbreak"},
      {"white space at a line end is dropped", "end  \r\nnext\t\n", "end\r\nnext\n"},
      {"a bare '=' stays", "1 = 2 =G", "1 = 2 =G"},
      {"an escape at the very end", "x=41", "xA"},
      {"a soft break at the end", "x=", "x"},
  };
  for (const auto &r : rows) EXPECT_EQ(quoted_printable_decode(r.in), r.out) << r.what;
  // The encoding's name is matched without regard to case or surrounding blanks. An encoding such
  // as 8bit leaves the bytes alone, so "=3D" survives.
  EXPECT_EQ(decode_content("aGk=", " BASE64 "), "hi");
  EXPECT_EQ(decode_content("a=3Db", "Quoted-Printable"), "a=b");
  EXPECT_EQ(decode_content("raw=3D", "8bit"), "raw=3D");
}

// Literals are split before "e" and "b" because a hex escape takes in every hex digit that
// follows: "\x9Fe" would be read as one escape. The latin-1 row ends in byte 0x80, which becomes
// the euro sign only under windows-1252.
TEST(Decode, CharsetsBecomeValidUtf8) {
  const struct {
    const char *what;
    std::string in, charset, out;
  } rows[] = {
      {"utf-8 stays", "Gr\xC3\xBC\xC3\x9F" "e", "utf-8", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"invalid utf-8 is replaced", "a\xFF" "b\xC3", "UTF-8", "a" + kFffd + "b" + kFffd},
      {"latin-1 (read as cp1252)", "Gr\xFC\xDF" "e \x80", "iso-8859-1", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"windows-1252", "\x93quoted\x94", "windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B", "ISO-2022-JP",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      {"an unknown set keeps ascii only", "ab\xE4", "x-unknown-7", "ab" + kFffd},
      {"us-ascii is read as utf-8", "caf\xC3\xA9", "us-ascii", "caf\xC3\xA9"},
      {"bytes invalid in the set", "a\xFF" "b\x81", "shift_jis", "a" + kFffd + "b" + kFffd},
  };
  for (const auto &r : rows) EXPECT_EQ(to_utf8(r.in, r.charset), r.out) << r.what;
  // to_utf8 returns text even for a set it doesn't know, so charset_known is what tells the two
  // cases apart.
  EXPECT_TRUE(charset_known("Windows-1252"));
  EXPECT_FALSE(charset_known("x-unknown-7"));
}

// Unfolding removes the CR LF but keeps the white space after it, hence the tab before "final".
// White space between two adjacent encoded words disappears, folded or not, while "_" inside a Q
// word is a space. A word that doesn't parse stays as it was written, and the escape character
// becomes a space.
TEST(Decode, HeaderTextsAreUnfoldedAndDecoded) {
  const struct {
    const char *what;
    std::string raw, text;
  } rows[] = {
      {"folded", "Quarterly\r\n report\r\n\tfinal", "Quarterly report\tfinal"},
      {"q words joined", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?Q?_aus?=\r\n =?UTF-8?Q?_Berlin?=",
       "Gr\xC3\xBC\xC3\x9F" "e aus Berlin"},
      {"b word without padding", "=?utf-8?b?R3LDvMOfZQ?=", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"text between words stays", "=?iso-8859-1?q?Gr=FC=DFe?= aus =?windows-1252?Q?=80?=",
       "Gr\xC3\xBC\xC3\x9F" "e aus \xE2\x82\xAC"},
      {"in a quoted name", "\"=?UTF-8?Q?J=C3=BCrgen?=\" <j@example.de>", "\"J\xC3\xBCrgen\" <j@example.de>"},
      {"language suffix", "=?utf-8*de?Q?Stra=C3=9Fe?=", "Stra\xC3\x9F" "e"},
      {"not a word: white space inside", "=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
      {"not a word: unknown encoding", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"invalid bytes in a word", "=?utf-8?Q?bad=FF?=", "bad" + kFffd},
      {"raw 8-bit outside words", "caf\xE9", "caf" + kFffd},
      {"control characters", "a\x1b[31mb", "a [31mb"},
  };
  for (const auto &r : rows) EXPECT_EQ(decode_header_text(r.raw), r.text) << r.what;

  std::string hdr = "From: a@example.com\r\nSubject: one\r\n two\r\nsubject: later\r\nX-Empty:\r\n\r\nSubject: body\r\n";
  // Names match in either case, and the first of two Subject fields wins, unfolded. A field with
  // no value and a missing field both give "", so callers can't tell them apart.
  EXPECT_EQ(header_value(hdr, "subject"), "one two");
  EXPECT_EQ(header_value(hdr, "FROM"), "a@example.com");
  EXPECT_EQ(header_value(hdr, "X-Empty"), "");
  EXPECT_EQ(header_value(hdr, "To"), "");
}
