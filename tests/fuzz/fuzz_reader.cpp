// Fuzz target: the response reader and the command engine's record loop,
// fed arbitrary server bytes through a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/command.h"

using namespace ej::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // Small inputs fit the socket buffer, so one write before reading suffices.
  int one = 1 << 21;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(sv[1]);
  auto conn = std::make_unique<EjConn>();
  conn->fd = sv[0];
  while (reader_read_record(&conn->reader, conn->line, kLineCap) == 0) {
  }
  reader_reset(&conn->reader);
  close(sv[0]);
  return 0;
}
