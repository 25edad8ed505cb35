// Refreshing the flags of archived messages against a private Dovecot,
// which offers CONDSTORE: flags and keywords changed by another client,
// a message added, a second refresh with nothing to do, an archive whose
// lines carry no flags, and the commands that went out (from the trace).
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "dovecot_fixture.h"
#include "job_wait.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::slurp;
using ej::test::spit;
using ej::test::unique_name;
using ej::test::wait_job_end;

namespace {

std::string message(int i) {
  return "From: sender" + std::to_string(i) + "@example.com\r\nSubject: Refresh " + std::to_string(i) +
         "\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// What the manifest says of each UID: its flags now (sorted, "?" alone when
// unknown), and how many lines of each kind it has.
struct Folded {
  std::map<uint32_t, std::vector<std::string>> flags;
  std::map<uint32_t, int> updates;  // update lines per UID
  int messages = 0;
};

Folded fold(const std::string &dir) {
  Folded f;
  std::istringstream in(slurp(dir + "/manifest.jsonl"));
  for (std::string l; std::getline(in, l);) {
    yyjson_doc *d = yyjson_read(l.data(), l.size(), 0);
    EXPECT_NE(d, nullptr) << l;
    if (!d) continue;
    yyjson_val *r = yyjson_doc_get_root(d);
    uint32_t uid = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(r, "uid")));
    bool update = yyjson_obj_get(r, "update") != nullptr;
    if (update) {
      f.updates[uid]++;
    } else {
      f.messages++;
    }
    std::vector<std::string> flags;
    yyjson_val *arr = yyjson_obj_get(r, "flags");
    if (yyjson_is_arr(arr)) {
      std::size_t i, n;
      yyjson_val *v;
      yyjson_arr_foreach(arr, i, n, v) flags.push_back(yyjson_get_str(v));
      std::sort(flags.begin(), flags.end());
    } else {
      flags = {"?"};
    }
    f.flags[uid] = flags;
    yyjson_doc_free(d);
  }
  return f;
}

class ExportRefreshDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    folder = unique_name("Refresh");
    shared_dovecot().create_folder(shared_dovecot().user(), folder);
  }
  void TearDown() override { ej_disconnect(); }

  // One export run of the folder (a new connection, traced), 2 when done.
  int run(bool refresh) {
    Dovecot &d = shared_dovecot();
    std::string cfg = d.plain_config();
    cfg.back() = ',';
    cfg += "\"trace_file\":\"" + tmp.path() + "/trace\"}";
    if (ej_connect(cfg.c_str()) != 0) return -1;
    if (ej_search(folder.c_str(), nullptr) != 0) return -1;
    std::string job = "{\"dir\":\"" + out + "\"" + (refresh ? ",\"refresh_flags\":1" : "") + "}";
    if (ej_export_start(job.c_str()) != 0) return -1;
    int st = wait_job_end();
    stats = ej_export_stats_json();
    ej_disconnect();
    return st;
  }
  // The commands of the last run, without their tags.
  std::vector<std::string> sent(const std::string &prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(tmp.path() + "/trace"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("C: ", 0) != 0) continue;
      std::string text = l.substr(l.find(' ', 3) + 1);
      if (text.rfind(prefix, 0) == 0) lines.push_back(text);
    }
    return lines;
  }
  // The flag reads of the last run.
  std::vector<std::string> flag_reads() const {
    std::vector<std::string> out;
    for (const std::string &c : sent("UID FETCH"))
      if (c.find(" (UID FLAGS)") != std::string::npos) out.push_back(c);
    return out;
  }
  void store(const std::string &what) {
    Dovecot &d = shared_dovecot();
    ej::test::ImapClient c = d.client(d.user());
    c.command("SELECT \"" + folder + "\"");
    c.command(what);
  }
  std::string modseq() const {
    std::string r = slurp(out + "/resume.json");
    std::size_t at = r.find(",\"highestmodseq\":");
    return at == std::string::npos ? "" : r.substr(at + 17, r.find_first_of(",}", at + 1) - at - 17);
  }
  void expect_verified(int messages) {
    ASSERT_EQ(ej_verify_dir(out.c_str()), 0);
    std::string n = std::to_string(messages);
    EXPECT_EQ(std::string(ej_verify_report_json()),
              "{\"ok\":" + n + ",\"missing\":0,\"corrupt\":0,\"total\":" + n + ",\"files\":[],\"unlisted\":0}");
  }

  std::string folder;
  ej::test::TempDir tmp{"ej-refresh"};
  std::string out = tmp.path() + "/out";
  std::string stats;
};

}  // namespace

