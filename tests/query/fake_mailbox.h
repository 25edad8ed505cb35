// A one-folder mailbox served by the scripted fake server for the search's
// protocol tests: EXAMINE, UID SEARCH (a sequence window, a UID range, and
// with ESEARCH the RETURN (ALL) form) and UID FETCH of UID sets, cheap
// enough per message for folders of tens of thousands. It can hold its
// answers until several commands have arrived, which only a client that
// pipelines gets past.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <ej.h>
#include <gtest/gtest.h>

#include "fake_imap.h"

namespace ej::test {

struct Msg {
  uint32_t uid;
  std::string header;  // From/To/Subject/Content-Type block
  int64_t size;
  std::string date;
};

enum class Order { kUidSizeDate, kUidDateSize, kSizeFirst };

// A UID set as a server writes it, runs compressed: "1:5,7".
inline std::string compact_set(const std::vector<uint32_t> &uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) j++;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// The command lines a server received, without their tags.
inline std::vector<std::string> untagged_lines(const FakeImap &srv) {
  std::vector<std::string> out;
  for (const FakeCommand &c : srv.commands()) out.push_back(c.line.substr(std::min(c.line.size(), c.tag.size() + 1)));
  return out;
}

struct FakeMailbox {
  std::vector<Msg> msgs;
  Order order = Order::kUidSizeDate;
  bool refuse_search = false;
  int fail_after_records = -1;  // close the connection after this many FETCH records
  int fail_on_fetch = 1;        // ... of this UID FETCH command (1-based)
  std::string stall_on;         // "SEARCH" or "FETCH": that UID command gets no answer
  std::string cut_on;           // "SEARCH": the answer is cut off halfway
  bool uid_criterion_lists_nothing = false;  // the quirk of a widely used server
  bool lists_nothing = false;
  // ESEARCH offered: RETURN (ALL) answered with a compact set, or refused
  // (BAD), or answered OK without any UIDs, or with this set instead.
  bool esearch = false;
  bool refuse_esearch = false;
  bool esearch_lists_nothing = false;
  std::string esearch_all;
  // The answers to the first hold_searches UID SEARCH commands wait until
  // that many have arrived, and so do those to the first hold_fetches UID
  // FETCH commands.
  std::size_t hold_searches = 0, hold_fetches = 0;
  // Last, so that its thread has stopped before the fields above go.
  FakeImap srv;
  int fetch_commands = 0;
  int search_commands = 0;
  std::string held;

  static std::vector<std::pair<uint64_t, uint64_t>> ranges(const std::string &set, uint64_t star) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::size_t at = 0;
    while (at < set.size()) {
      std::size_t comma = set.find(',', at);
      std::string part = set.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? set.size() : comma + 1;
      std::size_t colon = part.find(':');
      auto num = [&](const std::string &s) { return s == "*" ? star : std::stoull(s); };
      uint64_t a = num(part.substr(0, colon)), b = colon == std::string::npos ? a : num(part.substr(colon + 1));
      out.emplace_back(std::min(a, b), std::max(a, b));
    }
    return out;
  }
  static bool in(const std::vector<std::pair<uint64_t, uint64_t>> &r, uint64_t v) {
    for (auto &p : r)
      if (v >= p.first && v <= p.second) return true;
    return false;
  }

  std::string record(std::size_t seq, const Msg &m) const {
    std::string uid = "UID " + std::to_string(m.uid), size = "RFC822.SIZE " + std::to_string(m.size),
                date = "INTERNALDATE \"" + m.date + "\"";
    std::string items = order == Order::kUidSizeDate   ? uid + " " + size + " " + date
                        : order == Order::kUidDateSize ? uid + " " + date + " " + size
                                                       : size + " " + uid + " " + date;
    return "* " + std::to_string(seq) + " FETCH (" + items + " BODY[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)] {" +
           std::to_string(m.header.size()) + "}\r\n" + m.header + ")\r\n";
  }

  // The answer now, or nothing while it is one of the first `hold` of its
  // kind; the hold-th sends every answer held.
  FakeReply hold_or_send(std::string answer, int nth, std::size_t hold) {
    if (static_cast<std::size_t>(nth) > hold) return FakeReply::text(answer);
    held += answer;
    if (static_cast<std::size_t>(nth) < hold) return FakeReply::silent();
    std::string all;
    all.swap(held);
    return FakeReply::text(all);
  }

