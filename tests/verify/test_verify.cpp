// Verification and statistics over hand-made export directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <ej.h>

#include "core/digest.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/manifest.h"
#include "verify/completed.h"
#include "verify/listing.h"
#include "test_files.h"

using ej::test::slurp;
using ej::test::spit;
namespace fs = std::filesystem;

namespace {

// The tests compare whole report strings, so key order and the absence of spaces are part of what
// they fix. This text is what a verification with nothing to report gives, and also what stands
// after a failed one, so a caller cannot tell the two apart by the report: the return value of
// ej_verify_dir tells them apart.
constexpr const char *kEmptyReport = "{\"ok\":0,\"missing\":0,\"corrupt\":0,\"total\":0,\"files\":[],\"unlisted\":0}";

// A SHA-256 digest is 32 bytes, so 64 hex digits, and the last element is for the terminating NUL
// that the conversion to std::string relies on.
std::string sha_of(const std::string &bytes) {
  char hex[65];
  ej::core::sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

// Builds one manifest line. uid and sha go in as raw JSON, so the caller supplies the quotes; that
// lets a test write a UID as the string "4" or a digest as the number 5. file is quoted here but
// not escaped, so it must hold no quote or backslash. The size is fixed at 1 and there is no ts,
// which is why statistics over such a line give one byte and no dates.
std::string line(const std::string &uid, const std::string &file, const std::string &sha) {
  return "{\"uid\":" + uid + ",\"folder\":\"INBOX\",\"file\":\"" + file + "\",\"sha256\":" + sha + ",\"size\":1}\n";
}

// What a verification of dir gives: the report, or the error text.
std::string verify_outcome(const std::string &dir) {
  // The error text is copied into a string at once, so a later call that changes the last error
  // cannot alter the outcome. The prefix keeps an error apart from a report, which starts with a
  // brace.
  if (ej_verify_dir(dir.c_str()) != 0) return std::string("error: ") + ej_last_error();
  return ej_verify_report_json();
}

std::string stats_outcome(const std::string &dir) {
  // Statistics signal failure by an empty string rather than a null pointer, so the first
  // character decides which of the two texts is returned.
  const char *json = ej_archive_stats_json(dir.c_str());
  return json[0] ? std::string(json) : std::string("error: ") + ej_last_error();
}

// Runs call in a child process and returns what it gave, or "timed out"
// when it does not end within a few seconds: a call that blocks on a FIFO or
// reads a device for ever fails the test instead of hanging the suite.
std::string within_deadline(const std::function<std::string()> &call) {
  // The limit covers the whole call, from the fork to the last byte read, not each read on its
  // own.
  constexpr auto kDeadline = std::chrono::seconds(3);
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  // The child works on a copy of the process: the report and the last error that the call sets
  // exist in the child alone. That is why call must return its result as text, which then travels
  // back through the pipe.
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(p[0]);
    std::string out = call();
    // A write to a pipe may take part of the data, so the loop goes on from the offset reached.
    // The parent reads while the child writes, so a result larger than the pipe's buffer does not
    // lock the two up.
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(1);
      off += static_cast<std::size_t>(n);
    }
    // Leaving by _exit keeps the child from returning into the test, where it would run the
    // remaining checks a second time and destroy the fixture, removing the temporary directory the
    // parent still uses. It also skips exit handlers and the flushing of inherited output buffers.
    _exit(0);
  }
  // While the parent held its own copy of the write end, read could not report end of file after
  // the child's exit, and each call would run into the deadline.
  close(p[1]);
  auto until = std::chrono::steady_clock::now() + kDeadline;
  std::string got;
  bool timed_out = false;
  for (;;) {
    // Recomputed on each turn, so a child that sends a little at a time cannot push the deadline
    // back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    // The remaining time is tested before poll because poll takes a negative timeout as "wait
    // without limit". Less than a whole millisecond is cut to 0 and counts as timed out.
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    ssize_t n = read(p[0], buf, sizeof buf);
    // End of file and a read error both end the loop here; whether the text is complete is decided
    // further down by the child's exit status.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  // The kill has to come before waitpid: a child blocked on a FIFO would not end by itself, and
  // the parent would then hang in its place. The wait follows in either case, so no zombie process
  // stays behind.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return "timed out";
  // Covers a child that died from a signal as well as one that exited with 1 after a failed write.
  // Without it a crash halfway would pass off a cut text as the result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the call failed";
  return got;
}

// A Unix socket bound at path, left there after its descriptor is closed.
void plant_socket(const std::string &path) {
  // The function returns void because the ASSERT macros leave it with a plain return.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The comparison is strict because the copy below takes size() + 1 bytes, the terminating NUL
  // included. A deep temporary directory would fail here instead of overrunning sun_path.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
  // Closing the descriptor does not unlink the name, so the socket file remains for the
  // verification to come upon.
  close(s);
}

// The order of the members matters, since they are initialised as declared: tmp makes the
// directory, root refers to the string inside tmp, and dir is built from root. The archive is a
// subdirectory and not the temporary directory itself, so a test can place things outside the
// archive that are still removed at the end.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  ej::test::TempDir tmp{"ej-verify"};
  const std::string &root = tmp.path();
  const std::string dir = root + "/archive";
};

}  // namespace

