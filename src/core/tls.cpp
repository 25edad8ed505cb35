// TLS client over the connected socket with Mbed TLS: the generator is seeded
// from the default entropy source, trusted CAs come from the configured file
// or the first system bundle that loads, the server must present a chain to
// one of them for the configured host name.
#include "core/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.h"
#include "core/error.h"
#include "core/trace.h"
#include "core/tls_stream.h"
#include "core/transport.h"

namespace ej::core {

namespace {

constexpr const char *kSystemCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/usr/local/etc/openssl/cert.pem",
};

// The AEAD suites with forward secrecy (TLS 1.3's, then TLS 1.2's), the one
// Mbed TLS decrypts fastest first. On x86-64 that is ChaCha20-Poly1305, at
// about 670 MB/s, against 430 MB/s for AES-128-GCM and 390 MB/s for
// AES-256-GCM, also where the processor has AES-NI and PCLMULQDQ and Mbed
// TLS uses them: its GCM multiplies one 16-byte block at a time. Decryption
// is the read-ahead thread's whole load, so the suite sets how fast a large
// answer can arrive.
constexpr int kPreferredSuites[] = {
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
};

}  // namespace

const std::vector<int> &tls_suite_order() {
  // The preferred suites this build of Mbed TLS has, then every other suite
  // it offers by default, in its order, for servers that have none of
  // them; 0-terminated, as mbedtls_ssl_conf_ciphersuites wants it.
  static const std::vector<int> order = [] {
    const int *all = mbedtls_ssl_list_ciphersuites();
    auto offered = [all](int id) {
      for (const int *p = all; *p; p++)
        if (*p == id) return true;
      return false;
    };
    std::vector<int> out;
    for (int id : kPreferredSuites)
      if (offered(id)) out.push_back(id);
    for (const int *p = all; *p; p++)
      if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
    out.push_back(0);
    return out;
  }();
  return order;
}

namespace {

bool load_ca(mbedtls_x509_crt *chain, const char *path) {
  return mbedtls_x509_crt_parse_file(chain, path) >= 0;
}

// How many bytes of what the server sent first are kept for the error text,
// and how many names of its certificate are shown.
constexpr std::size_t kFirstBytesKept = 64;
constexpr std::size_t kNamesShown = 4;
constexpr std::size_t kNameShownCap = 80;

// A name from the certificate, shown only as printable ASCII.
std::string shown_name(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, kNameShownCap)) out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  if (s.size() > kNameShownCap) out += "...";
  return out;
}

// The DNS names and addresses the certificate is for, or its common name
// when it lists none, as "a, b, c".
std::string cert_names(const mbedtls_x509_crt *crt) {
  std::string out;
  std::size_t n = 0;
  auto add = [&](std::string_view name) {
    if (n++ == kNamesShown) out += ", ...";
    if (n > kNamesShown) return;
    if (!out.empty()) out += ", ";
    out += shown_name(name);
  };
  for (const mbedtls_x509_sequence *cur = &crt->subject_alt_names; cur && cur->buf.p; cur = cur->next) {
    mbedtls_x509_subject_alternative_name san;
    if (mbedtls_x509_parse_subject_alt_name(&cur->buf, &san) != 0) continue;
    const mbedtls_x509_buf &v = san.san.unstructured_name;
    if (san.type == MBEDTLS_X509_SAN_DNS_NAME) {
      add(std::string_view(reinterpret_cast<const char *>(v.p), v.len));
    } else if (san.type == MBEDTLS_X509_SAN_IP_ADDRESS && (v.len == 4 || v.len == 16)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(v.len == 4 ? AF_INET : AF_INET6, v.p, text, sizeof text)) add(text);
    }
    mbedtls_x509_free_subject_alt_name(&san);
  }
  if (n == 0) {
    for (const mbedtls_x509_name *a = &crt->subject; a; a = a->next)
      if (a->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &a->oid) == 0)
        add(std::string_view(reinterpret_cast<const char *>(a->val.p), a->val.len));
  }
  return n ? out : "no name";
}

// Collects what verification found, certificate by certificate; the
// handshake itself fails on the flags as usual.
int note_verification(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
  auto *c = static_cast<EjConn *>(ctx);
  c->tls_verify_flags |= *flags;
  if (depth == 0) c->tls_peer_names = cert_names(crt);
  return 0;
}

// Why verification failed, in words: one clause per reason.
std::string verification_failure(const EjConn *c) {
  uint32_t f = c->tls_verify_flags;
  std::string out;
  auto add = [&](const std::string &why) {
    if (!out.empty()) out += "; ";
    out += "the certificate " + why;
  };
  if (f & MBEDTLS_X509_BADCERT_CN_MISMATCH) add("is for another name: it names " + c->tls_peer_names);
  if (f & MBEDTLS_X509_BADCERT_NOT_TRUSTED) add("is issued by an unknown authority");
  if (f & MBEDTLS_X509_BADCERT_EXPIRED) add("has expired");
  if (f & MBEDTLS_X509_BADCERT_FUTURE) add("is not valid yet");
  if (f & MBEDTLS_X509_BADCERT_REVOKED) add("has been revoked");
  if (f & (MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE | MBEDTLS_X509_BADCERT_NS_CERT_TYPE))
    add("is not meant for a server");
  if (f & (MBEDTLS_X509_BADCERT_BAD_MD | MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY))
    add("uses a weak signature or key");
  if (f & MBEDTLS_X509_BADCERT_MISSING) add("is missing");
  if (out.empty()) {
    char info[256];
    int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", f);
    if (n > 0 && info[n - 1] == '\n') info[n - 1] = '\0';
    out = n > 0 ? std::string("failed verification: ") + info : "failed verification";
  }
  return out;
}

