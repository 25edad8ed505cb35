// Verification and statistics over hand-made export directories.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <ej.h>

#include "export/files.h"
#include "test_files.h"

using ej::test::slurp;
using ej::test::spit;
namespace fs = std::filesystem;

namespace {

std::string sha_of(const std::string &bytes) {
  char hex[65];
  ej::exporter::sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

std::string line(const std::string &uid, const std::string &file, const std::string &sha) {
  return "{\"uid\":" + uid + ",\"folder\":\"INBOX\",\"file\":\"" + file + "\",\"sha256\":" + sha + ",\"size\":1}\n";
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  ej::test::TempDir tmp{"ej-verify"};
  const std::string &root = tmp.path();
  const std::string dir = root + "/archive";
};

}  // namespace

TEST_F(Verify, FindsMissingAndCorruptFiles) {
  spit(dir + "/uid-1.eml", "one");
  spit(dir + "/uid-3.eml", "three");
  spit(dir + "/uid-4.eml", "four");
  std::string upper = sha_of("four");
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spit(dir + "/manifest.jsonl",
       line("1", "uid-1.eml", "\"" + sha_of("one") + "\"") + line("2", "uid-2.eml", "\"" + sha_of("two") + "\"") +
           line("3", "uid-3.eml", "\"" + sha_of("not three") + "\"") + line("\"4\"", "uid-4.eml", "\"" + upper + "\"") +
           " {\"uid\":9,\"file\":\"x\",\"sha256\":\"y\"}\n\nnot json\n{\"file\":\"uid-1.eml\",\"sha256\":\"z\"}\n" +
           line("5", "uid-1.eml", "5"));
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  std::string want =
      "{\"ok\":1,\"missing\":1,\"corrupt\":2,\"total\":4,\"files\":["
      "{\"uid\":2,\"file\":\"uid-2.eml\",\"status\":\"missing\"},"
      "{\"uid\":3,\"file\":\"uid-3.eml\",\"status\":\"corrupt\"},"
      "{\"uid\":0,\"file\":\"uid-4.eml\",\"status\":\"corrupt\"}]}";
  EXPECT_EQ(std::string(ej_verify_report_json()), want);
  EXPECT_EQ(std::string(ej_verify_report_json()), want);

  // A second verification starts from zero.
  std::string other = root + "/other";
  fs::create_directories(other);
  spit(other + "/manifest.jsonl", "");
  ASSERT_EQ(ej_verify_dir(other.c_str()), 0);
  EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":0,\"missing\":0,\"corrupt\":0,\"total\":0,\"files\":[]}");

  EXPECT_EQ(ej_verify_dir(""), -1);
  EXPECT_STREQ(ej_last_error(), "no dir");
  EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":0,\"missing\":0,\"corrupt\":0,\"total\":0,\"files\":[]}");
  EXPECT_EQ(ej_verify_dir((root + "/none").c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "no manifest.jsonl in " + root + "/none");
}

TEST_F(Verify, ReadsOnlyInsideTheDirectory) {
  // Real files with the right digests outside the directory: opening them
  // would make them verify as ok.
  spit(root + "/outside.eml", "secret");
  spit(dir + "/inner.eml", "fine");
  std::string s = "\"" + sha_of("secret") + "\"";
  spit(dir + "/manifest.jsonl", line("1", "../outside.eml", s) + line("2", root + "/outside.eml", s) +
                                    line("3", "sub/../../outside.eml", s) + line("4", "inner.eml", "\"" + sha_of("fine") + "\""));
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  std::string r = ej_verify_report_json();
  EXPECT_EQ(r.rfind("{\"ok\":1,\"missing\":3,\"corrupt\":0,\"total\":4,", 0), 0u) << r;
}

TEST_F(Verify, ReportStaysValidJsonWhenTheListIsHuge) {
  std::string m;
  std::string name(200, 'n');
  for (int i = 0; i < 20000; i++) m += line(std::to_string(i + 1), name + std::to_string(i), "\"00\"");
  spit(dir + "/manifest.jsonl", m);
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  const char *r = ej_verify_report_json();
  yyjson_doc *doc = yyjson_read(r, std::strlen(r), 0);
  ASSERT_NE(doc, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "missing")), 20000);
  std::size_t listed = yyjson_arr_size(yyjson_obj_get(root, "files"));
  EXPECT_GT(listed, 1000u);
  EXPECT_LT(listed, 20000u);
  yyjson_doc_free(doc);
}

TEST_F(Verify, ArchiveStatistics) {
  struct Row {
    const char *what;
    std::string manifest;
    const char *json;
  } rows[] = {
      {"empty", "", "{\"messages\":0,\"bytes\":0,\"oldest\":\"\",\"newest\":\"\"}"},
      {"two lines", "{\"size\":1000,\"ts\":1700000000}\n{\"size\":2500,\"ts\":1600000000}\n",
       "{\"messages\":2,\"bytes\":3500,\"oldest\":\"2020-09-13\",\"newest\":\"2023-11-14\"}"},
      {"unknown date", "{\"size\":10,\"ts\":-1}\n", "{\"messages\":1,\"bytes\":10,\"oldest\":\"\",\"newest\":\"\"}"},
      {"ts as a string", "{\"ts\":\"x\"}\n", "{\"messages\":1,\"bytes\":0,\"oldest\":\"1970-01-01\",\"newest\":\"1970-01-01\"}"},
      {"size as a string, junk lines", "{\"size\":\"9\"}\nnot json\n {\"size\":5}\n{\"size\":7.9}\n",
       "{\"messages\":2,\"bytes\":7,\"oldest\":\"\",\"newest\":\"\"}"},
  };
  for (const auto &r : rows) {
    spit(dir + "/manifest.jsonl", r.manifest);
    EXPECT_STREQ(ej_archive_stats_json(dir.c_str()), r.json) << r.what;
  }
  EXPECT_STREQ(ej_archive_stats_json(nullptr), "");
  EXPECT_STREQ(ej_last_error(), "no dir");
  EXPECT_STREQ(ej_archive_stats_json((root + "/none").c_str()), "");
  EXPECT_EQ(std::string(ej_last_error()), "no manifest.jsonl in " + root + "/none");
}
