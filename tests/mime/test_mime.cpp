// MIME parsing, decoding and text rendering, one row per case.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mime/decode.h"
#include "mime/fetch.h"
#include "mime/part.h"

using namespace ej::mime;

namespace {

// The parsed record points into its text, so the texts are kept alive.
EjPart parse(const std::string &text) {
  static std::deque<std::string> kept;
  const std::string &s = kept.emplace_back(text);
  EjPart p;
  part_parse_headers(&p, s.c_str(), s.size());
  return p;
}

std::vector<std::string> parts_of(const std::string &msg) {
  EjPart top = parse(msg);
  std::vector<std::string> out;
  if (walkable(top)) {
    part_walk(top, [&](const char *p, std::size_t n) {
      out.emplace_back(p, n);
      return true;
    });
  }
  return out;
}

std::string text_of(const std::string &msg) {
  auto out = std::make_unique<char[]>(kWorkArea);
  extract_text(msg.c_str(), msg.size(), out.get(), kWorkArea);
  return out.get();
}

std::string decoded(const std::string &in, const char *cte, std::size_t *rc = nullptr) {
  std::string out(4096, '\0');
  std::size_t n = decode_part(in.data(), in.size(), cte, out.data(), out.size());
  if (rc) *rc = n;
  return out.c_str();
}

}  // namespace

TEST(MimeParse, Headers) {
  EjPart p = parse("Content-Type: text/plain; charset=utf-8\r\n\r\nbody");
  EXPECT_STREQ(p.ctype, "text/plain; charset=utf-8");
  EXPECT_EQ(std::string(p.body, p.body_len), "body");
  EXPECT_EQ(p.hdr_len, 43u);

  p = parse("content-type: multipart/mixed; BOUNDARY=\"a b;c\"\ncontent-transfer-encoding: 7bit\n\nrest");
  EXPECT_STREQ(p.boundary, "a b;c");
  EXPECT_EQ(p.is_multipart, 1);
  EXPECT_EQ(std::string(p.body, p.body_len), "rest");

  p = parse("Content-Type: multipart/mixed; boundary=xyz; charset=x\r\n\r\n");
  EXPECT_STREQ(p.boundary, "xyz");
  p = parse("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n");
  EXPECT_EQ(p.is_multipart, 1);
  EXPECT_FALSE(walkable(p));
  p = parse("Content-Type: multipart/mixed;\r\n boundary=folded\r\n\r\n");
  EXPECT_STREQ(p.ctype, "multipart/mixed;");
  EXPECT_EQ(p.is_multipart, 0);

  p = parse("Subject: no blank line at all");
  EXPECT_EQ(p.body_len, 0u);
  EXPECT_EQ(p.hdr_len, 29u);

  std::string long_type = "Content-Type: " + std::string(300, 't') + "\r\n\r\n";
  EXPECT_EQ(std::string(parse(long_type).ctype), std::string(255, 't'));

  struct Row {
    const char *disp, *filename;
  } rows[] = {
      {"attachment; filename=report.pdf; size=10", "report.pdf"},
      {"attachment; FILENAME=\"a; b c.pdf\"", "a; b c.pdf"},
      {"inline", ""},
  };
  for (const auto &r : rows) {
    EXPECT_STREQ(parse(std::string("Content-Disposition: ") + r.disp + "\r\n\r\n").filename, r.filename) << r.disp;
  }
  // A space before the colon is not the header.
  EXPECT_STREQ(parse("Content-Type : text/html\r\n\r\n").ctype, "");
}

TEST(MimeParse, BoundariesAndTheWalk) {
  const char *b = "BB";
  std::string s = "--BB\r\nx";
  EXPECT_EQ(find_boundary(s.data(), s.size(), b), s.data());
  s = "--zz not it";
  EXPECT_EQ(find_boundary(s.data(), s.size(), b), s.data());
  s = "pre\n--BB\nmid\r\n--BB";  // the CR LF delimiter wins, and ends the range
  EXPECT_EQ(find_boundary(s.data(), s.size(), b), s.data() + s.size() - 4);
  s = "pre\n--BB\nmid";
  EXPECT_EQ(find_boundary(s.data(), s.size(), b), s.data() + 4);
  s = "nothing here";
  EXPECT_EQ(find_boundary(s.data(), s.size(), b), nullptr);

  std::string head = "Content-Type: multipart/mixed; boundary=BB\r\n\r\n";
  struct Row {
    const char *what;
    std::string body;
    std::vector<std::string> parts;
  } rows[] = {
      {"two parts", "preamble\r\n--BB\r\nA: 1\r\n\r\none\r\n--BB\r\n\r\ntwo\n\r\n--BB--\r\n", {"A: 1\r\n\r\none", "\r\ntwo\n"}},
      {"closing then end", "--BB\r\nx\r\n--BB--", {"x"}},
      {"epilogue is a part", "--BB\r\nx\r\n--BB--\r\nepilogue", {"x", "epilogue"}},
      {"delimiter after delimiter ends it", "--BB\r\n--BB\r\nx\r\n--BB--", {}},
      {"no delimiter", "just text", {}},
  };
  for (const auto &r : rows) EXPECT_EQ(parts_of(head + r.body), r.parts) << r.what;
}

