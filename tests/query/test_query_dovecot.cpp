// Folder listing and search against a private Dovecot: a hierarchy, names
// with a quote and a backslash, an empty folder, UID gaps after expunges,
// and every filter over real messages.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstring>
#include <string>
#include <vector>

#include <ej.h>

#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;

namespace {

// The body is filled with whole 32-byte lines until it reaches body_bytes, so it can run over by
// up to 31 bytes: the default 100 gives 4 lines, or 128 bytes, and 50000 gives 1563 lines, or
// 50016 bytes.
std::string message(const std::string &from, const std::string &subject, const std::string &ctype,
                    std::size_t body_bytes = 100) {
  std::string body;
  while (body.size() < body_bytes) body += "Some text of the message body.\r\n";
  return "From: " + from + "\r\nTo: team@example.com\r\nSubject: " + subject + "\r\nContent-Type: " + ctype +
         "\r\nMIME-Version: 1.0\r\n\r\n" + body;
}

class QueryDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = shared_dovecot();
    std::string cfg = d.plain_config();
    ASSERT_EQ(ej_connect(cfg.c_str()), 0) << ej_last_error();
  }
  void TearDown() override { ej_disconnect(); }
};

// The listing's entry for name, or null.
yyjson_val *entry(yyjson_doc *doc, const std::string &name) {
  // The entry returned points into doc, so it must not be used after yyjson_doc_free.
  yyjson_val *root = yyjson_doc_get_root(doc);
  std::size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(root, i, n, v) {
    if (name == yyjson_get_str(yyjson_obj_get(v, "name"))) return v;
  }
  return nullptr;
}

// A missing key or a null entry reads as 0 here, so an expected 0 does not prove that the key is
// there. The tests therefore check the entry itself for null first.
int64_t num(yyjson_val *e, const char *key) { return yyjson_get_sint(yyjson_obj_get(e, key)); }

}  // namespace

TEST_F(QueryDovecot, ListingCountsAndUidRanges) {
  Dovecot &d = shared_dovecot();
  std::string top = unique_name("List");
  // With the C++ escapes removed, the odd name holds two double quotes and one backslash, the two
  // characters that both an IMAP quoted string and JSON must escape.
  std::string child = top + "/Child", grand = top + "/Child/Grand", odd = top + "/Say \"hi\" \\ there",
              empty = top + "/Empty";
  // The list names each parent before its children.
  for (const auto &f : {top, child, grand, odd, empty}) d.create_folder(d.user(), f);
  auto uids = d.append_many(d.user(), child, std::vector<std::string>(6, message("a@x", "s", "text/plain")));
  // Four messages stay, with the second to fifth UIDs. A range worked out from the count alone, 1
  // to 4, would miss both ends.
  d.expunge_uids(d.user(), child, {uids[0], uids[5]});  // gaps at both ends
  d.append(d.user(), odd, message("b@x", "odd", "text/plain"));

  const char *json = ej_folders_json();
  yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
  ASSERT_NE(doc, nullptr) << json;
  yyjson_val *e = entry(doc, child);
  ASSERT_NE(e, nullptr) << json;
  EXPECT_EQ(num(e, "count"), 4);
  EXPECT_EQ(num(e, "uid_min"), uids[1]);
  EXPECT_EQ(num(e, "uid_max"), uids[4]);
  // The same e is assigned again inside the assertion, so each lookup is checked for null before
  // its numbers are read.
  ASSERT_NE(e = entry(doc, grand), nullptr);
  EXPECT_EQ(num(e, "count"), 0);
  ASSERT_NE(e = entry(doc, odd), nullptr);
  EXPECT_EQ(num(e, "count"), 1);
  EXPECT_EQ(num(e, "uid_min"), 1);
  ASSERT_NE(e = entry(doc, empty), nullptr);
  // 0 is not a valid IMAP UID, so it can stand for "no messages".
  EXPECT_EQ(num(e, "uid_max"), 0);
  EXPECT_NE(entry(doc, "INBOX"), nullptr);
  yyjson_doc_free(doc);
}

