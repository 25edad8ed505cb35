// The search against the fake server where the folder's size and the
// commands matter: a folder larger than every enumeration window and fetch
// batch searched whole, with the exact command lines and several of them
// sent before the first answer; ESEARCH's compact UID sets and the server
// that refuses or ignores them; the bound on the results kept; a connection
// lost with commands in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <ej.h>

#include "fake_imap.h"
#include "fake_mailbox.h"
#include "query/search.h"

using ej::test::FakeMailbox;
using ej::test::untagged_lines;

namespace {

constexpr const char *kMetaItems =
    " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])";

// Runs of 1,000 UIDs, 7 apart, from 3 on.
uint32_t uid_at(std::size_t i) { return static_cast<uint32_t>(3 + i + (i / 1000) * 7); }

void fill(FakeMailbox &mb, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) mb.add(uid_at(i), "s" + std::to_string(i) + "@x", "m" + std::to_string(i));
}

std::vector<uint32_t> result_uids() {
  std::vector<uint32_t> out;
  for (int i = 0; i < ej_search_count(); i++) out.push_back(std::stoul(ej_search_field(i, "uid")));
  return out;
}

// The lines of the last search: from its EXAMINE on.
std::vector<std::string> search_lines(const FakeMailbox &mb) {
  std::vector<std::string> all = untagged_lines(mb.srv);
  std::size_t at = all.size();
  while (at > 0 && all[at - 1].rfind("EXAMINE ", 0) != 0) at--;
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(at ? at - 1 : 0), all.end());
}

// Its enumeration commands.
std::vector<std::string> searches(const FakeMailbox &mb) {
  std::vector<std::string> out;
  for (const std::string &l : search_lines(mb))
    if (l.rfind("UID SEARCH", 0) == 0) out.push_back(l);
  return out;
}

class SearchFake : public ::testing::Test {
 protected:
  void TearDown() override { ej_disconnect(); }
};

}  // namespace

