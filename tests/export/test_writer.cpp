// The message writer against the fake server: file layouts, exact bytes,
// the manifest line, mbox quoting, and the failures that must leave the
// completed set and the manifest untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "test_files.h"
#include "core/command.h"
#include "core/error.h"
#include "core/transport.h"
#include "export/files.h"
#include "export/job.h"
#include "export/writer.h"
#include "fake_imap.h"

using namespace ej::exporter;
using ej::query::EjMsg;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
namespace fs = std::filesystem;

using ej::test::slurp;

namespace {

EjMsg make_msg(uint32_t uid, const char *date, const char *from = "Alice <a@x>", const char *subject = "Hi") {
  EjMsg m{};
  m.uid = uid;
  std::snprintf(m.date, sizeof m.date, "%s", date);
  std::snprintf(m.from, sizeof m.from, "%s", from);
  std::snprintf(m.subject, sizeof m.subject, "%s", subject);
  m.ts = 1704067200;
  m.size = 10;
  return m;
}

// A job whose command record talks to a fake server that serves bodies.
struct WriterRig {
  FakeImap srv;
  std::map<uint32_t, std::string> bodies;
  std::unique_ptr<ej::core::EjConn> conn = std::make_unique<ej::core::EjConn>();
  std::unique_ptr<EjJob> job = std::make_unique<EjJob>();
  ej::test::TempDir tmp{"ej-writer"};
  const std::string &dir = tmp.path();

  WriterRig() {
    srv.on("UID", [this](const FakeCommand &c) {
      unsigned uid = 0;
      std::sscanf(c.line.c_str() + c.tag.size(), " UID FETCH %u", &uid);
      auto it = bodies.find(uid);
      if (it == bodies.end()) return FakeReply::text(c.tag + " NO no such message\r\n");
      return FakeReply::text("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(it->second.size()) +
                             "}\r\n" + it->second + ")\r\n" + c.tag + " OK done\r\n");
    });
    conn->fd = ej::core::ej_socket_connect("127.0.0.1", srv.port(), 30);
    conn->active = 1;
    ej::core::cmd_init(&job->cmd, conn.get());
    ej::core::conn_read_greeting(conn.get());
    std::snprintf(job->dir, sizeof job->dir, "%s", dir.c_str());
    std::snprintf(job->folder, sizeof job->folder, "INBOX");
    job->manifest = 1;
    job->resume = 1;
  }
  ~WriterRig() {
    ej::core::cmd_free(&job->cmd);
    close(conn->fd);
    if (job->mbox) std::fclose(job->mbox);
  }
  int put(const EjMsg &m) {
    char path[4352];
    return export_one(*job, m, path, sizeof path);
  }
};

}  // namespace

TEST(Writer, RelativeNames) {
  struct Row {
    const char *naming, *date, *rel;
  } rows[] = {
      {"YYYY\\MM\\uid", "05-Jan-2024 10:00:00 +0000", "2024-01/uid-7.eml"},
      {"yyyy", " 5-dec-2023 10:00:00 +0000", "2023-12/uid-7.eml"},
      {"", "05-Jan-2024 10:00:00 +0000", "uid-7.eml"},
      {"MM-DD", "05-Jan-2024 10:00:00 +0000", "uid-7.eml"},
      {"YYYY", "", "1970-01/uid-7.eml"},
      {"YYYY", "05-Jan-1850 10:00:00 +0000", "1970-01/uid-7.eml"},
      {"YYYY", "05-Foo-2024 10:00:00 +0000", "2024-00/uid-7.eml"},
  };
  for (const auto &r : rows) EXPECT_EQ(eml_rel_name(r.naming, make_msg(7, r.date)), r.rel) << r.naming << " " << r.date;
}

