// The TLS read-ahead thread, which waits for the socket and decrypts record
// after record into a ring of kTlsReadAheadBytes, and the reader's side,
// which copies out and applies the receive limits as it would on a socket.
#include "core/tls_stream.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/conn.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/tls.h"

namespace ej::core {

namespace {

// The session's receive callback from the handshake on: the thread has
// waited for the socket already, so a receive never blocks.
int recv_ready(void *ctx, unsigned char *buf, std::size_t len) {
  auto *c = static_cast<EjConn *>(ctx);
  ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Waits until the socket has bytes (or an error or end the receive will
// report); false when the thread is to stop. What is decrypted goes to a
// waiting reader first, however little: nothing more may come for a while.
bool wait_for_socket(EjConn *c) {
  TlsStream &s = c->tls_stream;
  if (readable_now(c->fd)) return true;
  {
    std::lock_guard<std::mutex> hold(s.mu);
    if (s.size > 0) s.data.notify_one();
  }
  for (;;) {
    pollfd p[2] = {{c->fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // the receive reports the socket's error
    if (p[1].revents) return false;
    return true;
  }
}

void read_ahead(EjConn *c) {
  pthread_setname_np(pthread_self(), "ej-tls-read");
  TlsStream &s = c->tls_stream;
  for (;;) {
    std::size_t at, room;
    {
      std::unique_lock<std::mutex> hold(s.mu);
      s.room.wait(hold, [&] { return s.stop || s.size < kTlsReadAheadBytes; });
      if (s.stop) return;
      at = (s.head + s.size) % kTlsReadAheadBytes;
      room = std::min(kTlsReadAheadBytes - s.size, kTlsReadAheadBytes - at);
    }
    // A record already received but not yet handed out needs no wait.
    bool pending;
    {
      std::lock_guard<std::mutex> hold(s.tls_mu);
      pending = mbedtls_ssl_check_pending(&c->ssl) != 0;
    }
    if (!pending && !wait_for_socket(c)) return;
    int rc;
    {
      std::lock_guard<std::mutex> hold(s.tls_mu);
      rc = mbedtls_ssl_read(&c->ssl, s.ring.get() + at, room);
    }
    // Part of a record, or a record with no data for the reader (a TLS 1.3
    // session ticket): wait for more.
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
        rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
      continue;
    std::lock_guard<std::mutex> hold(s.mu);
    if (rc > 0) {
      s.size += static_cast<std::size_t>(rc);
      if (s.size >= kTlsWakeBytes) s.data.notify_one();
      continue;
    }
    s.finished = true;
    s.final_rc = rc;
    s.data.notify_one();
    return;
  }
}

// Waits (holding hold) until bytes or the end are there. false when the
// wait ran out: the record deadline while one is set, else the receive
// limit from now, as recv_in_time waits on the socket.
bool wait_for_data(EjConn *c, std::unique_lock<std::mutex> &hold) {
  TlsStream &s = c->tls_stream;
  auto ready = [&] { return s.size > 0 || s.finished; };
  long long deadline = c->progress_deadline_ms;
  if (!deadline && c->recv_timeout_s > 0) deadline = now_ms() + static_cast<long long>(c->recv_timeout_s) * 1000;
  if (!deadline) {
    s.data.wait(hold, ready);
    return true;
  }
  for (;;) {
    if (ready()) return true;
    long long left = deadline - now_ms();
    if (left <= 0) break;
    s.data.wait_for(hold, std::chrono::milliseconds(left));
  }
  if (c->progress_deadline_ms) {
    dbg("EJ: no complete response within %d s — marking dead\n", c->recv_timeout_s);
    c->too_slow = c->progress_bytes > 0;
  }
  dbg("EJ: nothing received for %d s — marking dead\n", c->recv_timeout_s);
  c->timed_out = 1;
  c->dead = 1;
  return false;
}

}  // namespace

int tls_stream_start(EjConn *c) {
  TlsStream &s = c->tls_stream;
  tls_stream_stop(c);
  s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    set_err("thread create failed");
    return -1;
  }
  s.ring = std::make_unique_for_overwrite<uint8_t[]>(kTlsReadAheadBytes);
  mbedtls_ssl_set_bio(&c->ssl, c, ej_tls_send_cb, recv_ready, nullptr);
  // Created with every signal blocked, which it keeps: the host's signals
  // go to the host's threads.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = true;
  try {
    s.thread = std::thread(read_ahead, c);
  } catch (const std::system_error &) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    tls_stream_stop(c);
    set_err("thread create failed");
    return -1;
  }
  return 0;
}

void tls_stream_stop(EjConn *c) {
  TlsStream &s = c->tls_stream;
  if (s.thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(s.mu);
      s.stop = true;
    }
    s.room.notify_one();
    uint64_t one = 1;
    (void)!write(s.wake_fd, &one, sizeof one);
    s.thread.join();
  }
  if (s.wake_fd >= 0) close(s.wake_fd);
  s.wake_fd = -1;
  s.ring.reset();
  s.head = s.size = 0;
  s.finished = false;
  s.final_rc = 0;
  s.stop = false;
}

int tls_stream_read(EjConn *c, void *buf, std::size_t cap, std::size_t *n) {
  TlsStream &s = c->tls_stream;
  *n = 0;
  std::unique_lock<std::mutex> hold(s.mu);
  while (s.size == 0 && !s.finished)
    if (!wait_for_data(c, hold)) return -1;
  if (s.size > 0) {
    std::size_t at = s.head;
    std::size_t take = std::min({cap, s.size, kTlsReadAheadBytes - at});
    // The thread writes only past head + size: these bytes stay put
    // while they are copied without the lock.
    hold.unlock();
    std::memcpy(buf, s.ring.get() + at, take);
    hold.lock();
    s.head = (at + take) % kTlsReadAheadBytes;
    s.size -= take;
    s.room.notify_one();
    *n = take;
    return 0;
  }
  // Everything decrypted has been read; what ended the stream is told now.
  if (s.final_rc == 0 || s.final_rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
  char text[160];
  mbedtls_strerror(s.final_rc, text, sizeof text);
  dbg("EJ: TLS read failed: %s — marking dead\n", text);
  c->dead = 1;
  return -1;
}

int tls_stream_write(EjConn *c, const void *buf, std::size_t len) {
  TlsStream &s = c->tls_stream;
  // One record per call, each under the lock: a long write lets the thread
  // decrypt between its records.
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  while (len > 0) {
    int n;
    {
      std::lock_guard<std::mutex> hold(s.tls_mu);
      n = mbedtls_ssl_write(&c->ssl, p, len);
    }
    if (n < 0) {
      c->dead = 1;
      return -1;
    }
    if (n == 0) return -1;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace ej::core
