// Runs the Python binding's unittest suite (test_ej.py) with python3 against
// the built libej and the private Dovecot, after seeding a folder under a
// hierarchy name with the messages the suite expects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;

namespace {

// What test_ej.py expects to find in EJ_TEST_FOLDER, oldest UID first.
const std::vector<std::pair<std::string, std::string>> kMessages = {
    {"From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: Plain hello\r\n"
     "Content-Type: text/plain\r\n\r\nHello from the plain message.\r\n",
     "05-Jan-2024 10:00:00 +0000"},
    // An encoded sender name, in Latin-1 ("Caröl").
    {"From: =?ISO-8859-1?Q?Car=F6l?= <carol@example.com>\r\nTo: bob@example.com\r\nSubject: Notes attached\r\n"
     "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
     "--mix\r\nContent-Type: text/plain\r\n\r\nSee the attached notes.\r\n"
     "--mix\r\nContent-Type: application/octet-stream\r\n"
     "Content-Disposition: attachment; filename=\"notes.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     "UXVhcnRlcmx5IG5vdGVzDQpsaW5lIHR3bw0KAAECIGJpbmFyeSB0YWlsDQo=\r\n--mix--\r\n",
     "10-Feb-2024 12:30:00 +0000"},
    // A header byte that is not UTF-8 (Latin-1 e acute), as old mailers send.
    {"From: Dave <dave@example.com>\r\nTo: bob@example.com\r\nSubject: Caf\xe9 menu\r\n"
     "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nLe menu du caf\xe9.\r\n",
     "20-Mar-2023 08:00:00 +0000"},
};


}  // namespace

TEST(Python, BindingSuiteAgainstDovecot) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  std::string parent = unique_name("Python");
  std::string folder = parent + "/Archive 2024";
  d.create_folder(d.user(), parent);
  d.create_folder(d.user(), folder);
  for (const auto &[msg, date] : kMessages) d.append(d.user(), folder, msg, "", date);
  // Enough messages that an export is still running when a test pauses or
  // interrupts it.
  std::string big = unique_name("PythonBig");
  d.create_folder(d.user(), big);
  std::vector<std::string> many;
  for (int i = 0; i < 400; i++)
    many.push_back("From: bulk@example.com\r\nSubject: Bulk " + std::to_string(i) + "\r\n\r\n" +
                   std::string(2000, 'x') + "\r\n");
  d.append_many(d.user(), big, many);

  ej::test::ChildOptions opt;
  opt.inherit_env = true;
  opt.cwd = std::string(EJ_SOURCE_DIR) + "/tests/python";
  opt.env = {
      {"EJ_LIBRARY", EJ_LIBRARY_FILE},
      {"PYTHONPATH", std::string(EJ_SOURCE_DIR) + "/python"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"EJ_TEST_CONFIG", d.plain_config()},
      {"EJ_TEST_FOLDER", folder},
      {"EJ_TEST_BIG_FOLDER", big},
  };
#ifdef EJ_PY_SANITIZED
  // python itself is not instrumented and keeps memory until exit by design,
  // so only the library's errors are wanted from this child.
  std::string preload = EJ_PY_PRELOAD;
  if (preload.empty()) GTEST_SKIP() << "the compiler names no sanitizer runtime to preload into python";
  opt.env.emplace_back("LD_PRELOAD", preload);
  opt.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
#endif
  ej::test::ChildResult r = ej::test::run_child({EJ_PYTHON, "-m", "unittest", "-v", "test_ej"}, opt);
  // unittest reports on standard error.
  std::string out = r.out + r.err;
  int rc = r.code;
  EXPECT_EQ(rc, 0) << out;
  if (rc == 0 && std::getenv("EJ_TEST_VERBOSE")) std::printf("%s", out.c_str());
}