// The first line of what the server sent, when it reads as text: a plain
// IMAP server greets in clear where a TLS server would answer the hello.
// The rest of a line already received is read without waiting.
bool plain_text_answer(EjConn *c, std::string *first_line) {
  std::string &b = c->tls_first_bytes;
  if (b.empty()) return false;
  if (b.size() < kFirstBytesKept && b.find('\n') == std::string::npos) {
    char more[kFirstBytesKept];
    ssize_t n = recv(c->fd, more, kFirstBytesKept - b.size(), MSG_DONTWAIT);
    if (n > 0) b.append(more, static_cast<std::size_t>(n));
  }
  std::size_t end = b.find_first_of("\r\n");
  std::string line = b.substr(0, end);
  if (line.empty()) return false;
  for (char ch : line)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) return false;
  *first_line = line;
  return true;
}

}  // namespace

void tls_release(EjConn *c) {
  tls_stream_stop(c);
  if (!c->tls_objects) return;
  mbedtls_ssl_free(&c->ssl);
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_ctr_drbg_free(&c->ctr_drbg);
  mbedtls_entropy_free(&c->entropy);
  mbedtls_x509_crt_free(&c->cacert);
  c->tls_objects = 0;
}

int tls_setup(EjConn *c, const char *host, const char *ca_file) {
  // Objects of an earlier connection go first, so reconnecting leaks nothing.
  tls_release(c);
  mbedtls_ssl_init(&c->ssl);
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_ctr_drbg_init(&c->ctr_drbg);
  mbedtls_x509_crt_init(&c->cacert);
  c->tls_objects = 1;

  if (mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy, nullptr, 0) != 0) {
    set_err("ctr_drbg seed failed");
    return -1;
  }

  // A CA file the user named must be used: falling back to the system's
  // bundle would trust other authorities than the ones asked for.
  bool loaded = false;
  if (ca_file && ca_file[0]) {
    int rc = mbedtls_x509_crt_parse_file(&c->cacert, ca_file);
    if (rc < 0) {
      char text[128];
      mbedtls_strerror(rc, text, sizeof text);
      set_err("cannot load CA file %s: %s", ca_file, text);
      return -1;
    }
    loaded = true;
  }
  for (const char *path : kSystemCaFiles) {
    if (loaded) break;
    loaded = load_ca(&c->cacert, path);
  }

  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    set_err("ssl_config_defaults failed");
    return -1;
  }
  // Without a loaded CA file there is nothing to verify against, and the
  // required verification makes the handshake fail.
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ciphersuites(&c->conf, tls_suite_order().data());
  if (loaded) mbedtls_ssl_conf_ca_chain(&c->conf, &c->cacert, nullptr);
  c->tls_verify_flags = 0;
  c->tls_peer_names.clear();
  c->tls_first_bytes.clear();
  mbedtls_ssl_conf_verify(&c->conf, note_verification, c);
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);

  int rc = mbedtls_ssl_setup(&c->ssl, &c->conf);
  if (rc == 0) rc = mbedtls_ssl_set_hostname(&c->ssl, host);
  if (rc == 0) {
    mbedtls_ssl_set_bio(&c->ssl, c, ej_tls_send_cb, ej_tls_recv_cb, nullptr);
    // The whole handshake is bounded: the receive callback waits at most
    // until this deadline, and the loop gives up once it has passed.
    long long limit_ms = static_cast<long long>(c->recv_timeout_s) * 1000;
    c->handshake_deadline_ms = limit_ms > 0 ? now_ms() + limit_ms : 0;
    long long deadline = c->handshake_deadline_ms;
    for (;;) {
      rc = mbedtls_ssl_handshake(&c->ssl);
      if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
      if (deadline && now_ms() >= deadline) {
        rc = MBEDTLS_ERR_SSL_TIMEOUT;
        break;
      }
    }
    c->handshake_deadline_ms = 0;
  }
  if (rc != 0) {
    std::string line;
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || c->tls_verify_flags) {
      set_err("TLS handshake failed: %s", verification_failure(c).c_str());
    } else if (plain_text_answer(c, &line)) {
      set_err("TLS handshake failed: %s: %s", kPlainTextAnswer, line.c_str());
    } else if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
      set_err("TLS handshake failed: no answer in %d s", c->recv_timeout_s);
    } else {
      char text[128];
      mbedtls_strerror(rc, text, sizeof text);
      set_err("TLS handshake failed: %s", text);
    }
    return -1;
  }
  if (tls_stream_start(c) != 0) return -1;
  c->use_tls = 1;
  c->active = 1;
  trace_note(c, std::string("TLS established (") + mbedtls_ssl_get_version(&c->ssl) + ", " +
                    mbedtls_ssl_get_ciphersuite(&c->ssl) + ")");
  return 0;
}

int ej_tls_send_cb(void *ctx, const unsigned char *buf, std::size_t len) {
  auto *c = static_cast<EjConn *>(ctx);
  ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int ej_tls_recv_cb(void *ctx, unsigned char *buf, std::size_t len) {
  auto *c = static_cast<EjConn *>(ctx);
  if (c->handshake_deadline_ms) {
    long long left = c->handshake_deadline_ms - now_ms();
    if (left <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
    pollfd p{c->fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    if (rc < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  ssize_t n = recv_in_time(c, buf, len);
  if (n > 0 && !c->use_tls && c->tls_first_bytes.size() < kFirstBytesKept) {
    std::size_t keep = std::min(static_cast<std::size_t>(n), kFirstBytesKept - c->tls_first_bytes.size());
    c->tls_first_bytes.append(reinterpret_cast<const char *>(buf), keep);
  }
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace ej::core
