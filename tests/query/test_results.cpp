// The compact store of search results: texts read back as kept (cut where
// a character ends, ending at a NUL), a decoded text equal to its raw one
// stored once, UID order, and what a result costs.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "query/results.h"

using ej::query::EjMsg;
using ej::query::SearchResults;

namespace {

// Builds an input message whose size, 1000 + uid, and has_att follow from the UID, so a test can
// tell whether a record kept its own numbers. The date, timestamp and recipient are the same for
// every message.
EjMsg message(uint32_t uid, const std::string &from, const std::string &from_decoded, const std::string &subject,
              const std::string &subject_decoded) {
  // push_back on a deque leaves references to its earlier elements valid. A vector would move its
  // strings as it grows, and views of short texts held inside the string objects would dangle.
  static std::deque<std::string> keep;  // the input's views need their text where it stays
  keep.push_back(from);
  keep.push_back(from_decoded);
  keep.push_back(subject);
  keep.push_back(subject_decoded);
  EjMsg m;
  m.uid = uid;
  m.size = 1000 + uid;
  m.date = "05-Mar-2024 10:00:00 +0000";
  m.ts = 1709632800;
  m.from = keep[keep.size() - 4];
  m.from_decoded = keep[keep.size() - 3];
  m.to = "bob@example.com";
  m.to_decoded = "bob@example.com";
  m.subject = keep[keep.size() - 2];
  m.subject_decoded = keep[keep.size() - 1];
  // Gives -1, 0 or 1: uid 9 gives -1, uid 1 gives 0.
  m.has_att = static_cast<int>(uid % 3) - 1;
  return m;
}

}  // namespace

TEST(Results, TextsReadBackAsKept) {
  // A capacity includes the closing NUL, so 1,024 leaves 1,023 bytes of text. 1,022 bytes and a
  // two-byte character need 1,024, so the whole character goes and 1,022 remain.
  struct Row {
    const char *what;
    std::string in, want;
    bool subject;  // the 1,024-byte capacity, else the 512-byte one
  } rows[] = {
      {"short", "Hello", "Hello", true},
      {"empty", "", "", false},
      {"up to a NUL, as a C string reads it", std::string("ab\0cd", 5), "ab", false},
      {"at the capacity", std::string(1023, 's'), std::string(1023, 's'), true},
      {"cut before a character it would split", std::string(1022, 'x') + "\xC3\xBC", std::string(1022, 'x'), true},
      {"an address cut before a three-byte character", std::string(510, 'x') + "\xE2\x82\xAC@x", std::string(510, 'x'),
       false},
  };
  SearchResults r;
  // All rows are added before any is read, so earlier texts must survive later additions.
  for (const Row &row : rows) r.add(message(7, row.in, row.in, row.in, row.in));
  ASSERT_EQ(r.size(), std::size(rows));
  for (std::size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(rows[i].what);
    EjMsg m = r[i];
    std::string_view got = rows[i].subject ? m.subject : m.from;
    EXPECT_EQ(got, rows[i].want);
    // Reads one past the view's end on purpose: each kept text must also work as a C string.
    EXPECT_EQ(got.data()[got.size()], '\0');
    EXPECT_EQ(rows[i].subject ? m.subject_decoded : m.from_decoded, rows[i].want);
    EXPECT_EQ(m.uid, 7u);
    EXPECT_EQ(m.size, 1007);
    EXPECT_EQ(m.date, "05-Mar-2024 10:00:00 +0000");
    EXPECT_EQ(m.ts, 1709632800);
    EXPECT_EQ(m.to, "bob@example.com");
  }
}

TEST(Results, AMessageWithoutTextsKeepsEmptyOnes) {
  SearchResults r;
  EjMsg none;
  none.uid = 4;
  r.add(none);
  EjMsg m = r[0];
  EXPECT_EQ(m.uid, 4u);
  for (std::string_view t : {m.date, m.from, m.to, m.subject, m.from_decoded, m.to_decoded, m.subject_decoded}) {
    EXPECT_EQ(t, "");
    // An empty view with a null pointer would pass the comparison above, so this asks for a real
    // NUL to point at.
    EXPECT_EQ(t.data()[0], '\0');
  }
}

TEST(Results, ADecodedTextEqualToItsRawOneIsStoredOnce) {
  SearchResults r;
  r.add(message(1, "a@x", "a@x", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Grüße"));
  EjMsg m = r[0];
  // Equal pointers, not just equal contents, show that the two views share one stored text.
  EXPECT_EQ(m.from_decoded.data(), m.from.data());
  EXPECT_EQ(m.to_decoded.data(), m.to.data());
  EXPECT_NE(m.subject_decoded.data(), m.subject.data());
  EXPECT_EQ(m.subject_decoded, "Grüße");
}

TEST(Results, UidOrderKeepsTheOrderOfEqualUids) {
  SearchResults r;
  // r.size() is read before the add, so the sender records the insertion index: the two messages
  // with UID 3 are f1 and f3, and must stay in that order.
  for (uint32_t uid : {9u, 3u, 7u, 3u, 1u}) r.add(message(uid, "f" + std::to_string(r.size()), "", "s", "s"));
  r.sort_by_uid();
  std::vector<std::string> got;
  for (std::size_t i = 0; i < r.size(); i++) got.push_back(std::to_string(r.uid(i)) + ":" + std::string(r[i].from));
  EXPECT_EQ(got, (std::vector<std::string>{"1:f4", "3:f1", "3:f3", "7:f2", "9:f0"}));
  // has_att must travel with its record: UID 1 is now first, UID 9 last.
  EXPECT_EQ(r[0].has_att, 0);
  EXPECT_EQ(r[4].has_att, -1);
}

TEST(Results, AResultCostsItsRecordAndItsTexts) {
  // 100,000 results with some 70 bytes of text each: a 48-byte record and
  // the text, nowhere near the kilobytes of fixed fields.
  SearchResults r;
  for (uint32_t uid = 1; uid <= 100000; uid++)
    r.add(message(uid, "sender" + std::to_string(uid) + "@example.com", "", "Subject " + std::to_string(uid),
                  "Subject " + std::to_string(uid)));
  EXPECT_EQ(ej::query::kResultRecordBytes, 48u);
  double per_result = static_cast<double>(r.memory_bytes()) / static_cast<double>(r.size());
  // The bound is 172 bytes a result.
  EXPECT_LT(per_result, 48 * 1.5 + 100);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.memory_bytes(), 0u);
}
