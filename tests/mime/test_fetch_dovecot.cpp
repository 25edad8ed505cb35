// Fetching real messages from Dovecot: header, text, attachments saved
// byte-identical to the originals, the raw save, and fetching from the
// folder of the search after another folder was opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "test_files.h"
#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;
namespace fs = std::filesystem;

using ej::test::slurp;

namespace {

// Standard Base64 with 76-character lines and CR LF, independent of the
// library.
std::string b64(const std::string &bytes) {
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  // Each round packs up to three bytes into 24 bits and writes four 6-bit characters, with '=' for
  // each missing byte. For "hi", v is 0x686900, giving indexes 26, 6 and 36 and one pad: "aGk=".
  // The casts to unsigned char keep bytes above 0x7F from sign-extending over the other bits.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    line += a[(v >> 18) & 63];
    line += a[(v >> 12) & 63];
    line += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? a[v & 63] : '=';
    // A line grows by four characters at a time, so it meets 76 exactly, after 19 groups or 57
    // input bytes.
    if (line.size() == 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  // Non-empty output ends in CR LF, which the messages below rely on: the next delimiter is
  // appended directly and must start a line. Empty input gives an empty string.
  return out + (line.empty() ? "" : line + "\r\n");
}

// 7919 is odd, so any 256 consecutive bytes hold every byte value once (13, 252, 235 and so on). A
// blob of that length or more therefore includes NUL, CR, LF and bytes above 0x7F, and it is the
// same on every run.
std::string binary_blob(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; i++) s.push_back(static_cast<char>((i * 7919 + 13) % 256));
  return s;
}

class FetchDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = shared_dovecot();
    std::string cfg = d.plain_config();
    ASSERT_EQ(ej_connect(cfg.c_str()), 0) << ej_last_error();
  }
  // GoogleTest calls this even when SetUp failed or skipped, so it can run without a connection.
  void TearDown() override { ej_disconnect(); }
  // Must stay declared before dir: members are initialised in declaration order, and dir is set
  // from tmp.path().
  ej::test::TempDir tmp{"ej-fetch"};
  const std::string &dir = tmp.path();
};

}  // namespace

