// The one configuration and the one connection of the process, and the
// login flag. Written by ej_connect and ej_disconnect; every subsystem talks
// to the server through s_conn.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <mutex>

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
};

struct EjConn {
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

  // 1 while the TLS objects above are initialised and must be freed.
  int tls_objects = 0;
  // Counts resets, so state tied to one connection (the folder it has open)
  // can tell that the connection it belonged to is gone.
  unsigned long long epoch = 0;
  // Monotonic deadline (ms) of a handshake in progress, 0 otherwise.
  long long handshake_deadline_ms = 0;
  // Held from sending a command line until its tagged completion is read,
  // around the greeting read and around a reset, so that commands of
  // different threads never interleave and no socket is closed under a
  // reader.
  std::mutex io;
};

// 1 while a background job (the export worker) owns the connection: other
// operations refuse with "export running" instead of interleaving their
// commands with the job's.
extern std::atomic<int> s_conn_reserved;
// Set by the job that reserves the connection: ends that job and returns
// once it has released the connection. ej_disconnect calls it.
extern void (*s_conn_release)();

extern EjCfg s_cfg;
extern EjConn s_conn;
extern std::atomic<int> s_authed;

}  // namespace ej::core
