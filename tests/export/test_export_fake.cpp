// Whole exports against the fake server, where exact bytes matter: the
// checkpoint of a server without UIDVALIDITY, and a connection that drops in
// the middle of a message, after which a new run completes the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <ej.h>

#include "test_files.h"
#include "export/files.h"
#include "export/job.h"
#include "job_wait.h"
#include "fake_imap.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::wait_job_end;

namespace {

// INBOX with the given UIDs, no UIDVALIDITY; bodies served by UID FETCH,
// metadata for the search. drop_uid makes the server cut the connection in
// the middle of that message's body.
struct Mailbox {
  FakeImap srv;
  std::map<uint32_t, std::string> bodies;
  uint32_t drop_uid = 0;

  explicit Mailbox(std::initializer_list<uint32_t> uids) {
    for (uint32_t u : uids) bodies[u] = "Subject: m" + std::to_string(u) + "\r\n\r\nbody of " + std::to_string(u) + "\r\n";
    srv.on("EXAMINE", [this](const FakeCommand &c) {
      return FakeReply::text("* " + std::to_string(bodies.size()) + " EXISTS\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) {
      std::string args = c.line.substr(c.tag.size() + 5);
      if (args.rfind("SEARCH", 0) == 0) {
        std::string out = "* SEARCH";
        for (auto &b : bodies) out += " " + std::to_string(b.first);
        return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
      }
      std::string out;
      if (args.find("BODY.PEEK[]") != std::string::npos) {
        unsigned uid = 0;
        std::sscanf(args.c_str(), "FETCH %u", &uid);
        const std::string &b = bodies[uid];
        std::string rec = "* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(b.size()) + "}\r\n";
        if (uid == drop_uid) return FakeReply::then_reset(rec + b.substr(0, 5));
        return FakeReply::text(rec + b + ")\r\n" + c.tag + " OK\r\n");
      }
      std::size_t seq = 1;
      for (auto &b : bodies) {
        std::string hdr = "Subject: m" + std::to_string(b.first) + "\r\n\r\n";
        out += "* " + std::to_string(seq++) + " FETCH (UID " + std::to_string(b.first) + " RFC822.SIZE " +
               std::to_string(b.second.size()) + " INTERNALDATE \"05-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS " +
               "(FROM TO SUBJECT CONTENT-TYPE)] {" + std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n";
      }
      return FakeReply::text(out + c.tag + " OK\r\n");
    });
  }
};

class ExportFake : public ::testing::Test {
 protected:
  void TearDown() override { ej_disconnect(); }
  ej::test::TempDir tmp{"ej-export-fake"};
  const std::string &dir = tmp.path();
};

}  // namespace

TEST_F(ExportFake, CheckpointOfAServerWithoutUidValidity) {
  Mailbox mb({5, 9, 12});
  ASSERT_EQ(ej_connect(mb.srv.config().c_str()), 0);
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\"}").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();
  EXPECT_EQ(slurp(dir + "/resume.json"), R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]})");
}

TEST_F(ExportFake, DroppedConnectionFailsThenANewRunCompletes) {
  Mailbox mb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  mb.drop_uid = 11;
  ASSERT_EQ(ej_connect(mb.srv.config().c_str()), 0);
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\"}").c_str()), 0);
  EXPECT_EQ(wait_job_end(), 4);
  EXPECT_EQ(std::string(ej_last_error()).rfind("export uid 11 failed: ", 0), 0u) << ej_last_error();
  EXPECT_NE(std::string(ej_export_current()).find("uid=11"), std::string::npos);
  EXPECT_EQ(ej_status(), 0);  // the reset killed the connection
  // The checkpoint after ten messages stands.
  EXPECT_NE(slurp(dir + "/resume.json").find("\"last_uid\":10"), std::string::npos);

  mb.drop_uid = 0;
  ASSERT_EQ(ej_connect(mb.srv.config().c_str()), 0);
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\"}").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":2,\"total\":2"), std::string::npos);
  std::istringstream lines(slurp(dir + "/manifest.jsonl"));
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    n++;
    std::string file = l.substr(l.find("\"file\":\"") + 8);
    file = file.substr(0, file.find('"'));
    std::string sha = l.substr(l.find("\"sha256\":\"") + 10, 64);
    std::string bytes = slurp(dir + "/" + file);
    char hex[65];
    ej::exporter::sha256_hex(bytes.data(), bytes.size(), hex);
    EXPECT_EQ(sha, hex) << file;
  }
  EXPECT_EQ(n, 12);
}
