// The one configuration and the one connection of the process, and the
// login flag. The connection owns its socket, its TLS state with its
// read-ahead thread, and its response reader with the record line buffer;
// every subsystem talks to the server through s_conn.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/reader.h"
#include "core/tls_stream.h"

namespace ej::core {

struct EjCfg {
  char host[256];
  int port;
  int ssl;
  char user[256];
  char pass[512];
  char oauth[512];
  char ca_file[512];
  int timeout_s;
  // 1: upgrade a plain connection with STARTTLS before the login; 0: never;
  // -1 (not configured): with TLS asked for on port 143.
  int starttls;
  // Where the protocol trace goes ("" for none).
  char trace_file[512];
  // 1: warnings (a password about to go in clear) are written to stderr.
  int warn_stderr;
};

struct EjConn {
  EjConn() { reader.c = this; }
  ~EjConn() {
    tls_stream_stop(this);
    reader_reset(&reader);
  }
  EjConn(const EjConn &) = delete;
  EjConn &operator=(const EjConn &) = delete;

  int fd = -1;
  int use_tls = 0;
  // Read by ej_status on any thread while the connection's user writes them.
  std::atomic<int> active{0};
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_x509_crt cacert;
  std::atomic<int> dead{0};
  // Set with dead when a receive waited out recv_timeout_s: the server
  // stalled rather than closed.
  std::atomic<int> timed_out{0};
  // How long one receive may wait, in seconds (0: no limit).
  int recv_timeout_s = 0;
  // What the server advertised (upper case, each name between spaces), and
  // what it refused on this connection, so that it is not asked again.
  std::string caps;
  unsigned refused = 0;

  // 1 while the TLS objects above are initialised and must be freed.
  int tls_objects = 0;
  // What the last handshake saw, for its error text: the verification
  // flags and names of the certificate the server presented, and the first
  // bytes the server sent (plain text there means a plain IMAP port).
  uint32_t tls_verify_flags = 0;
  std::string tls_peer_names;
  std::string tls_first_bytes;
  // The protocol trace file, or -1; see core/trace.h.
  int trace_fd = -1;
  // Counts resets, so state tied to one connection (the folder it has open)
  // can tell that the connection it belonged to is gone.
  unsigned long long epoch = 0;
  // Monotonic deadline (ms) of a handshake in progress, 0 otherwise.
  long long handshake_deadline_ms = 0;
  // While a response record is read: the monotonic deadline (ms) by which
  // it must be complete or have brought kProgressBytes more, and the bytes
  // received since the deadline was last set; 0 when no record is being
  // read or there is no limit. A server that trickles a byte now and then
  // is never silent for recv_timeout_s, but it misses this deadline.
  long long progress_deadline_ms = 0;
  std::size_t progress_bytes = 0;
  // Set with timed_out when the deadline above passed although bytes came.
  std::atomic<int> too_slow{0};
  // Held from sending a command line until its tagged completion is read,
  // around the greeting read and around a reset, so that commands of
  // different threads never interleave and no socket is closed under a
  // reader.
  std::mutex io;

  // The response reader and the line buffer its records are read into;
  // both belong to the connection, so bytes that arrive after one command's
  // completion are there for the next, whoever sends it.
  EjReader reader;
  char line[kLineCap];
  // Once TLS is up: the thread that reads and decrypts the server's
  // records, and the lock that the sends take turns with it under.
  TlsStream tls_stream;
};

// The text of a failed read on c: the stall, or the closed connection.
void conn_read_failure(const EjConn *c);

// Forms a server may refuse, remembered per connection (EjConn::refused).
inline constexpr unsigned kRefusedEsearch = 1;
inline constexpr unsigned kRefusedCondstore = 2;  // EXAMINE "f" (CONDSTORE)

// Takes the capability list of text ("* CAPABILITY ..." or a response code
// "[CAPABILITY ...]"), when it holds one, as the connection's.
void conn_note_capabilities(EjConn *c, std::string_view text);
// Whether the server advertised cap (case-insensitive).
bool conn_has_capability(const EjConn *c, std::string_view cap);

// Who owns the connection besides the host, as bits: the export worker
// while a job runs, a batch export from its start to its end (also
// between its folders' jobs), and a restore from its start to its end (also
// while its proof runs an export job). Other operations refuse with "export
// running" (or "restore running") instead of interleaving their commands
// with the owner's.
inline constexpr int kReservedJob = 1;
inline constexpr int kReservedBatch = 2;
inline constexpr int kReservedRestore = 4;
extern std::atomic<int> s_conn_reserved;
// True on the batch thread: its own searches and job starts are the owner's.
extern thread_local bool t_conn_batch_owner;
// True on the restore thread, likewise.
extern thread_local bool t_conn_restore_owner;
// Whether the calling thread has to keep off the connection now.
inline bool conn_reserved_for_caller() {
  int r = s_conn_reserved;
  return (r & kReservedJob) || ((r & kReservedBatch) && !t_conn_batch_owner) ||
         ((r & kReservedRestore) && !t_conn_restore_owner);
}
// The refusal for a caller that has to keep off: "restore running" while a
// restore holds the connection, else "export running".
inline const char *conn_reserved_text() {
  return (s_conn_reserved & kReservedRestore) ? "restore running" : "export running";
}
// Set by whoever reserves the connection: ends the job and the batch and
// returns once both have released it. ej_disconnect calls it.
extern std::atomic<void (*)()> s_conn_release;

extern EjCfg s_cfg;
extern EjConn s_conn;
extern std::atomic<int> s_authed;

}  // namespace ej::core