TEST_F(SearchFake, AFolderLargerThanEveryWindowAndBatchIsSearchedWholeWithItsCommandsPipelined) {
  // 41,001 messages: three enumeration windows of 20,000 and 83 metadata
  // batches of 500. The server answers no window before all three have
  // arrived, and no batch before eight have: a search that waited for each
  // answer would stall.
  constexpr std::size_t kCount = 41001;
  struct Row {
    const char *what;
    bool esearch;
    std::string filter;
    std::size_t first;  // index of the first message the filter keeps
    std::vector<std::string> windows;
  } rows[] = {
      {"UID SEARCH", false, "", 0, {"UID SEARCH 1:20000", "UID SEARCH 20001:40000", "UID SEARCH 40001:*"}},
      {"ESEARCH", true, "", 0,
       {"UID SEARCH RETURN (ALL) 1:20000", "UID SEARCH RETURN (ALL) 20001:40000", "UID SEARCH RETURN (ALL) 40001:*"}},
      {"ESEARCH with a UID range", true, "{\"uid_min\":" + std::to_string(uid_at(30500)) + "}", 30500,
       {"UID SEARCH RETURN (ALL) 1:20000 UID " + std::to_string(uid_at(30500)) + ":*",
        "UID SEARCH RETURN (ALL) 20001:40000 UID " + std::to_string(uid_at(30500)) + ":*",
        "UID SEARCH RETURN (ALL) 40001:* UID " + std::to_string(uid_at(30500)) + ":*"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    FakeMailbox mb;
    fill(mb, kCount);
    mb.esearch = r.esearch;
    mb.hold_searches = 3;
    mb.hold_fetches = 8;
    mb.connect("\"pass\":\"p\",\"timeout_s\":5");
    ASSERT_EQ(ej_search("INBOX", r.filter.empty() ? nullptr : r.filter.c_str()), 0) << ej_last_error();
    std::vector<uint32_t> want;
    for (std::size_t i = r.first; i < kCount; i++) want.push_back(uid_at(i));
    EXPECT_EQ(result_uids(), want);
    EXPECT_STREQ(ej_search_field(ej_search_count() - 1, "from"), "s41000@x");
    EXPECT_STREQ(ej_search_field(ej_search_count() - 1, "subject"), "m41000");

    std::vector<std::string> expected = {"EXAMINE \"INBOX\""};
    expected.insert(expected.end(), r.windows.begin(), r.windows.end());
    for (std::size_t at = 0; at < want.size(); at += 500) {
      std::vector<uint32_t> batch(want.begin() + static_cast<std::ptrdiff_t>(at),
                                  want.begin() + static_cast<std::ptrdiff_t>(std::min(want.size(), at + 500)));
      expected.push_back("UID FETCH " + ej::test::compact_set(batch) + kMetaItems);
    }
    EXPECT_EQ(search_lines(mb), expected);
    ej_disconnect();
  }
}

TEST_F(SearchFake, TheBoundOnResultsFailsTheSearchAndKeepsNothing) {
  FakeMailbox mb;
  fill(mb, 1500);
  mb.connect();
  struct Row {
    const char *what;
    const char *filter;
    std::size_t bound;
    bool fetched;  // whether the metadata was fetched before the bound was known passed
  } rows[] = {
      // Every UID listed would be kept: the listing tells without a fetch.
      {"no condition", nullptr, 1000, false},
      {"a UID range that holds more", "{\"uid_min\":1}", 1000, false},
      {"a condition every message meets", "{\"from\":\"@x\"}", 1000, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(ej_search("INBOX", "{\"uid_max\":10}"), 0);
    ASSERT_EQ(ej_search_count(), 8);
    int fetches = mb.fetch_commands;
    EXPECT_EQ(ej::query::search_folder("INBOX", r.filter, r.bound), -1);
    EXPECT_STREQ(ej_last_error(),
                 "search of INBOX would keep more than 1000 results; narrow it with uid_min and uid_max");
    EXPECT_EQ(ej_search_count(), 0);
    EXPECT_STREQ(ej::query::s_search_folder, "");
    EXPECT_EQ(mb.fetch_commands > fetches, r.fetched);
    // The connection stays in step: the narrower search works at once.
    EXPECT_EQ(ej_status(), 2);
    ASSERT_EQ(ej::query::search_folder("INBOX", "{\"uid_max\":1000}", r.bound), 0) << ej_last_error();
    EXPECT_EQ(ej_search_count(), 998);
  }
  // At the bound, the search succeeds.
  ASSERT_EQ(ej::query::search_folder("INBOX", nullptr, 1500), 0) << ej_last_error();
  EXPECT_EQ(ej_search_count(), 1500);
  EXPECT_EQ(ej::query::s_search_filter, "");
  ASSERT_EQ(ej::query::search_folder("INBOX", "{\"from\":\"s1\"}", 1500), 0) << ej_last_error();
  EXPECT_EQ(ej::query::s_search_filter, "{\"from\":\"s1\"}");
}

TEST_F(SearchFake, EsearchSetsAreReadAndARefusalIsRemembered) {
  const std::string kAll = "UID SEARCH RETURN (ALL) ALL", kOld = "UID SEARCH ALL";
  struct Row {
    const char *what;
    bool refuse;
    bool lists_nothing;
    std::string all;  // the ALL set the server sends instead of its own
    std::vector<std::string> first, again;  // the enumeration of two searches in turn
  } rows[] = {
      // Not asked again on this connection.
      {"refused, then asked the old way", true, false, "", {kAll, kOld}, {kOld}},
      {"answered without UIDs, then asked the old way", false, true, "", {kAll, kOld}, {kAll, kOld}},
      {"a set out of order, with repeats and parts that name no UID", false, false, "5,3:4,4,*,0,9:7", {kAll},
       {kAll}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    FakeMailbox mb;
    fill(mb, 3);
    mb.esearch = true;
    mb.refuse_esearch = r.refuse;
    mb.esearch_lists_nothing = r.lists_nothing;
    mb.esearch_all = r.all;
    mb.connect();
    ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
    EXPECT_EQ(result_uids(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(searches(mb), r.first);
    ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
    EXPECT_EQ(searches(mb), r.again);
    ej_disconnect();
  }
}

TEST_F(SearchFake, ACompactSetNamingMoreUidsThanTheFolderHoldsFailsQuickly) {
  // Four billion UIDs in a dozen bytes: refused, not expanded.
  FakeMailbox mb;
  fill(mb, 3);
  mb.esearch = true;
  mb.esearch_all = "1:4294967295";
  mb.connect();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_STREQ(ej_last_error(), "the server lists more than 20003 UIDs for the 3 messages of INBOX");
  EXPECT_EQ(ej_search_count(), 0);
  EXPECT_EQ(ej_status(), 2);
  // Within the folder's size the same set is taken as the server gave it.
  mb.esearch_all = "3:5";
  ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
  EXPECT_EQ(result_uids(), (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(SearchFake, ACutWithBatchesInFlightFailsTheSearchAndKeepsNothing) {
  FakeMailbox mb;
  fill(mb, 3000);
  mb.connect("\"pass\":\"p\",\"timeout_s\":5");
  ASSERT_EQ(ej_search("INBOX", "{\"uid_max\":10}"), 0);
  // The third of six batches is cut after 100 of its messages, with the
  // later ones already sent.
  int before = mb.fetch_commands;
  mb.fail_on_fetch = before + 3;
  mb.fail_after_records = 100;
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "connection closed by server");
  EXPECT_EQ(ej_search_count(), 0);
  EXPECT_EQ(mb.fetch_commands, before + 3);
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "connection lost");
}
