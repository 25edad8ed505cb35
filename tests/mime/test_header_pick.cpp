// Header fields picked from a streaming message: whatever the chunks the
// bytes arrive in, the value is the one header_value reads from the whole
// header block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mime/header_pick.h"
#include "mime/header_text.h"

using ej::mime::header_value;
using ej::mime::HeaderPick;

namespace {

// The picked From and Subject of msg fed in pieces of step bytes.
std::pair<std::string, std::string> pick(const std::string &msg, std::size_t step) {
  // The order of the names fixes the index for value(): 0 is From, 1 is Subject.
  HeaderPick p({"From", "Subject"});
  for (std::size_t at = 0; at < msg.size(); at += step) {
    // The last piece may be shorter than step: 10 bytes in steps of 7 go in as 7 and 3. An empty
    // message makes no feed() call, so its values come from a picker that has seen no bytes.
    std::size_t n = std::min(step, msg.size() - at);
    p.feed(reinterpret_cast<const uint8_t *>(msg.data() + at), n);
  }
  return {p.value(0), p.value(1)};
}

}  // namespace

// The rows hold no expected values, because header_value over the whole text is the reference. A
// row shows that both readers agree, and its label says which rule they are meant to agree on.
TEST(HeaderPick, AgreesWithTheWholeBlockInEveryChunking) {
  const std::string long_subject(100000, 'x');
  const struct {
    const char *what;
    std::string msg;
  } rows[] = {
      {"plain", "From: a@b\r\nTo: c@d\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"folded values", "Subject: one\r\n two\r\n\tthree\r\nFrom:\r\n x@y\r\n\r\nbody"},
      {"first field of a name wins", "From: first\r\nFrom: second\r\nSubject: s1\r\nsubject: s2\r\n\r\n"},
      {"any case", "FROM: upper\r\nsUbJeCt: mixed\r\n\r\n"},
      {"bare line feeds", "From: lf\nSubject: only\n\nbody"},
      {"a field after the blank line is body", "To: x\r\n\r\nFrom: body@line\r\nSubject: no\r\n"},
      {"a space before the colon is another name", "From : spaced\r\nSubject:tight\r\n\r\n"},
      {"an mbox separator is no field", "From someone Mon Jan  1\r\nFrom: real\r\n\r\n"},
      {"continuation of another field is not kept", "X-Long: a\r\n From: fake\r\nFrom: real\r\n\r\n"},
      {"longer names that begin alike", "From-Like: no\r\nSubjects: no\r\nSubject: yes\r\n\r\n"},
      {"no header end", "From: a\r\nSubject: b"},
      {"no fields", "\r\nFrom: body\r\n"},
      {"empty", ""},
      {"a very long value", "Subject: " + long_subject + "\r\nFrom: after\r\n\r\n"},
      {"a lone CR line is not blank", "From: a\r\n\rSubject: b\r\n\r\n"},
  };
  for (const auto &r : rows) {
    std::string whole_from = header_value(r.msg, "From");
    std::string whole_subject = header_value(r.msg, "Subject");
    // The picker keeps a bounded part of a field, and the 9 bytes of "Subject: " count towards
    // that bound, so the value it returns is that much shorter than kFieldKeep. Only Subject is
    // trimmed, so a row with an over-long From would need the same step.
    if (whole_subject.size() > HeaderPick::kFieldKeep) whole_subject.resize(HeaderPick::kFieldKeep - 9);
    // The small steps put breaks inside names, CR LF pairs and folds. At 4096 the short rows
    // arrive in one piece, while the long value still spans several.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      auto [from, subject] = pick(r.msg, step);
      EXPECT_EQ(from, whole_from) << r.what << " in pieces of " << step;
      EXPECT_EQ(subject, whole_subject) << r.what << " in pieces of " << step;
    }
  }
}

TEST(HeaderPick, StartsOverForTheNextMessage) {
  HeaderPick p({"From", "Subject"});
  std::string first = "From: one\r\nSubject: s\r\n\r\nbody";
  std::string second = "From: two\r\n\r\n";
  p.feed(reinterpret_cast<const uint8_t *>(first.data()), first.size());
  EXPECT_EQ(p.value(0), "one");
  // The first message ended in its body, so reset() has to return to reading headers, or "From:
  // two" would be passed over as body text. It also has to drop the kept Subject, which the second
  // message lacks.
  p.reset();
  p.feed(reinterpret_cast<const uint8_t *>(second.data()), second.size());
  EXPECT_EQ(p.value(0), "two");
  EXPECT_EQ(p.value(1), "");
}