// Four lines count: 1 is intact, 2 has no file, 3 has another digest, and "4" is a string, so its
// UID is reported as 0. The line with a leading space, the blank one, the one that is not JSON,
// the one without a UID and the one whose digest is a number are expected to count for nothing,
// hence ok 1 + missing 1 + corrupt 2 = total 4.
TEST_F(Verify, FindsMissingAndCorruptFiles) {
  spit(dir + "/uid-1.eml", "one");
  spit(dir + "/uid-3.eml", "three");
  spit(dir + "/uid-4.eml", "four");
  // The same digest with its letters in upper case. The file is intact, yet the expected status is
  // corrupt, because digests are compared as exact text.
  std::string upper = sha_of("four");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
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
      "{\"uid\":0,\"file\":\"uid-4.eml\",\"status\":\"corrupt\"}],\"unlisted\":0}";
  EXPECT_EQ(std::string(ej_verify_report_json()), want);
  // Asked for a second time on purpose: handing out the report must not use it up or add to it.
  EXPECT_EQ(std::string(ej_verify_report_json()), want);

  // A second verification starts from zero.
  std::string other = root + "/other";
  fs::create_directories(other);
  // A manifest without lines is a valid, empty archive, unlike a directory with no manifest at
  // all, which is an error below.
  spit(other + "/manifest.jsonl", "");
  ASSERT_EQ(ej_verify_dir(other.c_str()), 0);
  EXPECT_STREQ(ej_verify_report_json(), kEmptyReport);

  EXPECT_EQ(ej_verify_dir(""), -1);
  EXPECT_STREQ(ej_last_error(), "no dir");
  EXPECT_STREQ(ej_verify_report_json(), kEmptyReport);
  // A directory that does not exist gives the same message as one that lacks a manifest.
  EXPECT_EQ(ej_verify_dir((root + "/none").c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "no manifest.jsonl in " + root + "/none");
}

// The manifest has four lines but two messages. Message 2 was listed as "cur/2:2," and no file of
// that name exists; its later update line carries the new name "cur/2:2,S", so it verifies as ok
// only if the update replaces the name from the first line.
TEST_F(Verify, FlagsUpdateLinesAreNoMessagesAndMayRenameTheFile) {
  spit(dir + "/uid-1.eml", "one");
  fs::create_directories(dir + "/cur");
  spit(dir + "/cur/2:2,S", "two");
  spit(dir + "/manifest.jsonl",
       line("1", "uid-1.eml", "\"" + sha_of("one") + "\"") + line("2", "cur/2:2,", "\"" + sha_of("two") + "\"") +
           "{\"uid\":1,\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[\"\\\\Seen\"],\"at\":5}\n"
           "{\"uid\":2,\"folder\":\"INBOX\",\"update\":\"flags\",\"file\":\"cur/2:2,S\",\"flags\":[\"\\\\Seen\"],\"at\":5}\n");
  EXPECT_EQ(verify_outcome(dir), "{\"ok\":2,\"missing\":0,\"corrupt\":0,\"total\":2,\"files\":[],\"unlisted\":0}");
}

// Covers a path that starts with "..", an absolute path, and a ".." further in. Each is expected
// as missing rather than corrupt, while the inner file shows that ordinary names still verify.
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
  // rfind with position 0 can match at the very start alone, so this is a prefix test; the list of
  // files is left out of the comparison.
  EXPECT_EQ(r.rfind("{\"ok\":1,\"missing\":3,\"corrupt\":0,\"total\":4,", 0), 0u) << r;
}

// Brings the report's three sources together. Manifest lines come first, then UIDs that the
// checkpoint alone knows, then unlisted files. The total is the 3 manifest lines plus UIDs 9 and
// 12, so 5; unlisted files have their own counter and do not enter it.
TEST_F(Verify, ChecksTheCheckpointAndNamesUnlistedFiles) {
  fs::create_directories(dir + "/2024-01/deeper");
  fs::create_directories(dir + "/2024-02");
  fs::create_directories(dir + "/.git");
  // A directory whose name ends like a message file; being a directory, it must not appear among
  // the unlisted files.
  fs::create_directories(dir + "/dir.eml");
  spit(dir + "/uid-1.eml", "one");
  spit(dir + "/2024-01/uid-3.eml", "three");
  spit(dir + "/manifest.jsonl", line("1", "uid-1.eml", "\"" + sha_of("one") + "\"") +
                                    line("3", "2024-01/uid-3.eml", "\"" + sha_of("three") + "\"") +
                                    line("4", "uid-4.eml", "\"" + sha_of("four") + "\""));
  // Done per the checkpoint: 9 and 12 have no manifest line; the entries
  // that are not UIDs and the repeat count for nothing.
  spit(dir + "/resume.json",
       "{\"folder\":\"INBOX\",\"last_uid\":12,\"done\":5,\"total\":5,\"completed\":[12,1,3,4,9,9,\"7\",-2,1.5,0,null],"
       "\"uidvalidity\":7,\"mbox_bytes\":100}");
  // Files no line names.
  spit(dir + "/uid-7.eml", "seven");
  // One level below the archive is searched too, and the report names such a file by its path
  // relative to the archive.
  spit(dir + "/2024-01/uid-8.eml", "eight");
  // The name holds no UID, so the entry is expected with UID 0.
  spit(dir + "/2024-02/notes.eml", "notes");
  // Never reported: the writer's lock and temporary files, hidden names,
  // deeper levels, links, other files.
  for (const char *quiet : {".lock", "uid-5.eml.tmp", "manifest.jsonl.tmp", ".uid-6.eml", "2024-01/.uid-2.eml",
                            "2024-01/uid-2.eml.tmp", ".git/uid-2.eml", "2024-01/deeper/uid-10.eml", "all.mbox",
                            "uid-11.txt", ".eml"})
    spit(dir + "/" + quiet, "x");
  // Following this link would report a file that is already listed under its own name.
  fs::create_symlink(dir + "/uid-1.eml", dir + "/link.eml");
  // Going through the directory link would report notes.eml twice, once below 2024-02 and once
  // below 2024-03.
  fs::create_directory_symlink(dir + "/2024-02", dir + "/2024-03");

  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0) << ej_last_error();
  // The order is fixed: UID 9 comes before 12 although the checkpoint has 12 first, and the
  // unlisted files follow by path, so "2024-01/uid-8.eml" stands before "uid-7.eml" whatever order
  // the directory is read in.
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":2,\"missing\":3,\"corrupt\":0,\"total\":5,\"files\":["
            "{\"uid\":4,\"file\":\"uid-4.eml\",\"status\":\"missing\"},"
            "{\"uid\":9,\"file\":\"\",\"status\":\"missing\"},"
            "{\"uid\":12,\"file\":\"\",\"status\":\"missing\"},"
            "{\"uid\":8,\"file\":\"2024-01/uid-8.eml\",\"status\":\"unlisted\"},"
            "{\"uid\":0,\"file\":\"2024-02/notes.eml\",\"status\":\"unlisted\"},"
            "{\"uid\":7,\"file\":\"uid-7.eml\",\"status\":\"unlisted\"}],\"unlisted\":3}");
}

