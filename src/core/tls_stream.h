// The TLS data path once the handshake is done: a read-ahead thread per
// connection receives and decrypts records into a bounded buffer that the
// response reader drains, and writes take turns with it on the TLS context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace ej::core {

struct EjConn;

// How far decryption may run ahead of the reader: 64 records of 16 KB.
// Past it the thread waits, and TCP's window holds the server back.
inline constexpr std::size_t kTlsReadAheadBytes = std::size_t{1} << 20;
// A waiting reader is woken once this much has been decrypted, or as soon
// as nothing more has arrived: one wake-up per few records, not per record.
inline constexpr std::size_t kTlsWakeBytes = std::size_t{64} << 10;

// The read-ahead state of one connection (EjConn::tls_stream). Decrypting
// a large answer costs more than parsing and hashing it, so it runs on the
// thread, beside that work; the reader only copies out what is decrypted.
struct TlsStream {
  TlsStream() = default;
  TlsStream(const TlsStream &) = delete;
  TlsStream &operator=(const TlsStream &) = delete;

  std::thread thread;
  // Held around every call on the connection's TLS context (reads on the
  // thread, writes on whoever sends), which is not safe to use from two
  // threads at once.
  std::mutex tls_mu;
  // Guards what follows. The thread fills bytes past head + size and the
  // reader empties them from head, each outside the lock; only the counts
  // move under it.
  std::mutex mu;
  std::condition_variable data;  // bytes decrypted, or the stream ended
  std::condition_variable room;  // the reader made room, or stop
  std::unique_ptr<uint8_t[]> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  // Set when the thread has read its last: final_rc is what the TLS read
  // returned (0 or a close-notify for the end of the stream, else an error).
  bool finished = false;
  int final_rc = 0;
  bool stop = false;
  // Wakes the thread out of its wait for the socket (an eventfd), or -1.
  int wake_fd = -1;
};

// Starts c's read-ahead thread on its established TLS session (c->ssl):
// from here on the session's records are read only there. The thread
// blocks every signal, so the host's handlers never run on it. 0, or -1
// with "thread create failed".
int tls_stream_start(EjConn *c);

// Stops the thread and waits for it (a read in progress finishes first),
// and forgets what it had decrypted. Does nothing when none runs.
void tls_stream_stop(EjConn *c);

// ej_read_chunk on a TLS connection: the decrypted bytes there are, or a
// wait for them bounded as a receive on the socket is (the record deadline
// while one is set, else the receive limit). The same outcomes: 0 with *n
// (0 at the end of the stream), or -1 with the connection dead (timed_out,
// and too_slow when bytes had come since the deadline was last moved on).
int tls_stream_read(EjConn *c, void *buf, std::size_t cap, std::size_t *n);

// All len bytes encrypted and sent; -1 (the connection dead) when a write
// fails.
int tls_stream_write(EjConn *c, const void *buf, std::size_t len);

}  // namespace ej::core