TEST(MimeDecode, Base64AndQuotedPrintable) {
  struct Row {
    const char *in, *cte, *out;
    bool error;
  } rows[] = {
      {"SGVsbG8g\r\nV29ybGQ=\r\n", "BASE64", "Hello World", false},
      {"SGk=SGk=", "base64", "Hi\x12\x1a", false},  // one bit stream across padded chunks
      {"SGVs-bG8", "base64", "Hel", true},
      {"SGVs_bG8", "base64", "Hel", true},
      {"=41", "quoted-printable", "A", false},
      {"x=4", "quoted-printable", "x=4", false},
      {"a=zzb", "Quoted-Printable", "a=zzb", false},
      {"one=\r\ntwo=\nthree", "quoted-printable", "onetwothree", false},
      {"l1\r\nl2\rx", "quoted-printable", "l1\nl2\rx", false},
      {"as is=41", "7bit", "as is=41", false},
  };
  for (const auto &r : rows) {
    std::size_t rc = 0;
    EXPECT_EQ(decoded(r.in, r.cte, &rc), r.out) << r.in;
    EXPECT_EQ(rc == kDecodeError, r.error) << r.in;
  }
  char tiny[2];
  EXPECT_EQ(b64_decode("SGVsbG8=", 8, tiny, sizeof tiny), kDecodeError);
  // What was decoded before a fault is counted, so a save writes exactly that.
  char out[16];
  std::size_t written = 99;
  EXPECT_EQ(decode_part("SGVs-bG8", 8, "base64", out, sizeof out, &written), kDecodeError);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(decode_part("=41=42", 6, "quoted-printable", out, sizeof out, &written), 2u);
  EXPECT_EQ(written, 2u);
}

TEST(MimeText, TagsAndReferences) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"&#65;", "A"},       {"&#065;", "5"},         {"&#x41;", "&#x41;"},   {"&#0x41;", "A"},
      {"&#200;", "&#200;"}, {"&nbsp;x", " x"},       {"&AMP;", "&AMP;"},     {"&amp;lt;", "&lt;"},
      {"&#39;", "'"},       {"a & b;c", "a & b;c"},  {"&abcdefghij;", "&abcdefghij;"},
      {"&quot;&apos;&gt;", "\"'>"},
  };
  for (const auto &r : rows) {
    std::string s = r.in;
    entity_decode(s.data());
    EXPECT_STREQ(s.c_str(), r.out) << r.in;
  }
  char out[64];
  strip_tags("<p>Hello</p> a > b", 18, out, sizeof out);
  EXPECT_STREQ(out, " Hello  a > b");
  strip_tags("abcdef", 6, out, 4);
  EXPECT_STREQ(out, "abc");
}

TEST(MimeText, WhatIsShown) {
  std::string alt_plain_first =
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--b--\r\n";
  std::string alt_html_first =
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>caf=C3=A9 &amp; co</p>\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b--\r\n";
  std::string mixed_nested =
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\ninner\r\n--a--\r\n--m\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--m--\r\n";
  std::string text_attachment =
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: image/png\r\n\r\nPNG\r\n--m\r\n"
      "Content-Type: text/plain; name=notes.txt\r\nContent-Transfer-Encoding: base64\r\n\r\nbm90ZXM=\r\n--m--\r\n";
  struct Row {
    const char *what;
    std::string msg;
    std::string text;
  } rows[] = {
      {"plain first", alt_plain_first, "plain text"},
      {"html first", alt_html_first, " caf\xc3\xa9 & co "},
      {"nested alternative then pdf", mixed_nested, ""},
      {"text attachment", text_attachment, "notes"},
      {"png", "Content-Type: image/png\r\n\r\nPNG", "[binary content: image/png]"},
      {"no type", "Subject: x\r\n\r\nbody", "[binary content: unknown]"},
      {"html by name", "Content-Type: text/plain; name=page.html\r\n\r\n<i>x</i>", " x "},
      {"forwarded message", "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi", "Subject: inner\r\n\r\nhi"},
  };
  for (const auto &r : rows) EXPECT_EQ(text_of(r.msg), r.text) << r.what;
}

TEST(MimeAttachments, ListingRulesAndDeepNesting) {
  std::string msg =
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--m\r\nContent-Type: image/png\r\n\r\nPNG\r\n"
      "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nnotes\r\n"
      "--m\r\nContent-Type: message/rfc822\r\n\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n"
      "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: application/zip\r\n"
      "Content-Disposition: inline; filename=\"../../x.zip\"\r\n\r\nZIP\r\n--a--\r\n"
      "--m--\r\n";
  ej::mime::s_att_count = 0;
  ej::mime::collect_atts(msg.c_str(), msg.size());
  ASSERT_EQ(ej::mime::s_att_count, 3);
  EXPECT_STREQ(ej::mime::s_att[0].name, "attachment");
  EXPECT_STREQ(ej::mime::s_att[0].ctype, "image/png");
  EXPECT_EQ(ej::mime::s_att[0].size, 3);
  EXPECT_STREQ(ej::mime::s_att[1].ctype, "text/plain");
  EXPECT_STREQ(ej::mime::s_att[2].name, "../../x.zip");

  // Thousands of nested multiparts neither crash nor exhaust the stack.
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  deep += "Content-Type: image/png\r\n\r\nPNG\r\n";
  ej::mime::s_att_count = 0;
  ej::mime::collect_atts(deep.c_str(), deep.size());
  EXPECT_EQ(ej::mime::s_att_count, 0);
  auto out = std::make_unique<char[]>(kWorkArea);
  extract_text(deep.c_str(), deep.size(), out.get(), kWorkArea);
}
