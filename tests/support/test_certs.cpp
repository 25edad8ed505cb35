// Throwaway CA and server certificates, made with the openssl tool. P-256
// keys keep generation fast; validity is two days.
#include "test_certs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace ej::test {

namespace {

// Runs each openssl step as a child process whose exit status decides success; the steps pass
// results on as files in one directory. The CA certificate and key come first because both leaf
// certificates are signed with them. The returned TestCerts holds only paths, so the directory
// must outlive its use; the shared set keeps it until static destruction. The tool is looked up at
// two fixed paths, not through PATH, and a null result means neither is executable.
const char *openssl_path() {
  for (const char *p : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Runs openssl with args; throws with its output on failure.
void run_openssl(const std::vector<std::string> &args) {
  const char *bin = openssl_path();
  if (!bin) throw std::runtime_error("openssl is not installed");
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio flushing inherited
    // from the test binary, and 127 makes the parent throw.
    _exit(127);
  }
  // While the parent holds this write end, read never reports end of file and the loop below would
  // hang.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  // Reaped only after the output is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd = "openssl";
    for (const auto &a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed:\n" + out);
  }
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void make_leaf(const std::string &dir, const std::string &name, const std::string &cn, const std::string &san,
               const std::string &ca, const std::string &ca_key) {
  std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  // x509 -req takes the leaf's extensions from this file; the request carries only the key and
  // subject.
  write_file(ext,
             "basicConstraints = critical, CA:FALSE\n"
             "keyUsage = critical, digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = " + san + "\n");
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
               "-out", csr, "-subj", "/CN=" + cn});
  // Serials must differ under one issuer: "server" gets 2 and any other name 3, so a third leaf
  // needs its own number.
  run_openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial",
               name == "server" ? "2" : "3", "-days", "2", "-sha256", "-extfile", ext, "-out",
               dir + "/" + name + ".pem"});
}

}  // namespace

bool openssl_available() { return openssl_path() != nullptr; }

TestCerts make_test_certs(const std::string &dir) {
  TestCerts c;
  c.dir = dir;
  c.ca = dir + "/ca.pem";
  std::string ca_key = dir + "/ca.key";
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               ca_key, "-out", c.ca, "-days", "2", "-sha256", "-subj", "/CN=ej throwaway test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  make_leaf(dir, "server", "localhost", "DNS:localhost, IP:127.0.0.1", c.ca, ca_key);
  make_leaf(dir, "other", "other.invalid", "DNS:other.invalid", c.ca, ca_key);
  c.server_cert = dir + "/server.pem";
  c.server_key = dir + "/server.key";
  c.other_cert = dir + "/other.pem";
  c.other_key = dir + "/other.key";
  return c;
}

const TestCerts &shared_test_certs() {
  struct Shared {
    std::string dir;
    TestCerts certs;
    Shared() {
      // A writable array, since mkdtemp replaces the X's in place.
      char tmpl[] = "/tmp/ej-certs-XXXXXX";
      dir = mkdtemp(tmpl);
      certs = make_test_certs(dir);
    }
    ~Shared() { std::system(("rm -rf '" + dir + "'").c_str()); }
  };
  // Built once, at the first call; if the constructor throws, the next call tries again.
  static Shared s;
  return s.certs;
}

}  // namespace ej::test