TEST_F(ExportRefreshDovecot, OnlyChangedFlagsGetALineAndCondstoreAsksOnlyForThose) {
  Dovecot &d = shared_dovecot();
  uint32_t a = d.append(d.user(), folder, message(1), "\\Seen");
  uint32_t b = d.append(d.user(), folder, message(2), "$Work");
  uint32_t c = d.append(d.user(), folder, message(3));
  uint32_t e = d.append(d.user(), folder, message(4), "\\Flagged");
  ASSERT_EQ(run(false), 2) << ej_last_error();
  // Dovecot offers CONDSTORE: the folder is opened with it, and a new
  // directory knows every flag as of its HIGHESTMODSEQ.
  EXPECT_EQ(sent("EXAMINE"), (std::vector<std::string>{"EXAMINE \"" + folder + "\" (CONDSTORE)"}));
  std::string first = modseq();
  ASSERT_FALSE(first.empty());

  store("UID STORE " + std::to_string(a) + " +FLAGS (\\Flagged)");
  store("UID STORE " + std::to_string(b) + " -FLAGS ($Work)");
  store("UID STORE " + std::to_string(c) + " +FLAGS ($Later)");
  // Changed and changed back: a new mod-sequence, the same flags.
  store("UID STORE " + std::to_string(e) + " -FLAGS (\\Flagged)");
  store("UID STORE " + std::to_string(e) + " +FLAGS (\\Flagged)");
  uint32_t f = d.append(d.user(), folder, message(5), "\\Answered");

  ASSERT_EQ(run(true), 2) << ej_last_error();
  std::string set = std::to_string(a) + ":" + std::to_string(e);
  EXPECT_EQ(flag_reads(),
            (std::vector<std::string>{"UID FETCH " + set + " (UID FLAGS) (CHANGEDSINCE " + first + ")"}));
  Folded m = fold(out);
  EXPECT_EQ(m.messages, 5);
  EXPECT_EQ(m.updates, (std::map<uint32_t, int>{{a, 1}, {b, 1}, {c, 1}}));
  EXPECT_EQ(m.flags[a], (std::vector<std::string>{"\\Flagged", "\\Seen"}));
  EXPECT_TRUE(m.flags[b].empty());
  EXPECT_EQ(m.flags[c], (std::vector<std::string>{"$Later"}));
  EXPECT_EQ(m.flags[e], (std::vector<std::string>{"\\Flagged"}));
  EXPECT_EQ(m.flags[f], (std::vector<std::string>{"\\Answered"}));
  EXPECT_NE(stats.find("\"done\":1,\"total\":1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"flags_updated\":3}"), std::string::npos) << stats;
  EXPECT_GT(std::stoull(modseq()), std::stoull(first));
  expect_verified(5);
  std::string st = ej_archive_stats_json(out.c_str());
  EXPECT_NE(st.find(",\"flags_known\":5,\"flags_updates\":3}"), std::string::npos) << st;

  // Nothing changed since: nothing is asked and nothing appended.
  std::string manifest = slurp(out + "/manifest.jsonl");
  ASSERT_EQ(run(true), 2) << ej_last_error();
  EXPECT_TRUE(flag_reads().empty());
  EXPECT_EQ(slurp(out + "/manifest.jsonl"), manifest);
  EXPECT_NE(stats.find("\"flags_updated\":0}"), std::string::npos) << stats;
}

TEST_F(ExportRefreshDovecot, AnArchiveWithoutFlagsGetsALineForEveryMessage) {
  Dovecot &d = shared_dovecot();
  std::vector<uint32_t> uids;
  for (int i = 0; i < 4; i++) uids.push_back(d.append(d.user(), folder, message(i), i % 2 ? "\\Seen" : ""));
  ASSERT_EQ(run(false), 2) << ej_last_error();
  // As an earlier version wrote it: no flags in the lines, no mod-sequence
  // in the checkpoint.
  std::string manifest = slurp(out + "/manifest.jsonl"), old;
  for (std::size_t at = 0; at < manifest.size();) {
    std::size_t end = manifest.find('\n', at);
    std::string l = manifest.substr(at, end - at);
    old += l.substr(0, l.find(",\"flags\":")) + "}\n";
    at = end + 1;
  }
  spit(out + "/manifest.jsonl", old);
  std::string resume = slurp(out + "/resume.json");
  std::size_t cut = resume.find(",\"manifest_bytes\":");
  ASSERT_NE(cut, std::string::npos);
  spit(out + "/resume.json", resume.substr(0, cut) + "}");
  std::string st = ej_archive_stats_json(out.c_str());
  EXPECT_NE(st.find(",\"flags_known\":0,\"flags_updates\":0}"), std::string::npos) << st;

  ASSERT_EQ(run(true), 2) << ej_last_error();
  // No mod-sequence to start from: every archived message is asked for.
  std::string set = std::to_string(uids.front()) + ":" + std::to_string(uids.back());
  EXPECT_EQ(flag_reads(), (std::vector<std::string>{"UID FETCH " + set + " (UID FLAGS)"}));
  Folded m = fold(out);
  EXPECT_EQ(m.messages, 4);
  for (std::size_t i = 0; i < uids.size(); i++) {
    EXPECT_EQ(m.updates[uids[i]], 1) << uids[i];
    EXPECT_EQ(m.flags[uids[i]], i % 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
  }
  EXPECT_NE(stats.find("\"flags_updated\":4}"), std::string::npos) << stats;
  EXPECT_FALSE(modseq().empty());
  expect_verified(4);
  st = ej_archive_stats_json(out.c_str());
  EXPECT_NE(st.find(",\"flags_known\":4,\"flags_updates\":4}"), std::string::npos) << st;
}
