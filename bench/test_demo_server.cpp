// demo_server from the outside: started as a child process, it must announce
// a config that logs the library in over verified TLS, serve the planned
// folders with their mail, and on SIGTERM or stdin EOF stop and clean up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <ej.h>

#include "dovecot_fixture.h"
#include "test_certs.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// One running demo_server with a pipe on its stdin and one on its stdout.
struct Demo {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string config;  // from its "ready" line

  Demo(const std::string &dir, const std::string &config_out, int messages) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
      std::string n = std::to_string(messages);
      execl(EJ_DEMO_SERVER, EJ_DEMO_SERVER, "--dir", dir.c_str(), "--config-out", config_out.c_str(),
            "--messages", n.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Demo() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGTERM);
      wait_exit();
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  // The line it prints once serving, or "" when it printed none in time.
  std::string ready_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c[256];
      ssize_t n = read(out, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    return line;
  }

  // Its exit status, or -1 when it does not end within 30 s.
  int wait_exit() {
    for (int i = 0; i < 300; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
};

// The value of key in flat JSON without escapes: a string's text or a
// number's digits; "" when absent.
std::string field(const std::string &json, const std::string &key, std::size_t from = 0) {
  std::size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (at < json.size() && json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_not_of("0123456789", at) - at);
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

class DemoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ej::test::Dovecot::available() || !ej::test::openssl_available()) GTEST_SKIP() << "needs dovecot and openssl";
  }
  void TearDown() override { ej_disconnect(); }
  ej::test::TempDir tmp{"ej-demo-test"};
};

}  // namespace

TEST_F(DemoServer, ServesThePlannedFoldersOverVerifiedTlsAndCleansUpOnSigterm) {
  std::string state = tmp.path() + "/state", config_out = tmp.path() + "/demo.json";
  Demo demo(state, config_out, 60);
  ASSERT_EQ(demo.ready_line(), "ready " + config_out + "\n");

  struct stat st{};
  ASSERT_EQ(stat(config_out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string cfg = ej::test::slurp(config_out);
  EXPECT_EQ(field(cfg, "host"), "127.0.0.1");
  EXPECT_EQ(field(cfg, "ssl"), "1");
  EXPECT_EQ(field(cfg, "ca_file"), state + "/ca.pem");
  int port = std::stoi(field(cfg, "port"));

  ASSERT_EQ(ej_connect(cfg.c_str()), 0) << ej_last_error();
  std::string folders = ej_folders_json();
  int total = 0;
  for (const char *name : {"INBOX", "Archive/2024", "Archive/2025", "Projects/Reports", "Sent", "Entw&APw-rfe"}) {
    std::size_t at = folders.find(std::string("{\"name\":\"") + name + "\",");
    ASSERT_NE(at, std::string::npos) << name << " missing from " << folders;
    int count = std::stoi(field(folders, "count", at));
    EXPECT_GT(count, 0) << name;
    total += count;
  }
  EXPECT_NE(folders.find("{\"name\":\"Empty\",\"count\":0,"), std::string::npos) << folders;
  EXPECT_EQ(total, 60);

  // The archive folders hold their own year's mail only, and the mix has
  // attachments and plain messages.
  ASSERT_EQ(ej_search("Archive/2024", nullptr), 0);
  int all = ej_search_count();
  ASSERT_EQ(ej_search("Archive/2024", "{\"since\":\"2024-01-01\",\"before\":\"2025-01-01\"}"), 0);
  EXPECT_EQ(ej_search_count(), all);
  ASSERT_EQ(ej_search("INBOX", "{\"has_attachments\":1}"), 0);
  int with = ej_search_count();
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  EXPECT_GT(with, 0);
  EXPECT_LT(with, ej_search_count());
  ej_disconnect();

  ASSERT_EQ(kill(demo.pid, SIGTERM), 0);
  EXPECT_EQ(demo.wait_exit(), 0);
  EXPECT_FALSE(port_open(port)) << "Dovecot still listens on " << port;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(config_out));
}

TEST_F(DemoServer, StopsAtStdinEofAndUsesAFreshPasswordEachRun) {
  std::string first_pass;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    // An existing empty directory is used and kept, emptied.
    std::string state = tmp.path() + "/state" + std::to_string(run);
    fs::create_directory(state);
    Demo demo(state, state + "/c.json", 7);
    ASSERT_EQ(demo.ready_line(), "ready " + state + "/c.json\n");
    std::string cfg = ej::test::slurp(state + "/c.json");
    std::string pass = field(cfg, "pass");
    EXPECT_GE(pass.size(), 16u);
    if (run == 0) first_pass = pass;
    else EXPECT_NE(pass, first_pass);
    int port = std::stoi(field(cfg, "port"));

    close(demo.in);
    demo.in = -1;
    EXPECT_EQ(demo.wait_exit(), 0);
    EXPECT_FALSE(port_open(port));
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_TRUE(fs::is_empty(state));
  }
}
