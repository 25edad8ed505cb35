// A loopback TCP proxy for tests and benchmarks: forwards every accepted
// connection to a target, with an emulated one-way delay, exact byte and line
// counters, and controls that cut, reset or stall the connections on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ej::test {

// What one connection (or all of them) carried, counted as delivered to the
// far side: bytes still queued for a delay, or dropped by a cut, are not in.
// A count is taken just after its send, so a peer may read bytes an instant
// before they show; a server's answer always shows after its request.
struct ProxyCounts {
  std::uint64_t to_server_bytes = 0;
  std::uint64_t to_client_bytes = 0;
  // LF bytes sent client -> server: for IMAP, the command lines (a command
  // carrying literals counts one line per literal, plus one).
  std::uint64_t client_lines = 0;
};

// How the proxy ends a connection it cuts: a normal close (FIN; data it had
// not read yet may still turn it into a reset, as any close does), or a TCP
// reset at once (SO_LINGER 0), so the peer's next receive fails.
enum class CutMode { kClose, kReset };

struct TcpProxyOptions {
  // Added to each direction: a chunk read at time t is forwarded no earlier
  // than t + delay. Chunks wait in a queue with their times, so a delay adds
  // latency without limiting throughput.
  std::chrono::milliseconds delay{0};
};

// Listens on 127.0.0.1 on an ephemeral port and forwards each accepted
// connection to target_host:target_port (a numeric IPv4 address), over a
// fresh connection per client. One background thread runs everything with
// poll(); every public call may come from any thread. The controls below
// take effect before they return.
//
// "The current connection" is the most recently accepted one still open; a
// cut point armed while none is open waits for the next accepted connection.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port, TcpProxyOptions options = {});
  // Closes every connection and the listener, and joins the thread.
  ~TcpProxy();
  TcpProxy(const TcpProxy &) = delete;
  TcpProxy &operator=(const TcpProxy &) = delete;

  const std::string &host() const { return host_; }
  int port() const { return port_; }

  // Connections accepted so far, and those still open.
  int connections() const;
  int open_connections() const;
  // Counts per accepted connection, in accept order, and their sum.
  std::vector<ProxyCounts> per_connection() const;
  ProxyCounts totals() const;
  // Wait until at least n connections were accepted / none is open; false
  // after the timeout.
  bool wait_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_no_open(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Closes every open connection, both ways, now; queued data is dropped.
  void cut(CutMode mode = CutMode::kClose);
  // While on, nothing is forwarded server -> client (nor read from the
  // server, so the server meets back pressure); the connections stay open
  // and client -> server traffic goes on. Off delivers what was held.
  void stall(bool on);
  // One-shot cut points on the current (or next) connection, counted from
  // this call: after exactly n more bytes reached the client, or after the
  // n-th further line reached the server (the bytes after that LF are
  // dropped). n = 0 cuts at once (the next connection: right after accept).
  // A new call replaces a point of the same kind not yet reached.
  void cut_after_server_bytes(std::uint64_t n, CutMode mode = CutMode::kClose);
  void cut_after_client_lines(std::uint64_t n, CutMode mode = CutMode::kClose);

 private:
  struct Loop;

  // Runs fn on the proxy thread and waits until it ran.
  void run_on_loop(std::function<void(Loop &)> fn);
  void wake() const;
  void serve();

  std::string target_host_;
  int target_port_ = 0;
  TcpProxyOptions options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<Loop> loop_;  // owned by the proxy thread while it runs

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_: requests for the thread, and what it reports.
  std::vector<std::function<void(Loop &)>> requests_;
  std::uint64_t requested_ = 0, served_ = 0;
  bool stopping_ = false;
  std::vector<ProxyCounts> counts_;
  int open_ = 0;

  std::thread thread_;
};

}  // namespace ej::test
