// Throwaway certificates for TLS tests, made with the openssl command-line
// tool at test time: a CA, a server certificate it signed for localhost and
// 127.0.0.1, and a second one it signed for another name.
#pragma once

#include <string>

namespace ej::test {

struct TestCerts {
  std::string dir;
  std::string ca;           // the CA certificate (PEM)
  std::string server_cert;  // for DNS localhost and IP 127.0.0.1
  std::string server_key;
  std::string other_cert;   // for DNS other.invalid only
  std::string other_key;
};

// Writes the files into dir (which must exist); throws std::runtime_error
// with openssl's output when a step fails.
TestCerts make_test_certs(const std::string &dir);

// One set for the whole test binary, made at the first call in a new
// /tmp directory that goes when the binary ends.
const TestCerts &shared_test_certs();

// Whether the openssl command-line tool is installed.
bool openssl_available();

}  // namespace ej::test
