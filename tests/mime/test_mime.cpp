// Reading fetched messages: which part is the body and how it reads, which
// parts are attachments and what they are called, and how attachments are
// saved; one row per case, each message handed over as a fetch would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <ej.h>

#include "mime/fetch.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Builds raw messages as strings, hands each to ej as if it had just been fetched, and reads it
// back through the ej_ functions. adopt copies the message into malloc memory, puts a NUL after
// the counted bytes and passes the buffer to fetch_adopt without freeing it here. The calls that
// follow refer to the message adopted last, so adopt comes before every read and an index is good
// only until the next one. multipart assembles messages from parts, attachments lists what ej
// found, and the last test saves attachments into a temporary directory.
void adopt(const std::string &msg) {
  char *buf = static_cast<char *>(std::malloc(msg.size() + 1));
  std::memcpy(buf, msg.data(), msg.size());
  buf[msg.size()] = '\0';
  ej::mime::fetch_adopt(buf, msg.size());
}

// The result begins with its own headers, so it can serve as a part of another multipart or follow
// the headers of a forwarded message. head goes in front of the Content-Type and must end with
// CRLF. Each part brings its headers, the empty line and its body.
std::string multipart(const std::string &type, const std::string &boundary, const std::vector<std::string> &parts,
                      const std::string &head = "") {
  std::string m = head + "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
  // The CRLF after a part belongs to the next delimiter and not to the body, which is why "the
  // plain body" is expected without a line break at its end.
  for (const auto &p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

struct Att {
  std::string name, ctype;
  // Comparing two vectors of Att needs this; name and type must both match.
  bool operator==(const Att &o) const { return name == o.name && ctype == o.ctype; }
};

std::vector<Att> attachments() {
  std::vector<Att> out;
  for (int j = 0; j < ej_attachment_count(0); j++)
    out.push_back({ej_attachment_field(0, j, "name"), ej_attachment_field(0, j, "type")});
  return out;
}

// Lets a failed comparison print names and types where GoogleTest would otherwise show raw bytes.
std::ostream &operator<<(std::ostream &os, const Att &a) { return os << a.name << " (" << a.ctype << ")"; }

// The samples are whole parts, with headers and an empty line, so each can stand alone as a
// message or go into multipart.
const std::string kPlain = "Content-Type: text/plain\r\n\r\nthe plain body";
const std::string kHtml = "Content-Type: text/html\r\n\r\n<p>the <b>html</b> body</p>";
const std::string kPng = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K";

}  // namespace

// In the epilogue row the text/plain part lies behind the closing delimiter; if it were read, it
// would win over the HTML. In the row with the longer line, "--abcdef" starts like the delimiter
// "--abc" but goes on, so it is body text. In the quoted-printable row, =FC and =DF are Latin-1
// and come out as two UTF-8 bytes each, the spaces at the line end go, and "soft=" joins the next
// line although spaces follow the '='.
TEST(MimeRead, TheBodyIsTheFirstPlainTextElseTheHtml) {
  struct Row {
    const char *what;
    std::string msg, text;
  } rows[] = {
      {"a plain message", "Subject: x\r\n\r\nline one\r\nline two\r\n", "line one\nline two\n"},
      {"no Content-Type is text", "Subject: x\r\n\r\nbody", "body"},
      {"an invalid Content-Type is text", "Content-Type: text\r\n\r\nbody", "body"},
      {"alternative, plain first", multipart("alternative", "b", {kPlain, kHtml}), "the plain body"},
      {"alternative, html first", multipart("alternative", "b", {kHtml, kPlain}), "the plain body"},
      {"html only", multipart("alternative", "b", {kHtml}), "the html body"},
      {"a text attachment first", multipart("mixed", "m", {"Content-Type: text/plain\r\nContent-Disposition: attachment; "
                                                           "filename=notes.txt\r\n\r\nnotes",
                                                           kPlain}),
       "the plain body"},
      {"a part without headers is text", multipart("mixed", "m", {"\r\nno headers here", kPng}), "no headers here"},
      {"folded Content-Type", "Content-Type: multipart/mixed;\r\n\tboundary=\"fold\"\r\n\r\n--fold\r\n" + kPlain +
                                  "\r\n--fold--\r\n",
       "the plain body"},
      {"a longer line is no delimiter", "Content-Type: multipart/mixed; boundary=abc\r\n\r\n--abc\r\n"
                                        "Content-Type: text/plain\r\n\r\nbefore\r\n--abcdef\r\nafter\r\n--abc--\r\n",
       "before\n--abcdef\nafter"},
      {"white space after a delimiter", "Content-Type: multipart/mixed; boundary=abc\r\n\r\n--abc \t\r\n" + kPlain +
                                            "\r\n--abc--\r\n",
       "the plain body"},
      {"the epilogue is not read", "Content-Type: multipart/mixed; boundary=abc\r\n\r\npreamble\r\n--abc\r\n" + kHtml +
                                       "\r\n--abc--\r\n--abc\r\nContent-Type: text/plain\r\n\r\nepilogue\r\n",
       "the html body"},
      {"quoted-printable latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                                   "quoted-printable\r\n\r\nGr=fc=DFe  \r\nsoft=  \r\nbreak",
       "Gr\xC3\xBC\xC3\x9F" "e\nsoftbreak"},
      {"koi8-r in base64", "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           "8NLJ18XU\r\n",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"an unknown charset", "Content-Type: text/plain; charset=x-nothing\r\n\r\nab\xE4", "ab\xEF\xBF\xBD"},
      {"an image alone", kPng, "[binary content: image/png]"},
      {"a forwarded message reads as that message",
       "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\ninner text",
       "inner text"},
      {"forwarded messages are not the body", multipart("mixed", "m", {"Content-Type: message/rfc822\r\n\r\nSubject: "
                                                                       "in\r\n\r\nforwarded",
                                                                       kPlain}),
       "the plain body"},
  };
  // Each row adopts a message of its own, so nothing carries over from the row before.
  for (const auto &r : rows) {
    adopt(r.msg);
    // The line breaks come back as LF although the messages are written with CRLF.
    EXPECT_EQ(ej_fetch_body_text(), r.text) << r.what;
  }
}

// A part with no name at all is called "attachment". The pieces of an RFC 2231 name are joined by
// their number and not by their place: filename*1 comes first in the header, yet "nung.pdf" is put
// after the decoded filename*0*. A forwarded message that is marked as an attachment is listed
// itself, and what it contains is listed after it.
TEST(MimeRead, AttachmentsAndTheirNames) {
  struct Row {
    const char *what;
    std::string msg;
    std::vector<Att> atts;
  } rows[] = {
      {"a type other than text", multipart("mixed", "m", {kPlain, kPng}), {{"attachment", "image/png"}}},
      {"filename, else name", multipart("mixed", "m", {"Content-Type: application/pdf; name=\"by-type.pdf\"\r\n\r\n%PDF",
                                                       "Content-Type: application/pdf; name=\"by-type.pdf\"\r\n"
                                                       "Content-Disposition: attachment; filename=\"by-disp.pdf\"\r\n\r\n%PDF"}),
       {{"by-type.pdf", "application/pdf"}, {"by-disp.pdf", "application/pdf"}}},
      {"a folded disposition", multipart("mixed", "m", {"Content-Type: application/octet-stream\r\nContent-Disposition: "
                                                        "attachment;\r\n filename=\"folded.bin\"\r\n\r\nx"}),
       {{"folded.bin", "application/octet-stream"}}},
      {"RFC 2231 with continuations and a charset",
       multipart("mixed", "m", {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                                " filename*1=\"nung.pdf\";\r\n filename*0*=utf-8''%E2%82%AC%20Rech\r\n\r\n%PDF",
                                "Content-Type: text/plain\r\nContent-Disposition: attachment; "
                                "filename*=iso-8859-1'de'%FCber.txt\r\n\r\nx"}),
       {{"\xE2\x82\xAC Rechnung.pdf", "application/pdf"}, {"\xC3\xBC" "ber.txt", "text/plain"}}},
      {"encoded words in a name", multipart("mixed", "m", {"Content-Type: image/png; name=\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe.png?=\""
                                                           "\r\n\r\nPNG"}),
       {{"Gr\xC3\xBC\xC3\x9F" "e.png", "image/png"}}},
      {"inside a forwarded message", multipart("mixed", "m", {kPlain, "Content-Type: message/rfc822\r\n\r\n" +
                                                                          multipart("mixed", "i", {kPlain, kPng},
                                                                                    "Subject: fwd\r\n")}),
       {{"attachment", "image/png"}}},
      {"a forwarded message marked as an attachment",
       multipart("mixed", "m", {kPlain, "Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                                        "filename=fwd.eml\r\n\r\n" +
                                            multipart("mixed", "i", {kPlain, kPng}, "Subject: fwd\r\n")}),
       {{"fwd.eml", "message/rfc822"}, {"attachment", "image/png"}}},
  };
  for (const auto &r : rows) {
    adopt(r.msg);
    // Vectors compare element by element, so the order of the attachments is checked along with
    // their names and types.
    EXPECT_EQ(attachments(), r.atts) << r.what;
  }

  // Thousands of nested multiparts neither crash nor exhaust the stack.
  std::string deep;
  // Every level has a boundary of its own, b0 to b4999, and none is closed, so each multipart runs
  // to the end of the message.
  for (int i = 0; i < 5000; i++)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  adopt(deep + kPng + "\r\n");
  // The image at the innermost level is not reported: the reader does not follow the nesting that
  // far down.
  EXPECT_EQ(ej_attachment_count(0), 0);
}

TEST(MimeRead, SavedAttachmentsGetSafeNamesAndNeverOverwrite) {
  ej::test::TempDir dir{"ej-att"};
  // The disposition is either empty or a complete header line with its CRLF; the "\r\n" added
  // after it is the empty line that ends the headers.
  auto part = [](const std::string &disposition, const std::string &b64) {
    return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n" + disposition + "\r\n" + b64;
  };
  std::string msg = multipart(
      "mixed", "m",
      {kPlain, part("Content-Disposition: attachment; filename=same.bin\r\n", "b25l"),
       part("Content-Disposition: attachment; filename=same.bin\r\n", "dHdv"), part("", "dGhyZWU="),
       part("Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n", "ZXZpbA=="),
       part("Content-Disposition: attachment; filename=\"..\x01hidden\"\r\n", "aGlkZGVu"),
       // Stray bytes and a missing pad lose nothing.
       part("Content-Disposition: attachment; filename=broken.txt\r\n", "aGVs!!bG8g\r\nd29y bGQ")});
  adopt(msg);
  // Seven parts but six attachments, because the plain text is the body. The check is fatal since
  // the loops below use the indexes 0 to 5.
  ASSERT_EQ(ej_attachment_count(0), 6);
  std::string pre = dir.path() + "/same.bin";
  // Takes the name same.bin before anything is saved, so the two attachments of that name must
  // move on to (2) and (3).
  ej::test::spit(pre, "already here");
  for (int j = 0; j < 6; j++) ASSERT_EQ(ej_attachment_save(0, j, dir.path().c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej::test::slurp(pre), "already here");
  // One row per attachment, in message order. Of "../../etc/passwd" only the last piece is kept,
  // and "..\x01hidden" loses its leading dots and the control character. In the last one the bytes
  // outside the base64 alphabet are skipped, and its final group of three characters still yields
  // the two bytes "ld".
  struct Want {
    const char *file, *bytes;
  } want[] = {{"same (2).bin", "one"}, {"same (3).bin", "two"}, {"attachment", "three"},
              {"passwd", "evil"},      {"hidden", "hidden"},     {"broken.txt", "hello world"}};
  for (int j = 0; j < 6; j++) {
    std::string path = dir.path() + "/" + want[j].file;
    // The field "saved" holds the full path, which is how a caller learns the name that was
    // chosen.
    EXPECT_EQ(ej_attachment_field(0, j, "saved"), path);
    EXPECT_EQ(ej::test::slurp(path), want[j].bytes) << want[j].file;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves out the file type bits. 0600 means that only the owner can read or write the
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << want[j].file;
  }
  // Saved again: a new name, the first copy untouched.
  ASSERT_EQ(ej_attachment_save(0, 5, dir.path().c_str()), 0);
  // The number goes in front of the extension, so the file keeps its type.
  EXPECT_EQ(ej_attachment_field(0, 5, "saved"), dir.path() + "/broken (2).txt");
  // A planted link is not followed.
  fs::create_symlink("/nonexistent-target", dir.path() + "/link.bin");
  // The new message replaces the one with six attachments, so index 0 now means link.bin.
  adopt(multipart("mixed", "m", {part("Content-Disposition: attachment; filename=link.bin\r\n", "eA==")}));
  ASSERT_EQ(ej_attachment_save(0, 0, dir.path().c_str()), 0);
  // The target of the link does not exist, so a test that follows links would call the name free.
  // The link itself counts as taken, and the number moves on to (2).
  EXPECT_EQ(ej_attachment_field(0, 0, "saved"), dir.path() + "/link (2).bin");
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists("/nonexistent-target"));
}