// UID 1 is in the manifest and UID 2 only in the checkpoint, so the report shows whether the
// checkpoint was used: total 1 if not, total 2 with UID 2 missing if so. A checkpoint that cannot
// be used is no error, and the verification still returns 0.
TEST_F(Verify, ACheckpointIsOnlyUsedWhenItCanBeRead) {
  spit(dir + "/uid-1.eml", "one");
  spit(dir + "/manifest.jsonl", line("1", "uid-1.eml", "\"" + sha_of("one") + "\""));
  const std::string unread = "{\"ok\":1,\"missing\":0,\"corrupt\":0,\"total\":1,\"files\":[],\"unlisted\":0}";
  const std::string read =
      "{\"ok\":1,\"missing\":1,\"corrupt\":0,\"total\":2,\"files\":[{\"uid\":2,\"file\":\"\",\"status\":\"missing\"}],"
      "\"unlisted\":0}";
  // Valid JSON of 19 characters. The "torn" row keeps 15 of them, which ends the text just after
  // the 1 in the array. The oversized row adds 64 MiB of spaces, which JSON allows after a
  // document, so its size alone is the reason to leave it unread.
  const std::string lists_two = "{\"completed\":[1,2]}";
  const std::string path = dir + "/resume.json";
  struct Row {
    const char *what;
    std::function<void()> make;
    // A reference to one of the two strings above, which outlive the table.
    const std::string &report;
  } rows[] = {
      {"absent", [] {}, unread},
      {"empty", [&] { spit(path, ""); }, unread},
      {"not JSON", [&] { spit(path, "not json"); }, unread},
      {"torn", [&] { spit(path, lists_two.substr(0, 15)); }, unread},
      {"an array", [&] { spit(path, "[" + lists_two + "]"); }, unread},
      {"completed not an array", [&] { spit(path, "{\"completed\":\"1,2\"}"); }, unread},
      {"a directory", [&] { fs::create_directory(path); }, unread},
      {"larger than 64 MiB", [&] { spit(path, lists_two + std::string(64 << 20, ' ')); }, unread},
      {"the writer's line", [&] { spit(path, "{\"folder\":\"INBOX\",\"last_uid\":2,\"done\":2,\"total\":2,"
                                             "\"completed\":[1,2],\"uidvalidity\":7}"); }, read},
      {"other keys around it", [&] { spit(path, "{\"mbox_bytes\":9,\"x\":{\"completed\":[5]},\"completed\":[2]}"); },
       read},
  };
  for (const auto &r : rows) {
    // One row leaves a directory at this path, which writing a file could not replace. remove_all
    // clears a file or a directory and takes an absent path as success, which the first pass
    // needs.
    fs::remove_all(path);
    r.make();
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0) << r.what;
    EXPECT_EQ(std::string(ej_verify_report_json()), r.report) << r.what;
  }
}

// The UID is read from the last path component, which must be "uid-", digits and ".eml" with
// nothing between. Leading zeros are accepted, signs are not. 4294967295 is the largest 32-bit
// value, so one more gives 0; the 20-digit name exceeds even 64 bits and must not wrap round to
// some valid UID. 0 stands for "no UID in this name".
TEST(VerifyNames, UidOfAFileName) {
  struct Row {
    const char *name;
    int64_t uid;
  } rows[] = {
      {"uid-7.eml", 7},           {"2024-01/uid-7.eml", 7},   {"uid-007.eml", 7},
      {"uid-4294967295.eml", 4294967295LL},                   {"uid-4294967296.eml", 0},
      {"uid-99999999999999999999.eml", 0},                    {"uid-.eml", 0},
      {"uid-7x.eml", 0},          {"uid--7.eml", 0},          {"uid-+7.eml", 0},
      {"UID-7.eml", 0},           {"notes.eml", 0},           {"uid-7.eml/x.eml", 0},
      {"uid-7", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(ej::verify::uid_of_name(r.name), r.uid) << r.name;
}

// The counters must stay complete when the list of entries is cut. The manifest names 20000 absent
// files and the checkpoint adds UIDs 20001 to 25000, so missing and total are both 25000 although
// far fewer entries fit.
TEST_F(Verify, ReportStaysValidJsonWhenTheListIsHuge) {
  std::string m;
  std::string name(200, 'n');
  for (int i = 0; i < 20000; i++) m += line(std::to_string(i + 1), name + std::to_string(i), "\"00\"");
  // The digest "00" matches no file, but it is not reached: a name without a file is missing
  // before a digest could make it corrupt.
  spit(dir + "/manifest.jsonl", m);
  std::string done = "{\"completed\":[";
  for (int uid = 1; uid <= 25000; uid++) done += std::to_string(uid) + ",";
  // The loop leaves a comma at the end; turning it into the closing bracket makes the array valid.
  done.back() = ']';
  spit(dir + "/resume.json", done + "}");
  spit(dir + "/uid-1.eml", "a");
  spit(dir + "/uid-2.eml", "b");
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  std::string text = ej_verify_report_json();
  // The tail is 15 characters long. Finding it whole shows that the text was closed properly after
  // the list was cut.
  EXPECT_EQ(text.substr(text.size() - 15), "],\"unlisted\":2}");
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  ASSERT_NE(doc, nullptr);
  // Inside this test the name hides the fixture's root, which is a path.
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "missing")), 25000);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "total")), 25000);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "unlisted")), 2);
  std::size_t listed = yyjson_arr_size(yyjson_obj_get(root, "files"));
  // Loose bounds on purpose: the list must hold a good part of the entries but not all of them.
  // UnlistedFilesAreTheFirstNamesThatFitAscending checks the exact selection.
  EXPECT_GT(listed, 1000u);
  EXPECT_LT(listed, 20000u);
  yyjson_doc_free(doc);
}

// Each long name is 1,228,800 bytes, so two make 2,457,600, more than the 2 MiB the report is kept
// within. UID 2 is therefore left out of the list but still counted in missing, and UIDs 3 and 4
// come after the gap.
TEST_F(Verify, AnEntryThatCannotFitIsLeftOutWhole) {
  // Each long name fits the report alone, not both together; the short
  // entries after them still do.
  std::string long_a(1200 * 1024, 'a'), long_b(1200 * 1024, 'b');
  spit(dir + "/manifest.jsonl",
       line("1", long_a, "\"00\"") + line("2", long_b, "\"00\"") + line("3", "uid-3.eml", "\"00\""));
  spit(dir + "/uid-4.eml", "four");
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  std::string text = ej_verify_report_json();
  std::string head = "{\"ok\":0,\"missing\":3,\"corrupt\":0,\"total\":3,\"files\":[{\"uid\":1,\"file\":\"" + long_a +
                     "\",\"status\":\"missing\"},";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Comparing the rest from the end of the head shows that UID 2 left no fragment and no stray
  // comma behind.
  EXPECT_EQ(text.substr(head.size()),
            "{\"uid\":3,\"file\":\"uid-3.eml\",\"status\":\"missing\"},"
            "{\"uid\":4,\"file\":\"uid-4.eml\",\"status\":\"unlisted\"}],\"unlisted\":1}");
}