TEST(Writer, WritesTheMessageTheManifestAndTheMbox) {
  WriterRig rig;
  std::string body = "From: a@x\r\nSubject: Hi\r\n\r\nFrom here on\r\n>From quoted\r\nFROM caps\r\nlast";
  rig.bodies[12] = body;
  std::snprintf(rig.job->naming, sizeof rig.job->naming, "YYYY\\MM\\uid");
  rig.job->format_mbox = 1;
  rig.job->mbox = std::fopen((rig.dir + "/all.mbox").c_str(), "ab");
  EjMsg m = make_msg(12, "05-Jan-2024 10:00:00 +0000", "", "Say \"hi\" \\ \xfc");
  ASSERT_EQ(rig.put(m), 0) << ej::core::s_last_error;

  EXPECT_EQ(slurp(rig.dir + "/2024-01/uid-12.eml"), body);
  char sha[65];
  sha256_hex(body.data(), body.size(), sha);
  std::string line = slurp(rig.dir + "/manifest.jsonl");
  EXPECT_EQ(line, std::string("{\"uid\":12,\"folder\":\"INBOX\",\"file\":\"2024-01/uid-12.eml\",\"sha256\":\"") + sha +
                      "\",\"size\":" + std::to_string(body.size()) +
                      ",\"from\":\"\",\"subject\":\"Say \\\"hi\\\" \\\\ \\u00fc\",\"date\":\"05-Jan-2024 10:00:00 +0000\","
                      "\"ts\":1704067200}\n");
  yyjson_doc *doc = yyjson_read(line.data(), line.size() - 1, 0);
  ASSERT_NE(doc, nullptr) << "the manifest line must be valid JSON";
  yyjson_doc_free(doc);
  EXPECT_EQ(rig.job->resume_uids, (std::vector<uint32_t>{12}));

  std::fclose(rig.job->mbox);
  rig.job->mbox = nullptr;
  std::string mbox = slurp(rig.dir + "/all.mbox");
  ASSERT_EQ(mbox.rfind("From unknown ", 0), 0u) << mbox;
  EXPECT_EQ(mbox.substr(mbox.find("\r\n") + 2),
            "From: a@x\r\nSubject: Hi\r\n\r\n>From here on\r\n>From quoted\r\nFROM caps\r\nlast");

  // A second message is added to the manifest whole, after the first line.
  rig.bodies[13] = "x\r\n";
  ASSERT_EQ(rig.put(make_msg(13, "06-Jan-2024 10:00:00 +0000")), 0);
  std::string both = slurp(rig.dir + "/manifest.jsonl");
  EXPECT_EQ(both.substr(0, line.size()), line);
  EXPECT_NE(both.find("\"uid\":13"), std::string::npos);
  EXPECT_FALSE(fs::exists(rig.dir + "/manifest.jsonl.tmp"));
}

TEST(Writer, FailuresTouchNeitherTheSetNorTheManifest) {
  WriterRig rig;
  rig.bodies[1] = "one\r\n";
  rig.job->manifest = 0;
  ASSERT_EQ(rig.put(make_msg(1, "")), 0);
  EXPECT_TRUE(fs::exists(rig.dir + "/uid-1.eml"));
  EXPECT_FALSE(fs::exists(rig.dir + "/manifest.jsonl"));
  rig.job->manifest = 1;

  // The server has no such message.
  EXPECT_EQ(rig.put(make_msg(2, "")), -1);
  EXPECT_STREQ(ej::core::s_last_error, "server did not return uid 2");

  // The directory cannot be written.
  rig.bodies[3] = "three\r\n";
  std::string ro = rig.dir + "/ro";
  mkdir(ro.c_str(), 0555);
  std::snprintf(rig.job->dir, sizeof rig.job->dir, "%s", ro.c_str());
  if (geteuid() != 0) {  // root writes anywhere
    EXPECT_EQ(rig.put(make_msg(3, "")), -1);
    EXPECT_EQ(std::string(ej::core::s_last_error), "cannot write " + ro + "/uid-3.eml");
  }
  // A directory path that runs through a file.
  std::snprintf(rig.job->dir, sizeof rig.job->dir, "%s/uid-1.eml", rig.dir.c_str());
  EXPECT_EQ(rig.put(make_msg(3, "")), -1);
  EXPECT_EQ(std::string(ej::core::s_last_error).rfind("cannot write ", 0), 0u);

  // A path that does not fit its buffer is not shortened.
  std::snprintf(rig.job->dir, sizeof rig.job->dir, "%s", rig.dir.c_str());
  char small[24];
  EXPECT_EQ(export_one(*rig.job, make_msg(3, ""), small, sizeof small), -1);
  EXPECT_EQ(std::string(ej::core::s_last_error).rfind("path too long for uid 3", 0), 0u);
  EXPECT_FALSE(fs::exists(rig.dir + "/uid-3.eml"));

  EXPECT_EQ(rig.job->resume_uids, (std::vector<uint32_t>{1}));
  EXPECT_FALSE(fs::exists(rig.dir + "/manifest.jsonl"));
}
