// TLS client on the connected socket: CA loading, verification, the two
// socket callbacks and the handshake.
#pragma once

#include <cstddef>

#include "core/conn.h"

namespace ej::core {

// 0 with use_tls set once the handshake completed; -1 with the last error.
// The whole handshake takes at most the connection's receive limit
// (recv_timeout_s; 0: no limit), so a server that accepts TCP and then
// stays silent fails the connect.
int tls_setup(EjConn *c, const char *host, const char *ca_file);

// Frees the TLS objects of the connection, if any were initialised.
void tls_release(EjConn *c);

int ej_tls_send_cb(void *ctx, const unsigned char *buf, std::size_t len);
int ej_tls_recv_cb(void *ctx, unsigned char *buf, std::size_t len);

}  // namespace ej::core
