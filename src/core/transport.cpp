// Socket transport: resolution over every address family, a non-blocking
// connect bounded per address, then a blocking socket without Nagle's delay
// whose sends and receives are bounded by the configured timeout. Reads and
// writes go through the TLS stream (core/tls_stream.h) once its handshake
// has completed.
#include "core/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/dates.h"
#include "core/error.h"
#include "core/tls.h"
#include "core/tls_stream.h"
#include "core/trace.h"

namespace ej::core {

namespace {

void set_timeout(int fd, int opt, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Waits until fd is writable, at most kConnectWaitMs in total, and reads the
// pending connect error. 0 when the connection stands; otherwise errno holds
// the reason (ETIMEDOUT when the wait ran out).
int finish_connect(int fd) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    long left = kConnectWaitMs - elapsed;
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) errno = ETIMEDOUT;
    if (rc <= 0) return -1;
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return -1;
    errno = err;
    return err == 0 ? 0 : -1;
  }
}

}  // namespace

namespace {

// Waits until the socket is readable or the record deadline passes; true
// when it passed.
bool deadline_passed(EjConn *c) {
  for (;;) {
    long long left = c->progress_deadline_ms - now_ms();
    if (left > 0) {
      pollfd p{c->fd, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) return false;  // readable, or an error the receive reports
    }
    dbg("EJ: no complete response within %d s — marking dead\n", c->recv_timeout_s);
    c->too_slow = c->progress_bytes > 0;
    return true;
  }
}

}  // namespace

ssize_t recv_in_time(EjConn *c, void *buf, std::size_t len) {
  ssize_t rc;
  if (c->progress_deadline_ms) {
    // Bytes already there need no wait (the common case while streaming);
    // otherwise wait no longer than the record's deadline.
    do {
      rc = recv(c->fd, buf, len, MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return rc;
    if (deadline_passed(c)) {
      errno = EAGAIN;
      return -1;
    }
  }
  do {
    rc = recv(c->fd, buf, len, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int ej_socket_connect(const char *host, int port, int timeout_s) {
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  int gai = getaddrinfo(host, service, &hints, &list);
  if (gai != 0 || !list) {
    if (list) freeaddrinfo(list);
    const char *why = gai == EAI_SYSTEM ? std::strerror(errno) : gai != 0 ? gai_strerror(gai) : "no address";
    set_err("cannot resolve host %s: %s", host, why);
    return -1;
  }
  int won = -1;
  // The reason of the last address tried is the one reported.
  int last_errno = 0;
  for (addrinfo *ai = list; ai && won < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    set_timeout(fd, SO_RCVTIMEO, timeout_s);
    set_timeout(fd, SO_SNDTIMEO, timeout_s);
    // Commands go out in pieces (an APPEND's line, its literal, the rest of
    // its line) and the server answers only once it has them all: with
    // Nagle's algorithm each small piece would wait for the ACK of the one
    // before, which the server delays (40 ms on Linux), twice a message.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0 || (errno == EINPROGRESS && finish_connect(fd) == 0)) {
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      won = fd;
    } else {
      last_errno = errno;
      close(fd);
    }
  }
  freeaddrinfo(list);
  if (won < 0) {
    if (last_errno == ETIMEDOUT)
      set_err("connect to %s:%d failed: no answer in %d s", host, port, kConnectWaitMs / 1000);
    else
      set_err("connect to %s:%d failed: %s", host, port, std::strerror(last_errno));
    return -1;
  }
  return won;
}

int ej_write_raw(int fd, const void *buf, std::size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    // MSG_NOSIGNAL: a peer that closed yields EPIPE here, never SIGPIPE in
    // the host process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ej_send(EjConn *c, const void *buf, std::size_t len) {
  trace_sent(c, buf, len);
  return ej_send_untraced(c, buf, len);
}

int ej_send_untraced(EjConn *c, const void *buf, std::size_t len) {
  if (c->use_tls && c->active) return tls_stream_write(c, buf, len);
  return ej_write_raw(c->fd, buf, len);
}

int ej_read_chunk(EjConn *c, void *buf, std::size_t cap, std::size_t *n) {
  *n = 0;
  if (c->use_tls && c->active) return tls_stream_read(c, buf, cap, n);
  ssize_t rc = recv_in_time(c, buf, cap);
  if (rc < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) c->timed_out = 1;
    dbg("EJ: recv failed: %s\n", std::strerror(errno));
    c->dead = 1;
    return -1;
  }
  *n = static_cast<std::size_t>(rc);
  return 0;
}

void conn_reset(EjConn *c) {
  std::lock_guard<std::mutex> hold(c->io);
  if (c->fd >= 0) {
    // The read-ahead thread goes first: the close-notify is the last use
    // of the TLS context.
    tls_stream_stop(c);
    if (c->use_tls) mbedtls_ssl_close_notify(&c->ssl);
    close(c->fd);
    c->fd = -1;
  }
  tls_release(c);
  trace_close(c);
  reader_reset(&c->reader);
  c->epoch++;
  c->use_tls = 0;
  c->active = 0;
  c->dead = 0;
  c->timed_out = 0;
  c->too_slow = 0;
  c->progress_deadline_ms = 0;
  c->progress_bytes = 0;
  c->caps.clear();
  c->refused = 0;
  s_authed = 0;
}

}  // namespace ej::core
