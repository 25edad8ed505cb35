// Socket transport: the bounded TCP connect, whole-buffer writes, one-chunk
// reads (through TLS once the handshake is done), the dead-connection rules
// and the connection reset.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "core/conn.h"

namespace ej::core {

// Connect wait per resolved address.
inline constexpr int kConnectWaitMs = 10'000;

// Connected descriptor in blocking mode with TCP_NODELAY, whose sends and
// receives each wait at most timeout_s seconds (0: no limit), or -1 with the
// last error set.
int ej_socket_connect(const char *host, int port, int timeout_s);

// 0 when all len bytes went out on fd; -1 at the first failed send.
int ej_write_raw(int fd, const void *buf, std::size_t len);

// 0 when all len bytes were sent on the connection; -1 otherwise.
int ej_send(EjConn *c, const void *buf, std::size_t len);
// ej_send without the protocol trace seeing the bytes: literal data, which
// the sender notes in the trace by its size instead.
int ej_send_untraced(EjConn *c, const void *buf, std::size_t len);

// One read of at most cap bytes. 0 with *n set (0 is end of stream); -1 on
// a transport error or when nothing arrived within the receive limit
// (timed_out set), after which the connection is dead.
int ej_read_chunk(EjConn *c, void *buf, std::size_t cap, std::size_t *n);

// recv on the connection's socket that waits no longer than the record
// deadline (progress_deadline_ms) when one is set, nor than the socket's
// receive limit: -1 with errno EAGAIN when either passed (too_slow set when
// bytes had come since the deadline was last moved on).
ssize_t recv_in_time(EjConn *c, void *buf, std::size_t len);

// Closes the socket (after a TLS close-notify when TLS is up) and clears the
// connection flags and the login flag. Takes the connection's I/O lock, so
// it must not be called while holding it.
void conn_reset(EjConn *c);

}  // namespace ej::core