TEST_F(QueryDovecot, SearchFiltersOverRealMessages) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Search");
  d.create_folder(d.user(), f);
  // Expected results are written in terms of the UIDs the server gave out, in append order.
  // Position in u matches the order of the appends that are kept.
  std::vector<uint32_t> u;
  u.push_back(d.append(d.user(), f, message("Alice <alice@example.com>", "Quarterly report", "multipart/mixed; boundary=b"),
                       "", "10-Jan-2024 08:00:00 +0000"));
  // One second before the exclusive "before" bound of 2024-02-01; the next message falls exactly
  // on that bound and must be left out.
  u.push_back(d.append(d.user(), f, message("bob@example.com", "Lunch?", "multipart/alternative; boundary=c"), "",
                       "31-Jan-2024 23:59:59 +0000"));
  u.push_back(d.append(d.user(), f, message("carol@example.com", "Big one", "text/plain", 50000), "",
                       "01-Feb-2024 00:00:00 +0000"));
  // The address a2@ does not contain "alice", so just the display name could make the ALICE filter
  // match this message.
  u.push_back(d.append(d.user(), f, message("=?UTF-8?B?w4RsaWNl?= <a2@example.com>", "Encoded", "text/plain"), "",
                       "15-Dec-2023 12:00:00 +0000"));
  // The UID of an expunged message is not given out again, so the message appended next leaves a
  // hole in the range. The expunged UID is not put in u.
  d.expunge_uids(d.user(), f, {d.append(d.user(), f, message("gone@example.com", "deleted", "text/plain"))});
  u.push_back(d.append(d.user(), f, message("dave@example.com", "After the gap", "text/plain")));

  // The text/plain messages appear under neither has_attachments value: filter 1 takes the
  // multipart/mixed one and filter 0 the multipart/alternative one.
  struct Row {
    const char *filter;
    std::vector<uint32_t> want;
  } rows[] = {
      {nullptr, {u[0], u[1], u[2], u[3], u[4]}},
      {R"({"from":"ALICE"})", {u[0]}},  // the encoded word is not decoded
      {R"({"to":"team@"})", {u[0], u[1], u[2], u[3], u[4]}},
      {R"({"subject":"report"})", {u[0]}},
      {R"({"since":"2024-01-01","before":"2024-02-01"})", {u[0], u[1]}},
      {R"({"min_bytes":40000})", {u[2]}},
      {R"({"has_attachments":1})", {u[0]}},
      {R"({"has_attachments":0})", {u[1]}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.filter ? r.filter : "(none)");
    ASSERT_EQ(ej_search(f.c_str(), r.filter), 0) << ej_last_error();
    std::vector<uint32_t> got;
    // The vectors are compared element by element, so the results must also come in ascending UID
    // order.
    for (int i = 0; i < ej_search_count(); i++) got.push_back(std::stoul(ej_search_field(i, "uid")));
    EXPECT_EQ(got, r.want);
  }
  ASSERT_EQ(ej_search(f.c_str(), R"({"subject":"Big one"})"), 0);
  ASSERT_EQ(ej_search_count(), 1);
  // The size is that of the whole raw message, headers included, not of its body.
  EXPECT_EQ(std::stoll(ej_search_field(0, "bytes")), static_cast<long long>(d.fetch_raw(d.user(), f, u[2]).size()));
  EXPECT_STREQ(ej_search_field(0, "date"), "01-Feb-2024 00:00:00 +0000");
  EXPECT_STREQ(ej_search_field(0, "from"), "carol@example.com");

  // The search of a missing folder must fail without touching the results of the "Big one" search,
  // which is why the count is still 1 at the end.
  EXPECT_EQ(ej_search((f + "-missing").c_str(), nullptr), -1);
  // Dovecot's words follow, with its timing after them (2.4 puts the
  // response code first).
  std::string error = ej_last_error();
  EXPECT_EQ(error.rfind("cannot open mailbox " + f + "-missing: ", 0), 0u) << error;
  // The match stops at the opening parenthesis because what follows it is a timing that changes
  // from run to run.
  EXPECT_NE(error.find("Mailbox doesn't exist: " + f + "-missing ("), std::string::npos) << error;
  EXPECT_EQ(ej_search_count(), 1);
}

TEST_F(QueryDovecot, ProbeOfARealFolder) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Probe");
  d.create_folder(d.user(), f);
  std::vector<std::string> msgs;
  for (int i = 0; i < 4; i++) msgs.push_back(message("a@x", "plain " + std::to_string(i), "text/plain"));
  // One message of five has an attachment type, hence the 20 percent expected below.
  msgs.push_back(message("b@x", "with file", "application/pdf; name=\"report.pdf\""));
  auto uids = d.append_many(d.user(), f, msgs);
  long long total = 0;
  for (uint32_t u : uids) total += static_cast<long long>(d.fetch_raw(d.user(), f, u).size());

  const char *json = ej_probe_folder(f.c_str());
  yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
  ASSERT_NE(doc, nullptr) << json << " / " << ej_last_error();
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_EQ(num(root, "total_messages"), 5);
  EXPECT_EQ(num(root, "sampled"), 5);
  EXPECT_EQ(num(root, "total_bytes"), total);
  // All five messages are sampled, so the estimate has nothing to extrapolate and must equal the
  // exact total.
  EXPECT_EQ(num(root, "estimated_bytes"), total);
  // yyjson_get_real gives 0.0 for an integer value, so the percentage has to be written as a real
  // number, 20.0 and not 20.
  EXPECT_DOUBLE_EQ(yyjson_get_real(yyjson_obj_get(root, "attachment_pct")), 20.0);
  EXPECT_EQ(num(root, "uid_min"), uids.front());
  EXPECT_EQ(num(root, "uid_max"), uids.back());
  yyjson_doc_free(doc);
}