  FakeReply search(const FakeCommand &c, std::string args) {
    int nth = ++search_commands;
    bool ret_all = args.rfind("SEARCH RETURN (ALL) ", 0) == 0;
    if (ret_all) {
      if (!esearch || refuse_esearch) return FakeReply::text(c.tag + " BAD no RETURN here\r\n");
      args = "SEARCH " + args.substr(20);
    }
    if (refuse_search) return FakeReply::text(c.tag + " BAD not here\r\n");
    char seq[64] = "1:*", uids[64] = "1:*";
    int got = std::sscanf(args.c_str(), "SEARCH %63s UID %63s", seq, uids);
    if (got < 1) return FakeReply::text(c.tag + " BAD syntax\r\n");
    if (std::string(seq) == "ALL") std::snprintf(seq, sizeof seq, "1:*");
    uint64_t max_uid = msgs.empty() ? 0 : msgs.back().uid;
    std::vector<uint32_t> found;
    if (!lists_nothing && !(got == 2 && uid_criterion_lists_nothing)) {
      auto sr = ranges(seq, msgs.size()), ur = ranges(uids, max_uid);
      for (std::size_t i = 0; i < msgs.size(); i++)
        if (in(sr, i + 1) && in(ur, msgs[i].uid)) found.push_back(msgs[i].uid);
    }
    std::string out;
    if (ret_all) {
      std::string set = !esearch_all.empty() ? esearch_all : esearch_lists_nothing ? "" : compact_set(found);
      out = "* ESEARCH (TAG \"" + c.tag + "\") UID" + (set.empty() ? "" : " ALL " + set) + "\r\n";
    } else {
      out = "* SEARCH";
      for (uint32_t u : found) out += " " + std::to_string(u);
      out += "\r\n";
    }
    return hold_or_send(out + c.tag + " OK done\r\n", nth, hold_searches);
  }

  FakeReply fetch(const FakeCommand &c, const std::string &args) {
    int nth = ++fetch_commands;
    std::string set = args.substr(6, args.find(' ', 6) - 6);
    auto ur = ranges(set, msgs.empty() ? 0 : msgs.back().uid);
    std::string out;
    int sent = 0;
    for (std::size_t i = 0; i < msgs.size(); i++) {
      if (!in(ur, msgs[i].uid)) continue;
      if (sent == fail_after_records && nth == fail_on_fetch) return FakeReply::then_close(held + out);
      out += record(i + 1, msgs[i]);
      sent++;
    }
    return hold_or_send(out + c.tag + " OK done\r\n", nth, hold_fetches);
  }

  FakeMailbox() {
    srv.on("CAPABILITY", [this](const FakeCommand &c) {
      std::string caps = "IMAP4rev1 LITERAL+ AUTH=PLAIN AUTH=XOAUTH2";
      if (esearch) caps += " ESEARCH";
      return FakeReply::text("* CAPABILITY " + caps + "\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("EXAMINE", [this](const FakeCommand &c) {
      return FakeReply::text("* " + std::to_string(msgs.size()) + " EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n" + c.tag +
                             " OK [READ-ONLY] done\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) {
      std::string args = c.line.substr(c.tag.size() + 5);
      if (!stall_on.empty() && args.rfind(stall_on + " ", 0) == 0) return FakeReply::silent();
      if (!cut_on.empty() && args.rfind(cut_on + " ", 0) == 0) return FakeReply::then_close("* SEARCH 1 2");
      if (args.rfind("SEARCH ", 0) == 0) return search(c, args);
      if (args.rfind("FETCH ", 0) == 0) return fetch(c, args);
      return FakeReply::text(c.tag + " BAD unknown\r\n");
    });
  }

  void add(uint32_t uid, const std::string &from, const std::string &subject, const std::string &ctype = "text/plain",
           const std::string &date = "05-Mar-2024 10:00:00 +0000") {
    std::string h = "From: " + from + "\r\nTo: bob@example.com\r\nSubject: " + subject + "\r\nContent-Type: " + ctype +
                    "\r\n\r\n";
    msgs.push_back({uid, h, static_cast<int64_t>(1000 + uid), date});
  }

  // A message whose header block is given whole.
  void add_header(uint32_t uid, const std::string &block) {
    msgs.push_back({uid, block, static_cast<int64_t>(1000 + uid), "05-Mar-2024 10:00:00 +0000"});
  }

  void connect(const std::string &extra = "\"pass\":\"secret\"") {
    ASSERT_EQ(ej_connect(srv.config(extra).c_str()), 0) << ej_last_error();
  }
};

}  // namespace ej::test