// The steps share the library's current message: each successful ej_fetch replaces it, and the
// header, body, attachment and save calls that follow all refer to it. The order of the blocks
// therefore matters.
TEST_F(FetchDovecot, RealMessagesTextAndAttachments) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Fetch");
  d.create_folder(d.user(), f);
  std::string pdf = "%PDF-1.4\n" + binary_blob(5000);
  // The line end before the delimiter belongs to the delimiter.
  std::string notes = "caf\xc3\xa9 = menu\r\nline two";
  std::vector<std::string> msgs = {
      "From: a@x\r\nSubject: plain\r\nContent-Type: text/plain\r\n\r\nJust text.\r\n",
      "From: a@x\r\nSubject: alt\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain\r\n\r\nPlain version\r\n--alt\r\nContent-Type: text/html\r\n\r\n"
      "<p>HTML version</p>\r\n--alt--\r\n",
      "From: a@x\r\nSubject: mixed\r\nContent-Type: multipart/mixed; boundary=mix\r\n\r\n"
      "--mix\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
      "nested\r\n--inner--\r\n"
      "--mix\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n" + b64(pdf) +
      "--mix\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Disposition: attachment; filename=../../notes.txt\r\n\r\ncaf=C3=A9 =3D menu\r\nline two\r\n"
      "--mix\r\nContent-Type: message/rfc822\r\n\r\nSubject: forwarded\r\n\r\ninner body\r\n--mix--\r\n",
      "From: a@x\r\nSubject: pdf only\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          b64(pdf),
  };
  // The UIDs are used below in the order of msgs, uids[3] being the message at search index 3.
  auto uids = d.append_many(d.user(), f, msgs);
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_search_count(), 4);

  ASSERT_EQ(ej_fetch(0), 0) << ej_last_error();
  EXPECT_EQ(std::string(ej_fetch_header()), "From: a@x\r\nSubject: plain\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_STREQ(ej_fetch_body_text(), "Just text.\n");  // lines end in LF
  EXPECT_EQ(ej_attachment_count(0), 0);

  ASSERT_EQ(ej_fetch(1), 0);
  // The plain part is chosen over the HTML one. There is no final line end here, unlike the first
  // message, because that CR LF is part of the delimiter.
  EXPECT_STREQ(ej_fetch_body_text(), "Plain version");

  ASSERT_EQ(ej_fetch(2), 0);
  // The body is the plain part inside the nested alternative, not the text
  // attachment after it.
  EXPECT_EQ(std::string(ej_fetch_body_text()), "nested");
  // The forwarded message/rfc822 part isn't counted, so only the PDF and the notes are listed, and
  // index 2 is refused below.
  ASSERT_EQ(ej_attachment_count(99), 2);   // the index is ignored
  EXPECT_STREQ(ej_attachment_field(0, 0, "name"), "report.pdf");
  EXPECT_STREQ(ej_attachment_field(0, 0, "ctype"), "application/pdf");
  // The size reported is larger than the decoded file: pdf has 5009 bytes, and its Base64 form has
  // 6680 characters before line ends.
  EXPECT_GT(std::stoll(ej_attachment_field(0, 0, "size")), static_cast<long long>(pdf.size()));
  // Field names are case-sensitive, and an unknown one gives an empty string rather than null.
  EXPECT_STREQ(ej_attachment_field(0, 0, "Name"), "");
  // The name is reported exactly as the message gives it, path included; only saving reduces it.
  EXPECT_STREQ(ej_attachment_field(0, 1, "name"), "../../notes.txt");
  ASSERT_EQ(ej_attachment_save(0, 0, dir.c_str()), 0) << ej_last_error();
  EXPECT_TRUE(slurp(dir + "/report.pdf") == pdf);
  ASSERT_EQ(ej_attachment_save(0, 1, dir.c_str()), 0) << ej_last_error();
  EXPECT_EQ(slurp(dir + "/notes.txt"), notes);  // saved under its last component only, bytes as decoded
  EXPECT_EQ(ej_attachment_save(0, 2, dir.c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "bad attachment index");
  EXPECT_EQ(ej_attachment_save(0, 0, ""), -1);
  EXPECT_STREQ(ej_last_error(), "no dir");
  // Saving doesn't create a missing directory.
  EXPECT_EQ(ej_attachment_save(0, 0, (dir + "/missing").c_str()), -1);
  // rfind with position 0 tests for a prefix, so the reason after the colon is left open here.
  EXPECT_EQ(std::string(ej_last_error()).rfind("cannot write " + dir + "/missing/report.pdf: ", 0), 0u);

  ASSERT_EQ(ej_fetch(3), 0);
  // With no text part to show, the body is a placeholder naming the content type, and the whole
  // message counts as one attachment. It has no file name, so it is listed and saved as
  // "attachment".
  EXPECT_STREQ(ej_fetch_body_text(), "[binary content: application/pdf]");
  ASSERT_EQ(ej_attachment_count(0), 1);
  EXPECT_STREQ(ej_attachment_field(0, 0, "name"), "attachment");
  ASSERT_EQ(ej_attachment_save(0, 0, dir.c_str()), 0);
  EXPECT_TRUE(slurp(dir + "/attachment") == pdf);
  ASSERT_EQ(ej_fetch_save((dir + "/raw.eml").c_str()), 0);
  EXPECT_EQ(slurp(dir + "/raw.eml"), d.fetch_raw(d.user(), f, uids[3]));
  EXPECT_EQ(ej_fetch_save((dir + "/no/such/dir.eml").c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "cannot write " + dir + "/no/such/dir.eml: No such file or directory");

  EXPECT_EQ(ej_fetch(4), -1);
  EXPECT_STREQ(ej_last_error(), "bad index");
  // The search result still lists the expunged message, so index 0 passes the range check that
  // stopped index 4, and the fetch fails only when no body arrives.
  d.expunge_uids(d.user(), f, {uids[0]});
  EXPECT_EQ(ej_fetch(0), -1);
  EXPECT_STREQ(ej_last_error(), "empty message body");
  EXPECT_STREQ(ej_fetch_body_text(), "[binary content: application/pdf]");  // the previous message stays
}

// Each folder holds a single message, so index 0 exists in both and only the body text shows which
// folder was read.
TEST_F(FetchDovecot, FetchesFromTheFolderOfTheSearch) {
  Dovecot &d = shared_dovecot();
  std::string a = unique_name("A"), b = unique_name("B");
  d.create_folder(d.user(), a);
  d.create_folder(d.user(), b);
  d.append(d.user(), a, "Subject: from A\r\nContent-Type: text/plain\r\n\r\nmessage of A\r\n");
  d.append(d.user(), b, "Subject: from B\r\nContent-Type: text/plain\r\n\r\nmessage of B\r\n");
  ASSERT_EQ(ej_search(a.c_str(), nullptr), 0);
  ASSERT_NE(std::string(ej_folders_json()), "");  // opens every folder in turn
  // Probing B after the search must not redirect the fetch: index 0 still means the message found
  // in A.
  ASSERT_EQ(ej_probe_folder(b.c_str())[0], '{');
  ASSERT_EQ(ej_fetch(0), 0) << ej_last_error();
  EXPECT_STREQ(ej_fetch_body_text(), "message of A\n");
}
