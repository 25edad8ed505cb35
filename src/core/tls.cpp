// TLS client over the connected socket with Mbed TLS: the generator is seeded
// from the default entropy source, trusted CAs come from the configured file
// or the first system bundle that loads, the server must present a chain to
// one of them for the configured host name.
#include "core/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>

#include <cerrno>

#include "core/dates.h"
#include "core/error.h"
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

bool load_ca(mbedtls_x509_crt *chain, const char *path) {
  return mbedtls_x509_crt_parse_file(chain, path) >= 0;
}

}  // namespace

void tls_release(EjConn *c) {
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
  if (loaded) mbedtls_ssl_conf_ca_chain(&c->conf, &c->cacert, nullptr);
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
    char text[128];
    mbedtls_strerror(rc, text, sizeof text);
    set_err("TLS handshake failed: %s", text);
    return -1;
  }
  c->use_tls = 1;
  c->active = 1;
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
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace ej::core
