// TLS client on the connected socket: CA loading, verification, the cipher
// suites offered, the two socket callbacks and the handshake.
#pragma once

#include <cstddef>
#include <vector>

#include "core/conn.h"

namespace ej::core {

// 0 with use_tls set once the handshake completed; -1 with the last error.
// The whole handshake takes at most the connection's receive limit
// (recv_timeout_s; 0: no limit), so a server that accepts TCP and then
// stays silent fails the connect.
// Failure texts name the cause after "TLS handshake failed: ": each reason
// verification gave ("the certificate is for another name: it names ...",
// "... is issued by an unknown authority", "... has expired"), a server that
// answered in plain text (kPlainTextAnswer and its first line), or the
// TLS library's text.
int tls_setup(EjConn *c, const char *host, const char *ca_file);

inline constexpr const char *kPlainTextAnswer = "the server answered in plain text, not TLS";
// The start of every STARTTLS failure, and the greeting of a TLS server
// met in plain text.
inline constexpr const char *kStarttlsFailed = "STARTTLS failed";
inline constexpr const char *kTlsOnPlain = "the server speaks TLS on this port, not plain IMAP";

// The cipher suites offered, most wanted first, 0-terminated: the AEAD
// suites this library decrypts fastest, then the rest of Mbed TLS's list.
const std::vector<int> &tls_suite_order();

// Frees the TLS objects of the connection, if any were initialised.
void tls_release(EjConn *c);

int ej_tls_send_cb(void *ctx, const unsigned char *buf, std::size_t len);
int ej_tls_recv_cb(void *ctx, unsigned char *buf, std::size_t len);

}  // namespace ej::core
