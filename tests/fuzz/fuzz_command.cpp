// Fuzz target: the command engine's record loop: a command is sent and
// arbitrary server bytes answer it through a socket pair, so tag matching,
// the collected lines, the literal and the bounds on one command run over
// any input.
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
  int big = 1 << 21;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  auto conn = std::make_unique<EjConn>();
  conn->fd = sv[0];
  conn->active = 1;
  // Every run's command carries EJ0001, so inputs can answer it.
  s_tag_n = 0;
  CmdPtr cmd = cmd_new(conn.get());
  cmd_exec2(cmd.get(), "NOOP");
  cmd.reset();
  close(sv[1]);
  close(sv[0]);
  return 0;
}
