// The export benchmark's reference: the least an exporter must do to get a
// folder onto the disk, written straight on POSIX sockets (or OpenSSL's
// libssl over them) and files with none of the library's code, so the
// library's figures have a floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ej::bench {

struct StreamFetchOptions {
  std::string host = "127.0.0.1";  // numeric IPv4
  int port = 0;
  std::string user, pass;
  std::string folder;
  // An existing directory; each message becomes dir/uid-N.eml there.
  std::string dir;
  // fsync each file before closing it, and the directory once at the end.
  bool fsync_each = false;
  // The UID set to fetch: the whole folder, or only what came after an
  // earlier fetch ("100001:*").
  std::string uids = "1:*";
  // TLS from the start (libssl's defaults: its preferred ciphers, TLS 1.3
  // where the server has it), the server's certificate verified against
  // ca_file for the address in host.
  bool tls = false;
  std::string ca_file;
};

struct StreamFetchResult {
  std::size_t messages = 0;
  std::uint64_t bytes = 0;  // message bytes written
  std::string tls;          // with TLS: its version and cipher suite
};

// LOGIN, EXAMINE of the folder, then one
// "UID FETCH <uids> (BODY.PEEK[])", streaming each literal from the socket into
// its file in buffer-sized chunks (memory stays flat whatever the message
// sizes), then LOGOUT. Throws std::runtime_error naming the step and the
// server's line or the errno text.
StreamFetchResult stream_fetch(const StreamFetchOptions &o);

}  // namespace ej::bench
