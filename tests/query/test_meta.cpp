// Parsers of the mailbox queries, one row per case: FETCH items in any
// order, ESEARCH answers and the UID sets they carry, header texts raw and
// decoded, case folding, cuts on character boundaries, attachment classes,
// LIST lines, filters.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"
#include "query/casefold.h"
#include "query/folders.h"
#include "query/meta.h"
#include "query/search.h"

using namespace ej::query;

// The three have flags are independent: an item that is missing or out of range clears only its
// own flag, and the others on the line are still read.
TEST(Meta, FetchItemsInAnyOrder) {
  struct Row {
    const char *line;
    bool uid, size, date;
    // An item that is not given leaves its field at the default, so these are 0, 0 and "" wherever
    // the flag is false.
    uint32_t want_uid;
    int64_t want_size;
    const char *want_date;
  } rows[] = {
      {"* 1 FETCH (UID 5 RFC822.SIZE 1234 INTERNALDATE \"05-Mar-2024 10:00:00 +0200\" BODY[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)] )",
       true, true, true, 5, 1234, "05-Mar-2024 10:00:00 +0200"},
      // The order of another server: UID, INTERNALDATE, RFC822.SIZE.
      {"* 2 FETCH (UID 6 INTERNALDATE \" 5-Mar-2024 10:00:00 +0000\" RFC822.SIZE 99 BODY[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)] )",
       true, true, true, 6, 99, " 5-Mar-2024 10:00:00 +0000"},
      {"* 3 FETCH (RFC822.SIZE 7 UID 8)", true, true, false, 8, 7, ""},
      {"* 3 FETCH (FLAGS (\\Seen \\Answered) UID 9 RFC822.SIZE 10)", true, true, false, 9, 10, ""},
      {"* 4 FETCH (BODY[HEADER.FIELDS (UID)]  UID 11 RFC822.SIZE 12)", true, true, false, 11, 12, ""},
      // Out of range is not given, never wrapped: 2^32, UID 0, 2^63, 2^64 + 7.
      {"* 5 FETCH (UID 4294967296 RFC822.SIZE 1)", false, true, false, 0, 1, ""},
      {"* 5 FETCH (UID 0 RFC822.SIZE 9223372036854775807)", false, true, false, 0, INT64_MAX, ""},
      {"* 5 FETCH (UID 4294967295 RFC822.SIZE 9223372036854775808)", true, false, false, 4294967295u, 0, ""},
      {"* 5 FETCH (UID 18446744073709551623 RFC822.SIZE 18446744073709551623)", false, false, false, 0, 0, ""},
      {"* 5 FETCH (UID -1 RFC822.SIZE -1)", false, false, false, 0, 0, ""},
      {"* 5 FETCH (UID 0000000000000000000000012 RFC822.SIZE 00000000000000000000034)", true, true, false, 12, 34, ""},
      {"* 6 FETCH (FLAGS ())", false, false, false, 0, 0, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    FetchItems it;
    // The result says that the line is a FETCH response, not that its items were usable: the rows
    // with bad numbers, and the one with only FLAGS, return true as well.
    ASSERT_TRUE(parse_fetch_items(r.line, &it));
    EXPECT_EQ(it.have_uid, r.uid);
    EXPECT_EQ(it.have_size, r.size);
    EXPECT_EQ(it.have_date, r.date);
    EXPECT_EQ(it.uid, r.want_uid);
    EXPECT_EQ(it.size, r.want_size);
    EXPECT_STREQ(it.date, r.want_date);
  }
  FetchItems it;
  EXPECT_FALSE(parse_fetch_items("* 3 EXISTS", &it));
  // A tagged completion is no FETCH response, even with the word FETCH and an item list in its
  // text.
  EXPECT_FALSE(parse_fetch_items("EJ0001 OK FETCH (UID 1)", &it));
}

TEST(Meta, EsearchAnswers) {
  struct Row {
    std::string line;
    bool is_esearch;
    std::string tag;
    // Whether the word UID stood in the answer. Without it, as in "* ESEARCH ALL 1:3", the numbers
    // are message sequence numbers, so a caller must not take them for UIDs.
    bool uid;
    int64_t min, max;  // 0: absent
    const char *all;   // nullptr: no ALL
  } rows[] = {
      {"* ESEARCH (TAG \"EJ0004\") UID ALL 4:7,9", true, "EJ0004", true, 0, 0, "4:7,9"},
      {"* ESEARCH (TAG \"A1\") UID MIN 4 MAX 9 COUNT 5 ALL 4:9", true, "A1", true, 4, 9, "4:9"},
      {"* esearch (tag \"x\") uid all 1", true, "x", true, 0, 0, "1"},
      {"* ESEARCH UID", true, "", true, 0, 0, nullptr},
      {"* ESEARCH (TAG \"EJ0004\") UID", true, "EJ0004", true, 0, 0, nullptr},
      {"* ESEARCH ALL 1:3", true, "", false, 0, 0, "1:3"},
      // A parenthesis inside the quoted tag, data of other names with a
      // list for a value, and spaces where one would do.
      {"* ESEARCH (TAG \"a)b\")  UID  XPART (1 (2) \"3)\") ALL  5  MAX 5", true, "a)b", true, 0, 5, "5"},
      // Out of range: absent, never wrapped.
      {"* ESEARCH (TAG \"x\") UID MIN 0 MAX 4294967296", true, "x", true, 0, 0, nullptr},
      {"* ESEARCH (TAG \"x\") UID MIN 1 MAX 4294967295", true, "x", true, 1, 4294967295, nullptr},
      {"* SEARCH 1 2", false, "", false, 0, 0, nullptr},
      {"* ESEARCHING", false, "", false, 0, 0, nullptr},
      {"* 3 EXISTS", false, "", false, 0, 0, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    EsearchData e;
    // The name must match as a whole word in either case: "esearch" is accepted, "ESEARCHING" and
    // "SEARCH" are not. For refused lines the other fields are not looked at.
    ASSERT_EQ(parse_esearch(r.line, &e), r.is_esearch);
    if (!r.is_esearch) continue;
    EXPECT_EQ(e.tag, r.tag);
    EXPECT_EQ(e.uid, r.uid);
    // Folding an absent value to 0 loses nothing, because 0 is no valid UID and the parser reports
    // "MIN 0" as absent too.
    EXPECT_EQ(e.min.value_or(0), r.min);
    EXPECT_EQ(e.max.value_or(0), r.max);
    // An answer without ALL is how a search that found nothing looks, so its absence has its own
    // flag and is not an error.
    EXPECT_EQ(e.have_all, r.all != nullptr);
    EXPECT_EQ(e.all, r.all ? r.all : "");
  }
}

TEST(Meta, UidSetsOfAnAnswer) {
  struct Row {
    const char *set;
    // Bounds on the UIDs taken, both inclusive; a hi of -1 means no upper bound.
    int64_t lo, hi;
    // How many UIDs may still be added. The call lowers it, so one allowance can be shared by
    // several sets.
    std::size_t room;
    bool ok;
    std::vector<uint32_t> uids;
  } rows[] = {
      {"4:7,9", 1, -1, 100, true, {4, 5, 6, 7, 9}},
      {"7:4", 1, -1, 100, true, {4, 5, 6, 7}},  // a range either way round
      {"1:3,2", 1, -1, 100, true, {1, 2, 3, 2}},  // repeats stay for the caller to drop
      {"*,0,4294967296,x,-1,+2,5,3:*,0:2", 1, -1, 100, true, {5}},
      {",,5,", 1, -1, 100, true, {5}},
      {"", 1, -1, 100, true, {}},
      {"4294967294:4294967295", 1, -1, 100, true, {4294967294u, 4294967295u}},
      {"1:10", 5, 7, 100, true, {5, 6, 7}},  // only what lies in lo..hi
      {"1:10,20", 11, 19, 100, true, {}},
      {"1:3", 1, -1, 3, true, {1, 2, 3}},
      {"1:3", 1, -1, 2, false, {}},
      {"1,2,3", 1, -1, 2, false, {1, 2}},
      // Billions in a few bytes: refused before any is added.
      {"1:4294967295", 1, -1, 20000, false, {}},
      {"1:4294967295", 100, 104, 20000, true, {100, 101, 102, 103, 104}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.set);
    std::vector<uint32_t> out;
    std::size_t room = r.room;
    // Ranges are clipped to lo..hi first and then charged against the room as a whole. So
    // 1:4294967295 within 100..104 costs 5 and passes, while 1:3 with room for 2 adds nothing.
    // Elements before the one that does not fit stay in the output: "1,2,3" with room for 2 leaves
    // 1 and 2. Malformed elements are skipped without failing the set.
    EXPECT_EQ(append_uid_set(r.set, r.lo, r.hi, &room, &out), r.ok);
    EXPECT_EQ(out, r.uids);
    // Repeats use up room too: "1:3,2" adds 4 entries and leaves 96 of 100. What is left after a
    // refusal is not pinned here.
    EXPECT_EQ(room, r.ok ? r.room - out.size() : room);
  }
}

TEST(Meta, HeaderTextsRawAndDecoded) {
  struct Row {
    const char *what;
    std::string block;
    const char *from, *from_decoded, *subject, *subject_decoded;
    // 1 when the block suggests an attachment, 0 when it suggests none, -1 when it does not tell.
    int has_att;
  } rows[] = {
      {"folded, with an encoded word on the second line",
       "Thread-Topic: not this\r\nTo:   bob@example.com  \r\nSubject: first line\r\n"
       " folded =?UTF-8?Q?s=C3=A9cond?=\r\n\tline\r\nfrom: \"Al\" <al@example.com>\t\r\n"
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n",
       "\"Al\" <al@example.com>", "\"Al\" <al@example.com>", "first line folded =?UTF-8?Q?s=C3=A9cond?=\tline",
       "first line folded s\xC3\xA9" "cond\tline", 1},
      {"8-bit Latin-1 stays raw, decodes to U+FFFD", "From: Jos\xE9\r\nSubject: Caf\xE9\r\n\r\n", "Jos\xE9",
       "Jos\xEF\xBF\xBD", "Caf\xE9", "Caf\xEF\xBF\xBD", -1},
      {"the first field of a name counts", "SUBJECT:no space\r\nSubject: second\r\n\r\n", "", "", "no space",
       "no space", -1},
      {"nothing after the blank line", "To: a\r\n\r\nSubject: in the body\r\n", "", "", "", "", -1},
      {"control characters: raw as sent, decoded as spaces", "Subject: a\x01" "b\r\n\r\n", "", "", "a\x01" "b",
       "a b", -1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EjMeta m;
    // Unfolding removes only the line break and keeps the white space that starts the next line,
    // so the tab before "line" survives in both texts. Blanks at the end of a value are trimmed,
    // as after the From address. One bad byte, such as E9, becomes one U+FFFD in the decoded text
    // only.
    headers_from_block(r.block.data(), r.block.size(), &m);
    EXPECT_EQ(m.from, r.from);
    EXPECT_EQ(m.from_decoded, r.from_decoded);
    EXPECT_EQ(m.subject, r.subject);
    EXPECT_EQ(m.subject_decoded, r.subject_decoded);
    EXPECT_EQ(m.has_att, r.has_att);
  }
  EjMeta none;
  // A null block of length zero is valid input and gives empty texts and an unknown attachment
  // class.
  headers_from_block(nullptr, 0, &none);
  EXPECT_TRUE(none.from.empty() && none.to.empty() && none.subject.empty());
  EXPECT_EQ(none.has_att, -1);
}

TEST(Meta, TextFoldingWithoutTheLocale) {
  struct Row {
    const char *text, *folded;
  } rows[] = {
      {"ASCII MiXeD 123 @[`{", "ascii mixed 123 @[`{"},
      {"ÀÉÎÕÜ ÇÑ Þ", "àéîõü çñ þ"},
      {"×÷", "×÷"},  // no letters
      {"Grüße GRÜßE", "grüße grüße"},  // ß has no one-letter upper case
      {"ŁÓDŹ ĄĘ Ÿ İ ſ ı", "łódź ąę ÿ i s ı"},
      {"ΚΑΛΗΜΈΡΑ ΟΔΟΣ ς ϐ", "καλημέρα οδοσ σ β"},
      {"ПРИВЕТ ЁЖ Ї Ґ Ӏ Ԁ", "привет ёж ї ґ ӏ ԁ"},
      {"ẞ ẠẾ µ", "ß ạế μ"},
      {"日本 😀 Ａ Ա", "日本 😀 Ａ Ա"},  // outside the table: as they are
      {"A\xFF\xC3 \xC3", "a\xFF\xC3 \xC3"},  // bytes that are not UTF-8 stay
      {"Quarterly\treport  for \t March ", "quarterly report for march "},
      {"", ""},
  };
  // Folding also turns a tab or a run of blanks into one space, and a single space stays at the
  // end. Both small sigmas fold to the same letter, so a word matches whichever form its ending is
  // written in.
  for (const auto &r : rows) EXPECT_EQ(fold_text(r.text), r.folded) << r.text;
  // The text is passed as it is, but the needle must already be folded by the caller.
  EXPECT_TRUE(contains_folded("Re: GRÜßE", fold_text("grüße")));
  // ß is not expanded to two letters, so a spelling with SS does not match it.
  EXPECT_FALSE(contains_folded("Re: GRUESSE", fold_text("grüße")));
  // An empty needle counts as found.
  EXPECT_TRUE(contains_folded("anything", ""));
}

TEST(Meta, TextsAreCutWhereACharacterEnds) {
  struct Row {
    std::string text;
    std::size_t max, len;
  } rows[] = {
      {"abcdef", 10, 6},
      {"abcdef", 3, 3},
      {"a\xC3\xBC" "b", 2, 1},           // inside ü
      {"a\xC3\xBC" "b", 3, 3},           // after ü
      {"a\xE2\x82\xAC", 3, 1},           // inside €
      {"a\xF0\x9F\x98\x80z", 4, 1},      // inside an emoji, three bytes in
      {"a\xF0\x9F\x98\x80z", 5, 5},
      {"Caf\xE9 au lait", 4, 4},         // Latin-1 is cut where asked
      {"\x80\x80\x80\x80\x80", 2, 2},    // stray continuation bytes too
  };
  // The length is the largest one up to max that does not split a valid character. For "aüb", 2
  // would fall between C3 and BC, so it drops to 1, while 3 takes in all of ü. In "Caf\xE9 au
  // lait" the E9 is followed by a space and starts no valid character, so the cut stays at 4.
  for (const auto &r : rows) EXPECT_EQ(ej::core::utf8_cut_len(r.text, r.max), r.len) << r.text << " " << r.max;
  char out[4];
  // One of the 4 bytes is for the closing NUL, which leaves 3. "ab" and the two bytes of ü need 4,
  // so ü is dropped whole and 2 is returned.
  EXPECT_EQ(ej::core::copy_cut_utf8(out, "ab\xC3\xBC"), 2u);
  EXPECT_STREQ(out, "ab");
}

TEST(Meta, AttachmentClass) {
  struct Row {
    const char *block;
    int cls;
  } rows[] = {
      {"Content-Type: multipart/MIXED; boundary=b\r\n", 1},
      {"Subject: the attachment you wanted\r\nContent-Type: text/plain\r\n", 1},
      {"Content-Type: multipart/alternative; boundary=b\r\n", 0},
      {"Content-Type: text/plain\r\n", -1},
      {"", -1},
  };
  // The class is a guess from the block's text: the word "attachment" in a Subject is enough for
  // 1, even beside a text/plain type. Plain text alone gives -1 rather than 0, so "unknown" and
  // "none" must be kept apart.
  for (const auto &r : rows) EXPECT_EQ(att_class(r.block, std::strlen(r.block)), r.cls) << r.block;
  EXPECT_EQ(att_class(nullptr, 0), -1);
}

TEST(Meta, ListLines) {
  struct Row {
    const char *line;
    // The name when the server sent it as a literal after the line; nullptr when the name stands
    // on the line itself.
    const char *lit;
    const char *name;
    int noselect = 0;
  } rows[] = {
      {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", nullptr, "INBOX"},
      {"* LIST (\\HasNoChildren) \"/\" INBOX", nullptr, "INBOX"},
      {"* LIST (\\HasNoChildren) \".\" INBOX  \r", nullptr, "INBOX"},
      {"* LIST () \"/\" \"a\\\\b\"", nullptr, "a\\b"},
      {"* LIST () \"/\" \"say \\\"hi\\\"\"", nullptr, "say \"hi\""},
      {"* LIST (\\Noselect) NIL \"Public\"", nullptr, "Public", 1},
      {"* LIST (\\HasChildren \\NOSELECT) \"/\" Parent", nullptr, "Parent", 1},
      {"* LIST (\\NonExistent) \"/\" Gone", nullptr, "Gone", 1},
      {"* LIST () \"/\" \"\"", nullptr, ""},
      {"* LIST () \"/\" ", "Odd\"Name", "Odd\"Name"},  // the name came as a literal
      {"* LIST () \"/\" ", nullptr, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    EjListEntry e;
    // Backslash escapes are undone in a quoted name, but a literal is taken byte for byte, so its
    // quote mark needs none. The hierarchy separator may be any quoted character shown here or
    // NIL. With neither a name nor a literal the name is empty.
    parse_list_line(r.line, &e, r.lit, r.lit ? std::strlen(r.lit) : 0);
    EXPECT_EQ(e.name, r.name);
    // \NonExistent counts as not selectable too, and the attribute's case does not matter.
    EXPECT_EQ(e.noselect, r.noselect);
  }
}

TEST(Meta, ListNamesAreKeptWholeOrRefused) {
  // One name exactly at the limit and one a byte past it, each tried bare or quoted and as a
  // literal, so that no form has a limit of its own.
  const std::string most(kFolderNameMax, 'x'), over(kFolderNameMax + 1, 'y');
  const struct {
    std::string line, lit, name;
    const char *refusal;
  } rows[] = {
      {"* LIST () \"/\" " + std::string(600, 'a'), "", std::string(600, 'a'), nullptr},
      {"* LIST () \"/\" \"" + most + "\"", "", most, nullptr},
      {"* LIST () \"/\" ", most, most, nullptr},
      // Too long to be sent back, and still shown whole.
      {"* LIST () \"/\" " + over, "", over, "folder name too long"},
      {"* LIST () \"/\" \"" + over + "\"", "", over, "folder name too long"},
      {"* LIST () \"/\" ", over, over, "folder name too long"},
      // A NUL would end the name early and name another folder.
      {"* LIST () \"/\" ", std::string("Arch\0ive", 8), "Arch\xEF\xBF\xBDive", "folder name holds a NUL byte"},
      {"* LIST () \"/\" ", "Two\r\nLines", "Two\r\nLines", "folder name holds a line break"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line.substr(0, 40) + " lit " + std::to_string(r.lit.size()));
    EjListEntry e;
    // An empty lit is passed as nullptr, which makes the parser take the name from the line. The
    // length goes along separately because a literal may hold a NUL.
    parse_list_line(r.line.c_str(), &e, r.lit.empty() ? nullptr : r.lit.data(), r.lit.size());
    // A refused name is still filled in for display: a NUL shows as U+FFFD, and a line break stays
    // as it came.
    EXPECT_EQ(e.name, r.name);
    EXPECT_STREQ(e.refusal ? e.refusal : "", r.refusal ? r.refusal : "");
  }
}

TEST(Meta, FilterFromJson) {
  EjFilter f;
  for (const char *none : {static_cast<const char *>(nullptr), "", "not json", "[1,2]", "\"x\""}) {
    // Input that is missing, malformed or not a JSON object gives a filter without conditions.
    filter_from_json(none, &f);
    EXPECT_EQ(f.has_att, -1);
    EXPECT_FALSE(f.have_since || f.have_before || f.have_uid_min || f.have_uid_max || f.have_min_bytes);
  }
  // Wrong types are handled by kind. An unreadable date and a text condition that is not a string
  // are dropped, but the numeric bounds stay set: 5.9 is truncated to 5, and "7" and null read as
  // 0.
  filter_from_json(R"({"since":"2024-01-01","before":"bad","from":"AL","uid_min":5.9,"uid_max":"7",)"
                   R"("min_bytes":null,"has_attachments":true,"subject":3})",
                   &f);
  EXPECT_TRUE(f.have_since);
  // 2024-01-01 00:00:00 UTC, so the day is read without the local time zone.
  EXPECT_EQ(f.since_ts, 1704067200);
  EXPECT_FALSE(f.have_before);
  EXPECT_EQ(f.from, "al");  // kept case-folded
  EXPECT_EQ(f.subject, "");
  EXPECT_TRUE(f.have_uid_min);
  EXPECT_EQ(f.uid_min, 5);
  EXPECT_TRUE(f.have_uid_max);
  EXPECT_EQ(f.uid_max, 0);
  EXPECT_TRUE(f.have_min_bytes);
  EXPECT_EQ(f.min_bytes, 0);
  EXPECT_EQ(f.has_att, 0);

  // A text condition that is not UTF-8 is refused by name, not dropped.
  const char *bad = nullptr;
  // On refusal the third argument receives the name of the offending condition. FC and DF are
  // Latin-1 bytes, not UTF-8.
  EXPECT_FALSE(filter_from_json("{\"from\":\"x\",\"subject\":\"Gr\xFC\xDF" "e\"}", &f, &bad));
  EXPECT_STREQ(bad, "subject");
  // A refused call leaves no half-built filter: neither the "x" read from this JSON nor the "al"
  // of the call before remains.
  EXPECT_TRUE(f.from.empty());
  EXPECT_FALSE(filter_from_json("{\"to\":\"\xC3\"}", &f, &bad));
  EXPECT_STREQ(bad, "to");
  // Only text conditions are refused for bad bytes. In since they merely make the date unreadable,
  // so that bound is dropped and the call succeeds. The argument for the name may be left out.
  EXPECT_TRUE(filter_from_json("{\"subject\":\"GR\xC3\x9C\xC3\x9F" "E\",\"since\":\"\xFF\"}", &f));
  EXPECT_EQ(f.subject, "gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_FALSE(f.have_since);
}

TEST(Meta, FilterConditions) {
  EjMeta m;
  // This is midnight UTC exactly, so the rows for 2024-01-02 show that since includes its day's
  // first second and before excludes it.
  m.ts = 1704153600;  // 2024-01-02
  m.size = 100;
  m.from = "=?UTF-8?Q?Alice?= <alice@example.com>";
  m.from_decoded = "Alice <alice@example.com>";
  m.subject = m.subject_decoded = "Quarterly report";
  m.has_att = 1;
  struct Row {
    const char *filter;
    bool keep;
  } rows[] = {
      {"{}", true},
      {R"({"since":"2024-01-01","before":"2024-02-01"})", true},
      {R"({"since":"2024-01-02"})", true},
      {R"({"before":"2024-01-02"})", false},
      {R"({"from":"ALICE"})", true},
      {R"({"from":"alice <"})", true},
      {R"({"from":"UTF-8"})", false},  // the raw text does not count
      {R"({"from":"bob"})", false},
      {R"({"subject":"report"})", true},
      {R"({"to":"x"})", false},
      {R"({"min_bytes":100})", true},
      {R"({"min_bytes":101})", false},
      {R"({"has_attachments":1})", true},
      {R"({"has_attachments":0})", false},
      {R"({"has_attachments":-5})", true},
  };
  for (const auto &r : rows) {
    EjFilter f;
    filter_from_json(r.filter, &f);
    // min_bytes is inclusive: a size of 100 passes 100 and fails 101. A negative has_attachments
    // sets no condition. The "to" row fails because this message has no recipient text to search.
    EXPECT_EQ(filter_match(f, m), r.keep) << r.filter;
  }
  // An unreadable date passes both date bounds.
  m.ts = -1;
  EjFilter f;
  // No real time is both after 2030 and before 2000, so a match shows that both comparisons are
  // skipped for -1.
  filter_from_json(R"({"since":"2030-01-01","before":"2000-01-01"})", &f);
  EXPECT_TRUE(filter_match(f, m));
}