// Each row is a whole manifest and the exact statistics for it. Dates come from the smallest and
// largest ts, not from line order, and are days in UTC: 1600000000 is 2020-09-13. A ts of -1 or
// none at all gives no date, while a ts that is a string counts as 0, hence 1970-01-01. A size of
// 7.9 counts as 7 and a size that is a string as 0.
TEST_F(Verify, ArchiveStatistics) {
  struct Row {
    const char *what;
    std::string manifest;
    const char *json;
  } rows[] = {
      {"empty", "",
       "{\"messages\":0,\"bytes\":0,\"oldest\":\"\",\"newest\":\"\",\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"two lines", "{\"size\":1000,\"ts\":1700000000}\n{\"size\":2500,\"ts\":1600000000}\n",
       "{\"messages\":2,\"bytes\":3500,\"oldest\":\"2020-09-13\",\"newest\":\"2023-11-14\","
       "\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"unknown date", "{\"size\":10,\"ts\":-1}\n",
       "{\"messages\":1,\"bytes\":10,\"oldest\":\"\",\"newest\":\"\",\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"ts as a string", "{\"ts\":\"x\"}\n",
       "{\"messages\":1,\"bytes\":0,\"oldest\":\"1970-01-01\",\"newest\":\"1970-01-01\","
       "\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"size as a string, junk lines", "{\"size\":\"9\"}\nnot json\n {\"size\":5}\n{\"size\":7.9}\n",
       "{\"messages\":2,\"bytes\":7,\"oldest\":\"\",\"newest\":\"\",\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      // The sum holds at INT64_MAX; a negative size adds nothing.
      {"two sizes of INT64_MAX", "{\"size\":9223372036854775807}\n{\"size\":9223372036854775807}\n",
       "{\"messages\":2,\"bytes\":9223372036854775807,\"oldest\":\"\",\"newest\":\"\","
       "\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"sizes past INT64_MAX", "{\"size\":18446744073709551615}\n{\"size\":1e300}\n{\"size\":3}\n",
       "{\"messages\":3,\"bytes\":9223372036854775807,\"oldest\":\"\",\"newest\":\"\","
       "\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      {"negative sizes", "{\"size\":-9223372036854775807}\n{\"size\":-5}\n{\"size\":-1e300}\n{\"size\":4}\n",
       "{\"messages\":4,\"bytes\":4,\"oldest\":\"\",\"newest\":\"\",\"linked\":0,\"flags_known\":0,\"flags_updates\":0}"},
      // A flags update speaks of a message its own line counts.
      {"a flags update", "{\"size\":3,\"ts\":1700000000}\n{\"uid\":1,\"update\":\"flags\",\"flags\":[],\"at\":1}\n",
       "{\"messages\":1,\"bytes\":3,\"oldest\":\"2023-11-14\",\"newest\":\"2023-11-14\","
       "\"linked\":0,\"flags_known\":0,\"flags_updates\":1}"},
      // Flags are known from a message's own line or from an update after
      // it; an update about no listed message counts as a line only.
      {"flags known", "{\"uid\":1,\"file\":\"a\",\"sha256\":\"x\",\"flags\":[\"\\\\Seen\"]}\n"
                      "{\"uid\":2,\"file\":\"b\",\"sha256\":\"y\"}\n{\"uid\":3,\"file\":\"c\",\"sha256\":\"z\"}\n"
                      "{\"uid\":2,\"update\":\"flags\",\"flags\":[],\"at\":5}\n"
                      "{\"uid\":9,\"update\":\"flags\",\"flags\":[],\"at\":5}\n",
       "{\"messages\":3,\"bytes\":0,\"oldest\":\"\",\"newest\":\"\",\"linked\":0,\"flags_known\":2,\"flags_updates\":2}"},
  };
  for (const auto &r : rows) {
    // Writing truncates the manifest, so nothing of the previous row is left over.
    spit(dir + "/manifest.jsonl", r.manifest);
    EXPECT_STREQ(ej_archive_stats_json(dir.c_str()), r.json) << r.what;
  }
  // A null directory is handled like an empty one in ej_verify_dir: no text, and "no dir" as the
  // error.
  EXPECT_STREQ(ej_archive_stats_json(nullptr), "");
  EXPECT_STREQ(ej_last_error(), "no dir");
  EXPECT_STREQ(ej_archive_stats_json((root + "/none").c_str()), "");
  EXPECT_EQ(std::string(ej_last_error()), "no manifest.jsonl in " + root + "/none");
}

// The expected figures add up as follows. Five messages are listed with 100 + 40 + 100 + 40 + 30 =
// 310 bytes. The files of 100 and 40 bytes each have a name in both folders and count once as
// stored, and the missing one counts with its listed 30, so 170 are stored and 140 saved. Four of
// the messages have a file with more than one name, hence linked 4.
TEST_F(Verify, StatisticsOfABatchDirectoryCountSharedFilesOnce) {
  // dir is the batch directory: two folder directories share one file, a
  // renamed message is found under its new name, one file is missing.
  auto msg = [](int uid, const std::string &file, int size, int64_t ts) {
    // The digest is a dummy because statistics do not compare digests; size and ts are what these
    // lines are for.
    return "{\"uid\":" + std::to_string(uid) + ",\"folder\":\"F\",\"file\":\"" + file + "\",\"sha256\":\"00\",\"size\":" +
           std::to_string(size) + ",\"ts\":" + std::to_string(ts) + "}\n";
  };
  fs::create_directories(dir + "/All/2024-01");
  fs::create_directories(dir + "/Label");
  spit(dir + "/All/2024-01/uid-1.eml", std::string(100, 'a'));
  spit(dir + "/All/old-2.eml", std::string(40, 'b'));
  // Leaves the manifest's first line for UID 2 with a name that no longer exists. Its file is
  // found, and counted as linked, only by way of the update line that names uid-2.eml.
  fs::rename(dir + "/All/old-2.eml", dir + "/All/uid-2.eml");
  spit(dir + "/All/manifest.jsonl", msg(1, "2024-01/uid-1.eml", 100, 1700000000) + msg(2, "old-2.eml", 40, 1600000000) +
                                        "{\"uid\":2,\"folder\":\"F\",\"update\":\"flags\",\"file\":\"uid-2.eml\","
                                        "\"flags\":[],\"at\":1}\n");
  // Hard links give one file two names, and nothing in the manifests says so: the sharing shows in
  // the files themselves.
  fs::create_hard_link(dir + "/All/2024-01/uid-1.eml", dir + "/Label/uid-7.eml");
  fs::create_hard_link(dir + "/All/uid-2.eml", dir + "/Label/uid-8.eml");
  spit(dir + "/Label/manifest.jsonl", msg(7, "uid-7.eml", 100, 1710000000) + msg(8, "uid-8.eml", 40, 1600000000) +
                                          msg(9, "uid-9.eml", 30, 1600000000));
  // Neither a hidden directory nor a link to a folder directory counts.
  fs::create_directories(dir + "/.hidden");
  // If this directory counted, there would be a third folder, 5 more bytes, and an oldest date in
  // 1970.
  spit(dir + "/.hidden/manifest.jsonl", msg(1, "x.eml", 5, 1));
  // Followed, this link would count the Label folder a second time.
  fs::create_directory_symlink(dir + "/Label", dir + "/Alias");
  EXPECT_STREQ(ej_archive_stats_json(dir.c_str()),
               "{\"messages\":5,\"bytes\":310,\"oldest\":\"2020-09-13\",\"newest\":\"2024-03-09\",\"linked\":4,"
               "\"flags_known\":1,\"flags_updates\":1,\"folders\":2,\"stored_bytes\":170,\"saved_bytes\":140}");
  // A folder directory by itself gives the plain form, without folders, stored_bytes and
  // saved_bytes. Two messages still count as linked although their other names lie outside this
  // directory.
  EXPECT_STREQ(ej_archive_stats_json((dir + "/Label").c_str()),
               "{\"messages\":3,\"bytes\":170,\"oldest\":\"2020-09-13\",\"newest\":\"2024-03-09\",\"linked\":2,"
               "\"flags_known\":0,\"flags_updates\":0}");
  // A directory with neither a manifest nor folder directories that have
  // one is no archive.
  fs::create_directories(root + "/plain/sub");
  EXPECT_STREQ(ej_archive_stats_json((root + "/plain").c_str()), "");
  EXPECT_EQ(std::string(ej_last_error()), "no manifest.jsonl in " + root + "/plain");
}

// Sets two outcomes apart. Something that exists but must not be read, such as a link, a FIFO or a
// socket, is corrupt and carries a reason. A path that leads nowhere, because a directory is
// absent or its place is taken by something else, is missing without a reason. The hard link shows
// that a regular file with two names is still accepted.
TEST_F(Verify, ReadsOnlyRegularFilesInsideAndNeverBlocks) {
  // Every planted thing has the digest its target would give, so reading
  // through it would make it verify as ok.
  spit(root + "/outside.eml", "secret");
  fs::create_directories(root + "/outdir");
  spit(root + "/outdir/uid-1.eml", "secret");
  const std::string secret = sha_of("secret");
  const std::string passwd = sha_of(slurp("/etc/passwd"));
  // The digest of no bytes is what reading a FIFO or socket that yields nothing would give, so
  // those rows would wrongly come out as ok if the file type were not looked at.
  const std::string empty = sha_of("");
  struct Row {
    const char *what;
    std::string file;
    std::string sha;
    // Puts the row's object in place below the directory passed in. An ASSERT inside leaves only
    // the lambda, so the row is still verified afterwards and its comparison fails too.
    std::function<void(const std::string &dir)> plant;
    const char *status;
    // Null for "missing" and "ok". The expected report is built from this: a reason means one
    // corrupt entry, no reason one missing entry.
    const char *reason;
  } rows[] = {
      {"a link to an outside file", "uid-1.eml", secret,
       [&](const std::string &d) { fs::create_symlink(root + "/outside.eml", d + "/uid-1.eml"); }, "corrupt",
       "a symbolic link"},
      {"a link to /etc/passwd", "uid-1.eml", passwd,
       [](const std::string &d) { fs::create_symlink("/etc/passwd", d + "/uid-1.eml"); }, "corrupt",
       "a symbolic link"},
      {"a link to /dev/zero", "uid-1.eml", empty,
       [](const std::string &d) { fs::create_symlink("/dev/zero", d + "/uid-1.eml"); }, "corrupt",
       "a symbolic link"},
      {"a dangling link", "uid-1.eml", empty,
       [&](const std::string &d) { fs::create_symlink(root + "/nowhere", d + "/uid-1.eml"); }, "corrupt",
       "a symbolic link"},
      {"a file under a directory link to /etc", "etc/passwd", passwd,
       [](const std::string &d) { fs::create_directory_symlink("/etc", d + "/etc"); }, "corrupt",
       "a link on its way"},
      {"a file under a directory link outside", "2024-01/uid-1.eml", secret,
       [&](const std::string &d) { fs::create_directory_symlink(root + "/outdir", d + "/2024-01"); }, "corrupt",
       "a link on its way"},
      {"a directory link that stays inside", "2024-01/uid-1.eml", sha_of("fine"),
       [](const std::string &d) {
         // The hidden name keeps the real file out of the unlisted count, which the expected
         // report has at 0.
         fs::create_directories(d + "/.real");
         spit(d + "/.real/uid-1.eml", "fine");
         // The target is relative to the link's own directory, so it stays inside the archive. It
         // is still refused: a link on the way is enough, wherever it leads.
         fs::create_directory_symlink(".real", d + "/2024-01");
       },
       "corrupt", "a link on its way"},
      {"a link two levels down", "a/b/uid-1.eml", secret,
       [&](const std::string &d) {
         fs::create_directories(d + "/a");
         fs::create_directory_symlink(root + "/outdir", d + "/a/b");
       },
       "corrupt", "a link on its way"},
      {"a FIFO", "uid-1.eml", empty,
       [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/uid-1.eml").c_str(), 0600), 0); }, "corrupt",
       "not a regular file"},
      {"a directory", "uid-1.eml", empty, [](const std::string &d) { fs::create_directory(d + "/uid-1.eml"); },
       "corrupt", "not a regular file"},
      {"a socket", "uid-1.eml", empty, [](const std::string &d) { plant_socket(d + "/uid-1.eml"); }, "corrupt",
       "not a regular file"},
      {"a FIFO where a directory should be", "2024-01/uid-1.eml", empty,
       [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/2024-01").c_str(), 0600), 0); }, "missing", nullptr},
      {"a file where a directory should be", "notes/uid-1.eml", secret,
       [](const std::string &d) { spit(d + "/notes", "secret"); }, "missing", nullptr},
      {"nothing under a missing directory", "2030-01/uid-1.eml", secret, [](const std::string &) {}, "missing",
       nullptr},
      {"a hard link inside", "uid-1.eml", sha_of("fine"),
       [](const std::string &d) {
         fs::create_directories(d + "/.keep");
         // Hidden for the same reason: the second name of the file must not turn up as unlisted.
         spit(d + "/.keep/original", "fine");
         fs::create_hard_link(d + "/.keep/original", d + "/uid-1.eml");
       },
       "ok", nullptr},
  };
  int i = 0;
  for (const auto &r : rows) {
    // A directory of its own for each row, since the planted objects differ in type and would get
    // in each other's way.
    std::string d = root + "/row" + std::to_string(i++);
    fs::create_directories(d);
    r.plant(d);
    spit(d + "/manifest.jsonl", line("1", r.file, "\"" + r.sha + "\""));
    std::string want = std::string(r.status) == "ok"
                           ? "{\"ok\":1,\"missing\":0,\"corrupt\":0,\"total\":1,\"files\":[],\"unlisted\":0}"
                           : std::string("{\"ok\":0,\"missing\":") + (r.reason ? "0" : "1") +
                                 ",\"corrupt\":" + (r.reason ? "1" : "0") + ",\"total\":1,\"files\":[{\"uid\":1,\"file\":\"" +
                                 r.file + "\",\"status\":\"" + r.status + "\"" +
                                 (r.reason ? std::string(",\"reason\":\"") + r.reason + "\"" : "") +
                                 "}],\"unlisted\":0}";
    // Run in a child process because a regression here would block on the FIFO or read /dev/zero
    // without end.
    EXPECT_EQ(within_deadline([&] { return verify_outcome(d); }), want) << r.what;
  }
}

// The two files are treated differently. A manifest that is a link or no regular file makes
// verification and statistics fail with a message that says which, while a checkpoint of that kind
// is passed over and the result is the same as without one.
TEST_F(Verify, AManifestOrCheckpointThatIsNotARegularFileInside) {
  const std::string good = line("1", "uid-1.eml", "\"" + sha_of("one") + "\"");
  spit(root + "/good.jsonl", good);
  // Lists UID 2, which the manifest lacks, so reading it through the link would turn the intact
  // report into one with a missing message.
  spit(root + "/resume.json", "{\"completed\":[1,2]}");
  spit(dir + "/uid-1.eml", "one");
  const std::string m = dir + "/manifest.jsonl";
  const std::string intact = "{\"ok\":1,\"missing\":0,\"corrupt\":0,\"total\":1,\"files\":[],\"unlisted\":0}";
  const std::string one = "{\"messages\":1,\"bytes\":1,\"oldest\":\"\",\"newest\":\"\","
         "\"linked\":0,\"flags_known\":0,\"flags_updates\":0}";
  const std::string not_regular = "error: manifest.jsonl in " + dir + " is not a regular file";
  const std::string a_link = "error: manifest.jsonl in " + dir + " is a symbolic link";
  struct Row {
    const char *what;
    std::function<void()> plant;
    std::string verified;
    std::string stats;
  } rows[] = {
      {"manifest a FIFO", [&] { ASSERT_EQ(mkfifo(m.c_str(), 0600), 0); }, not_regular, not_regular},
      {"manifest a directory", [&] { fs::create_directory(m); }, not_regular, not_regular},
      {"manifest a link to a good one outside", [&] { fs::create_symlink(root + "/good.jsonl", m); }, a_link, a_link},
      {"manifest a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", m); }, a_link, a_link},
      {"manifest a hard link", [&] { fs::create_hard_link(root + "/good.jsonl", m); }, intact, one},
      // The checkpoint would add UID 2 as missing if it were read.
      {"checkpoint a FIFO",
       [&] {
         spit(m, good);
         ASSERT_EQ(mkfifo((dir + "/resume.json").c_str(), 0600), 0);
       },
       intact, one},
      {"checkpoint a link outside",
       [&] {
         spit(m, good);
         fs::create_symlink(root + "/resume.json", dir + "/resume.json");
       },
       intact, one},
  };
  for (const auto &r : rows) {
    // remove_all removes a link itself and not what it points to, so good.jsonl outside survives
    // each row. It has to go before the next plant: writing a manifest through a leftover link
    // would change the link's target instead.
    fs::remove_all(m);
    fs::remove_all(dir + "/resume.json");
    r.plant();
    EXPECT_EQ(within_deadline([&] { return verify_outcome(dir); }), r.verified) << r.what;
    // Each call gets a child and a deadline of its own, so a hang in one does not hide the result
    // of the other.
    EXPECT_EQ(within_deadline([&] { return stats_outcome(dir); }), r.stats) << r.what;
  }
}

// With a limit of 4 bytes, "abcd" still passes and "abcdefghi" does not. Lines arrive without
// their LF, together with the offset of their first byte: "a\nbc" gives "a" at 0 and "bc" at 2. A
// final LF starts no further line. too_long is the 1-based number of the offending line, or 0, and
// nothing from that line on is handed over.
TEST(VerifyLines, ReadsEveryLineOfADescriptorOrNamesTheOneTooLong) {
  struct Row {
    const char *what;
    std::string text;
    std::vector<std::string> lines;
    std::vector<uint64_t> at;
    uint64_t too_long;
  } rows[] = {
      {"empty", "", {}, {}, 0},
      {"no final LF", "a\nbc", {"a", "bc"}, {0, 2}, 0},
      {"empty lines kept", "\n\na\n", {"", "", "a"}, {0, 1, 2}, 0},
      {"at the limit", "abcd\nx", {"abcd", "x"}, {0, 5}, 0},
      {"over the limit first", "abcdefghi\nabcd\nx", {}, {}, 1},
      {"over the limit at the end", "ab\nabcdefghi", {"ab"}, {0}, 2},
      {"longer than a read chunk", "q\n" + std::string(200000, 'z') + "\nq\n", {"q"}, {0}, 2},
  };
  ej::test::TempDir tmp{"ej-lines"};
  for (const auto &r : rows) {
    std::string path = tmp.path() + "/f";
    spit(path, r.text);
    // Opened anew for each row, so reading starts at offset 0.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> got;
    std::vector<uint64_t> at;
    ej::exporter::LinesRead lr = ej::exporter::read_lines(
        fd,
        [&](std::string_view l, uint64_t a) {
          // Copied, so the comparison does not depend on the view staying valid after the callback
          // returns.
          got.emplace_back(l);
          at.push_back(a);
          return true;
        },
        4);
    // The descriptor remains the caller's: the test opened it and closes it after the read.
    close(fd);
    EXPECT_EQ(lr.err, 0) << r.what;
    EXPECT_EQ(lr.too_long, r.too_long) << r.what;
    EXPECT_EQ(got, r.lines) << r.what;
    EXPECT_EQ(at, r.at) << r.what;
  }
  // A line across read chunks arrives whole; a reader may stop, and the
  // end is then just past its line.
  std::string path = tmp.path() + "/long";
  // Longer than one read, so the line has to be put together from several chunks.
  std::string big(150000, 'y');
  spit(path, big + "\nend\nmore");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> got;
  ej::exporter::LinesRead lr = ej::exporter::read_lines(
      fd,
      [&](std::string_view l, uint64_t) {
        got.emplace_back(l);
        // True after the first line and false after the second, which stops the reading before
        // "more".
        return got.size() < 2;
      },
      ej::exporter::kMaxManifestLine);
  close(fd);
  // Being stopped by the callback is not an error.
  EXPECT_TRUE(lr.ok());
  EXPECT_EQ(got, (std::vector<std::string>{big, "end"}));
  // 150000 bytes and their LF make 150001, and "end" with its LF adds 4, which gives 150005, or
  // big.size() + 5. The unread "more" is not included.
  EXPECT_EQ(lr.end, big.size() + 5);
  // A descriptor that cannot be read gives its errno.
  EXPECT_EQ(ej::exporter::read_lines(-1, [](std::string_view, uint64_t) { return true; }, 4).err, EBADF);
}

namespace {

// The completed list as a reader that builds the whole document finds it:
// false when the text is no JSON object.
bool completed_by_document(const std::string &text, std::vector<uint32_t> *uids) {
  // Cleared first, so a text that is refused leaves an empty list and not the one from the text
  // before it.
  uids->clear();
  // With no flags set, yyjson reads strict JSON: no trailing commas, comments, infinities or
  // invalid UTF-8. The streaming reader is therefore held to the same strictness.
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  if (!doc) return false;
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool object = yyjson_is_obj(root);
  // yyjson_obj_get looks at the top level alone and returns the first match. With two "completed"
  // keys the first one decides, even when it is not an array, and a nested key of that name has no
  // effect.
  yyjson_val *list = object ? yyjson_obj_get(root, "completed") : nullptr;
  std::size_t i, n;
  yyjson_val *v;
  // yyjson's type tests accept a null pointer and answer false, so a missing key needs no check of
  // its own.
  if (yyjson_is_arr(list)) {
    yyjson_arr_foreach(list, i, n, v) {
      // Takes whole numbers from 1 to 4294967295. Negative numbers, strings and nested arrays are
      // skipped, as are numbers written with a point or an exponent, such as 1.0 or 1e2, because
      // yyjson keeps those as reals.
      if (yyjson_is_uint(v) && yyjson_get_uint(v) >= 1 && yyjson_get_uint(v) <= 4294967295u)
        uids->push_back(static_cast<uint32_t>(yyjson_get_uint(v)));
    }
  }
  // The values belong to the document, so the UIDs and the object flag are taken out before it is
  // freed.
  yyjson_doc_free(doc);
  return object;
}

bool completed_by_stream(int fd, const std::string &text, std::vector<uint32_t> *uids) {
  // One descriptor serves thousands of texts. Without the truncation, the end of a longer earlier
  // text would remain behind a shorter one.
  EXPECT_EQ(ftruncate(fd, 0), 0);
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // pwrite leaves the file offset alone, and the previous read moved it, so it has to be set back
  // before the next read.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return ej::verify::read_completed_uids(fd, text.size(), uids);
}

}  // namespace

// No row states its expected result: the whole-document reader supplies it, and the streaming
// reader must agree both on whether the text is a JSON object and on the list. For a text that is
// refused the list must be empty, even if UIDs were read before the fault.
TEST(VerifyCheckpoint, TheStreamedListIsTheDocumentsList) {
  // The text with a NUL is built with its length, 17 characters plus the NUL, as a plain literal
  // would end before it. Several rows lie about the largest double, near 1.7976931348623157e308,
  // where rounding decides whether a number overflows and the text is refused. The row with 2000
  // zeros after the point ends in 1e2310, which makes 1e309: the exponent and the digits must be
  // weighed together. The deeply nested rows test the handling of depth.
  const std::string texts[] = {
      "", " ", "{}", "[]", "null", "7", "\"x\"", "{\"completed\":[1,2]}", " \t\r\n{ \"completed\" : [ 1 , 2 ] } \n",
      "{\"completed\":[1,2]} x", std::string("{\"completed\":[1]}\0", 18), "\xef\xbb\xbf{\"completed\":[1]}",
      "{\"compl\\u0065ted\":[3]}", "{\"completed\\u0000\":[3]}", "{\"Completed\":[3]}", "{\"completedx\":[3]}",
      "{\"completed\":[1],\"completed\":[2]}", "{\"completed\":5,\"completed\":[2]}",
      "{\"a\":{\"completed\":[9]},\"completed\":[1],\"b\":[{\"completed\":[8]}]}",
      "{\"completed\":[[1],2,{\"x\":3},[4,[5]],6]}", "{\"completed\":[]}", "{\"completed\":[,]}", "{\"completed\":[1,]}",
      "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"completed\":[1,2]", "{\"completed\":[1,2}",
      "{\"completed\":[01]}", "{\"completed\":[0,00]}", "{\"completed\":[1.0,1e2,1E+2,2e-1,-1,-0,0]}",
      "{\"completed\":[4294967295,4294967296,18446744073709551615,18446744073709551616]}",
      "{\"completed\":[1e400,-1e400,1e-400]}", "{\"completed\":[1.7976931348623157e308,2]}",
      "{\"completed\":[1.7976931348623158e308,2]}", "{\"completed\":[1.7976931348623159e308,2]}",
      "{\"completed\":[-1.7976931348623159e308,2]}", "{\"completed\":[0.00017976931348623159e312,2]}",
      "{\"completed\":[1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669596228429148198608349364752927190741684443655107043427115596995080930428801779041744977919999999999999999e-16,2]}",
      "{\"completed\":[1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669596228429148198608349364752927190741684443655107043427115596995080930428801779041744977920000000000000001e-16,2]}",
      "{\"completed\":[1e99999999999999999999,2]}", "{\"completed\":[0e99999999999999999999,2]}",
      "{\"completed\":[" + std::string(2000, '0').insert(0, "0.") + "1e2310,2]}", "{\"completed\":[" + std::string(400, '9') + "]}",
      "{\"completed\":[-]}", "{\"completed\":[1.]}", "{\"completed\":[.5]}", "{\"completed\":[+1]}",
      "{\"completed\":[1e]}", "{\"completed\":[1e+]}", "{\"completed\":[3,true,false,null,\"4\"]}",
      "{\"completed\":[tru]}", "{\"completed\":[nulll]}", "{\"completed\":[TRUE]}",
      "{\"s\":\"\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"completed\":[1]}", "{\"s\":\"\\ud800\",\"completed\":[1]}",
      "{\"s\":\"\\udc00\",\"completed\":[1]}", "{\"s\":\"\\ud800\\u0041\",\"completed\":[1]}",
      "{\"s\":\"\\ud800x\",\"completed\":[1]}", "{\"s\":\"\\x\",\"completed\":[1]}", "{\"s\":\"\\u12\",\"completed\":[1]}",
      "{\"s\":\"\\u12G4\",\"completed\":[1]}", "{\"s\":\"a\x01\",\"completed\":[1]}", "{\"s\":\"a\x7f\",\"completed\":[1]}",
      "{\"s\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\",\"completed\":[1]}",
      "{\"s\":\"\xff\",\"completed\":[1]}", "{\"s\":\"\xc0\xaf\",\"completed\":[1]}", "{\"s\":\"\xc3\",\"completed\":[1]}",
      "{\"s\":\"\xed\xa0\x80\",\"completed\":[1]}", "{\"s\":\"\xe0\x80\xaf\",\"completed\":[1]}",
      "{\"s\":\"\xf0\x80\x80\xaf\",\"completed\":[1]}", "{\"s\":\"\xf4\x90\x80\x80\",\"completed\":[1]}",
      "{\"s\":\"\xe2\x82\",\"completed\":[1]}", "{\"\xc3\xa9\":1,\"completed\":[1]}", "{\"s\":1}\xc3\xa9",
      std::string(5000, '[') + std::string(5000, ']'), "{\"completed\":" + std::string(3000, '[') + "1" +
      std::string(3000, ']') + "}", "{\"completed\":[1]}}", "{\"completed\":[1]]}", "{\"completed\":\"[1]\"}",
  };
  // An anonymous file in memory: it can be read and positioned like a real file but has no name to
  // clean up.
  int fd = memfd_create("resume", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint32_t> want, got;
  for (const std::string &t : texts) {
    bool object = completed_by_document(t, &want);
    EXPECT_EQ(completed_by_stream(fd, t, &got), object) << t;
    EXPECT_EQ(got, want) << t;
  }
  // Random damage to a text that uses every part of the grammar: whatever
  // the document reader makes of it, the stream makes the same.
  const std::string seed =
      "{\"folder\":\"IN\\u00e9BOX \xc3\xa9\",\"last_uid\":9,\"completed\":[1,2,30,\"4\",4.5,-1,[7],{\"completed\":[8]},"
      "4294967295,1e2,0],\"x\":[true,false,null,{\"a\":\"\\ud83d\\ude00\"}],\"uidvalidity\":7}";
  // Mostly characters with a meaning in JSON, plus control bytes and pieces of UTF-8, so that an
  // edit is likely to hit the grammar. The NUL that ends the array is kept out by the sizeof - 1
  // below.
  const char alphabet[] = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xff";
  // A fixed seed makes the same C library produce the same damage on each run, so a failure can be
  // repeated.
  std::srand(7);
  for (int i = 0; i < 20000; i++) {
    // Starts from the intact text each time. If damage piled up, nearly every text would soon be
    // refused and the accepted ones would go untested.
    std::string t = seed;
    for (int edits = 1 + std::rand() % 3; edits > 0; edits--) {
      // The position may equal the size, so that an insertion can append; erasing and overwriting
      // therefore check it first.
      std::size_t at = static_cast<std::size_t>(std::rand()) % (t.size() + 1);
      char c = alphabet[static_cast<std::size_t>(std::rand()) % (sizeof alphabet - 1)];
      switch (std::rand() % 3) {
        case 0: t.insert(at, 1, c); break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: if (at < t.size()) t[at] = c; break;
      }
    }
    bool object = completed_by_document(t, &want);
    // ASSERT and not EXPECT: the first difference ends the test with its text shown, instead of up
    // to 20000 similar failures.
    ASSERT_EQ(completed_by_stream(fd, t, &got), object) << t;
    ASSERT_EQ(got, want) << t;
  }
  close(fd);
}

TEST_F(Verify, UnlistedFilesAreTheFirstNamesThatFitAscending) {
  // More unlisted files than entries, names of two lengths interleaved,
  // and a listed name so long that the report's room is almost taken:
  // the list must be what taking every unlisted name in order, keeping
  // each that still fits, gives.
  constexpr std::size_t kEntries = 4096, kRoom = 2097152 - 256;
  // kRoom is the space for entries: 2 MiB less 256 bytes kept back for the rest of the report,
  // which gives 2,096,896.
  std::vector<std::string> names;
  for (int i = 0; i < 6000; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "%05d", i);
    // Every third name is 189 characters long and the others 9. As an entry with its comma, a long
    // one takes 229 bytes and a short one 49, so when room runs low a long one may fail to fit
    // while the next short one still does.
    names.push_back(std::string(n) + (i % 3 ? "" : std::string(180, 'x')) + ".eml");
  }
  for (const std::string &n : names) spit(dir + "/" + n, "u");
  struct Row {
    const char *what;
    // Sets how much room the one listed entry leaves. With 10, the bound of 4096 entries decides,
    // since 4095 more take under 450,000 bytes. The other value leaves about 300,000 bytes, enough
    // for some 2750 entries, so there the room decides.
    std::size_t listed_name;
  } rows[] = {{"room for every entry that is allowed", 10}, {"room for some of them", 2097152 - 256 - 300000}};
  for (const Row &r : rows) {
    std::string listed(r.listed_name, 'm');
    spit(dir + "/manifest.jsonl", line("1", listed, "\"00\""));
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    std::string text = ej_verify_report_json();
    std::string first = "{\"uid\":1,\"file\":\"" + listed + "\",\"status\":\"missing\"}";
    // Counts the listed entry and one byte for a comma, as the loop does for each entry it adds.
    std::size_t used = first.size() + 1, count = 1;
    std::string want = "{\"ok\":0,\"missing\":1,\"corrupt\":0,\"total\":1,\"files\":[" + first;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string &n : sorted) {
      std::string e = "{\"uid\":0,\"file\":\"" + n + "\",\"status\":\"unlisted\"}";
      // Goes on instead of stopping, because a shorter name later in the order may still fit after
      // a long one did not.
      if (count == kEntries || used + e.size() + 1 > kRoom) continue;
      want += "," + e;
      used += e.size() + 1;
      count++;
    }
    // The counter covers all 6000 files, however many of them are in the list.
    want += "],\"unlisted\":6000}";
    EXPECT_EQ(text, want) << r.what;
  }
}

TEST_F(Verify, AManifestLineOverTheBoundIsAnErrorThatSaysSo) {
  spit(dir + "/manifest.jsonl", line("1", "uid-1.eml", "\"00\"") +
                                    line("2", std::string(16 << 20, 'n'), "\"00\"") + line("3", "uid-3.eml", "\"00\""));
  const std::string why = "error: cannot read manifest.jsonl in " + dir + ": line 2 is longer than 16 MiB";
  EXPECT_EQ(verify_outcome(dir), why);
  EXPECT_EQ(std::string(ej_verify_report_json()), kEmptyReport);
  EXPECT_EQ(stats_outcome(dir), why);
}

TEST_F(Verify, AManifestListingMoreMessagesThanAFoldKeepsIsAnErrorThatSaysSo) {
  // The bound is four billion lines; a test lowers it to show what passing
  // it does: verify and stats fail, naming it, and never report a part.
  spit(dir + "/manifest.jsonl", line("1", "uid-1.eml", "\"00\"") + line("2", "uid-2.eml", "\"00\"") +
                                    line("3", "uid-3.eml", "\"00\""));
  // The lowered bound is not tied to a directory or a call: it holds for the verification and the
  // statistics that follow until it is set again.
  ej::exporter::fault_set_fold_lines(2);
  const std::string why = "error: cannot read manifest.jsonl in " + dir + ": it lists more than 2 messages";
  EXPECT_EQ(verify_outcome(dir), why);
  EXPECT_EQ(std::string(ej_verify_report_json()), kEmptyReport);
  EXPECT_EQ(stats_outcome(dir), why);
  // Three messages against a bound of three pass, since the error is for more than the bound and
  // not for reaching it.
  ej::exporter::fault_set_fold_lines(3);
  EXPECT_EQ(ej_verify_dir(dir.c_str()), 0) << ej_last_error();
  // Put back at the end so that the low bound does not stay in force for tests that run later in
  // the same process. The checks above are EXPECT and not ASSERT, so this line is reached even
  // when one of them fails.
  ej::exporter::fault_set_fold_lines(0);
}
