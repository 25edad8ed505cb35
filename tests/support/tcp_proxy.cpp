// The loopback proxy's thread: one poll() loop over the listener, a wake-up
// pipe and both sockets of each connection; per direction a queue of chunks
// stamped with their time to go out; controls run between polls, never racing.
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace ej::test {

namespace {

using Clock = std::chrono::steady_clock;

// One recv() reads at most this much; a direction stops reading from its
// source while this much is queued (far more than a 10 ms delay holds at
// loopback speeds, so the delay never throttles).
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
// A soft limit, tested before a read: one more chunk may still come in, so a queue can end just
// under kMaxQueued + kReadChunk.
constexpr std::size_t kMaxQueued = std::size_t{64} << 20;

std::string errno_text(const char *what) { return std::string("tcp proxy: ") + what + ": " + std::strerror(errno); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_nodelay(int fd) {
  // Small IMAP lines must go out at once, or Nagle's algorithm would add
  // its own delay to the one being emulated.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::uint64_t count_lf(const char *p, std::size_t n) { return static_cast<std::uint64_t>(std::count(p, p + n, '\n')); }

// Bytes of [p, p + n) up to and including the k-th LF (k >= 1); n when
// there are fewer.
std::size_t through_kth_lf(const char *p, std::size_t n, std::uint64_t k) {
  // --k runs only on an LF: for "a\nb\nc" and k = 2 the second LF is at index 3, so the result is
  // 4.
  for (std::size_t i = 0; i < n; i++) {
    if (p[i] == '\n' && --k == 0) return i + 1;
  }
  return n;
}

struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// left counts bytes in server_bytes and LFs in client_lines; a point works once and is disarmed
// when left reaches 0.
struct CutPoint {
  bool armed = false;
  std::uint64_t left = 0;
  CutMode mode = CutMode::kClose;
};

// One direction of a connection.
struct Flow {
  std::deque<Chunk> queue;
  std::size_t queued = 0;  // bytes read and not yet sent
  bool eof = false;        // the source closed its side
  bool shut = false;       // the destination's write side was shut down
  // While set, the flow stays out of deliver() and poll_timeout() until POLLOUT clears it;
  // otherwise an overdue chunk would give a timeout of 0 and a busy loop.
  bool blocked = false;    // the destination's buffer was full
};

struct Conn {
  std::size_t id = 0;  // index into the counters
  int client = -1, server = -1;
  Flow up, down;  // client -> server, server -> client
  CutPoint server_bytes, client_lines;
  // Set by close_conn(); the object stays in conns until the end of the pass, because removing it
  // earlier would shift the indices that match conns to the poll entries.
  bool dead = false;
};

}  // namespace

struct TcpProxy::Loop {
  TcpProxy &proxy;
  std::vector<std::unique_ptr<Conn>> conns;
  bool stalled = false;
  CutPoint next_server_bytes, next_client_lines;
  std::vector<char> buf = std::vector<char>(kReadChunk);

  explicit Loop(TcpProxy &p) : proxy(p) {}
  ~Loop() {
    for (auto &c : conns) close_conn(*c, CutMode::kClose);
  }

  // Does not touch open_: serve() lowers it when it removes the dead connections. Descriptors
  // become -1, so a second call closes nothing.
  static void close_conn(Conn &c, CutMode mode) {
    for (int *fd : {&c.client, &c.server}) {
      if (*fd < 0) continue;
      if (mode == CutMode::kReset) {
        linger lg{1, 0};
        setsockopt(*fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      } else {
        shutdown(*fd, SHUT_RDWR);
      }
      close(*fd);
      *fd = -1;
    }
    c.dead = true;
  }

  // The most recently accepted connection still open, or nullptr.
  Conn *current() {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if (!(*it)->dead) return it->get();
    return nullptr;
  }

  // which picks the kind of cut point on an open connection, next is where it waits for a coming
  // one. A waiting point with n = 0 is acted on in accept_all(), so deliver() never meets an armed
  // point with left at 0.
  void arm(CutPoint Conn::*which, CutPoint &next, std::uint64_t n, CutMode mode) {
    CutPoint cp{true, n, mode};
    if (Conn *c = current()) {
      c->*which = cp;
      if (n == 0) close_conn(*c, mode);
    } else {
      next = cp;
    }
  }

  void accept_all() {
    for (;;) {
      int fd = accept4(proxy.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = std::make_unique<Conn>();
      c->client = fd;
      c->server = connect_target();
      {
        // Both numbers change under one lock, so a thread that waited for the connection also
        // finds it in open_. A failed target connect still takes a counter slot, but never counts
        // as open and does not use up a waiting cut point.
        std::lock_guard<std::mutex> hold(proxy.mu_);
        c->id = proxy.counts_.size();
        proxy.counts_.emplace_back();
        if (c->server >= 0) proxy.open_++;
      }
      proxy.cv_.notify_all();
      if (c->server < 0) {
        close(fd);
        continue;
      }
      set_nodelay(fd);
      if (next_server_bytes.armed) {
        c->server_bytes = next_server_bytes;
        next_server_bytes.armed = false;
      }
      if (next_client_lines.armed) {
        c->client_lines = next_client_lines;
        next_client_lines.armed = false;
      }
      if (c->server_bytes.armed && c->server_bytes.left == 0) close_conn(*c, c->server_bytes.mode);
      if (c->client_lines.armed && c->client_lines.left == 0) close_conn(*c, c->client_lines.mode);
      // Added even if already dead: the removal at the end of the pass must count it to take back
      // the open_++ above.
      conns.push_back(std::move(c));
    }
  }

  // A blocking connect is enough: the target is on loopback, so it answers
  // or refuses at once.
  int connect_target() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proxy.target_port_));
    inet_pton(AF_INET, proxy.target_host_.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    set_nonblocking(fd);
    set_nodelay(fd);
    return fd;
  }

  void read_from(Conn &c, Flow &f, int fd) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      // The delay is fixed and the clock never goes back, so due times never fall along a queue
      // and looking at its front is enough.
      f.queue.push_back(Chunk{Clock::now() + proxy.options_.delay, std::string(buf.data(), static_cast<std::size_t>(n))});
      f.queued += static_cast<std::size_t>(n);
    } else if (n == 0) {
      f.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A peer's reset reaches the other peer as a reset too.
      close_conn(c, errno == ECONNRESET ? CutMode::kReset : CutMode::kClose);
    }
  }

  void deliver(Conn &c, Flow &f, bool up) {
    int to = up ? c.server : c.client;
    CutPoint &cp = up ? c.client_lines : c.server_bytes;
    Clock::time_point now = Clock::now();
    while (!c.dead && !f.queue.empty() && f.queue.front().due <= now) {
      Chunk &k = f.queue.front();
      const char *p = k.bytes.data() + k.sent;
      std::size_t len = k.bytes.size() - k.sent;
      // Never send past the cut: with 10 bytes left and 30 in the chunk, only 10 go out; with 2
      // lines left and "a\nb\nc\n", len becomes 4.
      if (cp.armed) len = up ? through_kth_lf(p, len, cp.left) : std::min<std::uint64_t>(len, cp.left);
      ssize_t n = send(to, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          f.blocked = true;
        } else {
          close_conn(c, CutMode::kClose);
        }
        return;
      }
      std::size_t sent = static_cast<std::size_t>(n);
      std::uint64_t lines = up ? count_lf(p, sent) : 0;
      {
        std::lock_guard<std::mutex> hold(proxy.mu_);
        ProxyCounts &pc = proxy.counts_[c.id];
        (up ? pc.to_server_bytes : pc.to_client_bytes) += sent;
        pc.client_lines += lines;
      }
      k.sent += sent;
      f.queued -= sent;
      if (k.sent == k.bytes.size()) f.queue.pop_front();
      if (cp.armed) {
        // Cannot wrap: len was trimmed so that neither lines nor sent exceeds left.
        cp.left -= up ? lines : sent;
        if (cp.left == 0) {
          cp.armed = false;
          close_conn(c, cp.mode);
          return;
        }
      }
      if (sent < len) {
        f.blocked = true;
        return;
      }
    }
    // The end of the stream is passed on only after the last queued chunk, so delayed data arrives
    // before the FIN. The other direction may go on.
    if (!c.dead && f.eof && f.queue.empty() && !f.shut) {
      shutdown(to, SHUT_WR);
      f.shut = true;
    }
  }

  // Milliseconds until the earliest queued chunk may go out; -1 for none.
  int poll_timeout() const {
    bool any = false;
    Clock::time_point first{};
    for (const auto &c : conns) {
      if (c->dead) continue;
      for (const Flow *f : {&c->up, &c->down}) {
        if (f->queue.empty() || f->blocked || (f == &c->down && stalled)) continue;
        if (!any || f->queue.front().due < first) first = f->queue.front().due;
        any = true;
      }
    }
    if (!any) return -1;
    // Rounded up: 9.3 ms waits 10. Rounding down would wake before the chunk is due and then poll
    // with 0 over and over until it is.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    // A due time in the past gives a negative number, which poll() would take as no timeout at
    // all.
    return ms < 0 ? 0 : static_cast<int>(ms);
  }
};

TcpProxy::TcpProxy(std::string target_host, int target_port, TcpProxyOptions options)
    : target_host_(std::move(target_host)), target_port_(target_port), options_(options) {
  // Checked here because connect_target() ignores the result of its own inet_pton().
  in_addr probe{};
  if (inet_pton(AF_INET, target_host_.c_str(), &probe) != 1)
    throw std::invalid_argument("tcp proxy: target must be a numeric IPv4 address: " + target_host_);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(errno_text("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
    std::string err = errno_text("bind/listen");
    close(listen_fd_);
    throw std::runtime_error(err);
  }
  port_ = ntohs(a.sin_port);
  // Non-blocking at both ends: the drain loop in serve() stops at EAGAIN, and wake() cannot hang
  // on a full pipe, which wakes poll() anyway.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string err = errno_text("pipe");
    close(listen_fd_);
    throw std::runtime_error(err);
  }
  loop_ = std::make_unique<Loop>(*this);
  thread_ = std::thread([this] { serve(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  // Only after join(): the thread works on these connections without a lock, and on the
  // descriptors closed below.
  loop_.reset();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::wake() const {
  char b = 'w';
  (void)!write(wake_[1], &b, 1);
}

void TcpProxy::run_on_loop(std::function<void(Loop &)> fn) {
  std::unique_lock<std::mutex> hold(mu_);
  requests_.push_back(std::move(fn));
  // With requested_ at 4 this caller gets ticket 5 and waits for served_ to reach it; one pass may
  // serve several requests, hence >=. Calling this from the proxy thread would wait forever, as
  // that thread moves served_.
  std::uint64_t ticket = ++requested_;
  wake();
  cv_.wait(hold, [&] { return served_ >= ticket; });
}

int TcpProxy::connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return static_cast<int>(counts_.size());
}

int TcpProxy::open_connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return open_;
}

std::vector<ProxyCounts> TcpProxy::per_connection() const {
  std::lock_guard<std::mutex> hold(mu_);
  return counts_;
}

ProxyCounts TcpProxy::totals() const {
  std::lock_guard<std::mutex> hold(mu_);
  ProxyCounts t;
  for (const auto &c : counts_) {
    t.to_server_bytes += c.to_server_bytes;
    t.to_client_bytes += c.to_client_bytes;
    t.client_lines += c.client_lines;
  }
  return t;
}

bool TcpProxy::wait_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return static_cast<int>(counts_.size()) >= n; });
}

// Also true before the first connection was accepted, so call wait_connections() first to tell the
// two apart.
bool TcpProxy::wait_no_open(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return open_ == 0; });
}

// Clients still in the listen queue are not cut: requests run before accept_all().
void TcpProxy::cut(CutMode mode) {
  run_on_loop([mode](Loop &l) {
    for (auto &c : l.conns)
      if (!c->dead) Loop::close_conn(*c, mode);
  });
}

void TcpProxy::stall(bool on) {
  run_on_loop([on](Loop &l) { l.stalled = on; });
}

void TcpProxy::cut_after_server_bytes(std::uint64_t n, CutMode mode) {
  run_on_loop([n, mode](Loop &l) { l.arm(&Conn::server_bytes, l.next_server_bytes, n, mode); });
}

void TcpProxy::cut_after_client_lines(std::uint64_t n, CutMode mode) {
  run_on_loop([n, mode](Loop &l) { l.arm(&Conn::client_lines, l.next_client_lines, n, mode); });
}

// Each pass waits in poll(), runs the requests, accepts, reads, delivers what is due, removes the
// dead and only then reports to the waiting threads.
void TcpProxy::serve() {
  Loop &l = *loop_;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    const std::size_t polled = l.conns.size();
    for (const auto &c : l.conns) {
      short ce = 0, se = 0;
      if (!c->dead) {
        if (!c->up.eof && c->up.queued < kMaxQueued) ce |= POLLIN;
        if (c->down.blocked) ce |= POLLOUT;
        if (!c->down.eof && c->down.queued < kMaxQueued && !l.stalled) se |= POLLIN;
        if (c->up.blocked) se |= POLLOUT;
      }
      // An fd of -1 is ignored by poll; it keeps the indices aligned.
      fds.push_back({ce ? c->client : -1, ce, 0});
      fds.push_back({se ? c->server : -1, se, 0});
    }
    // After EINTR revents still hold the zeros set above, so the pass goes on with no socket
    // ready.
    if (poll(fds.data(), fds.size(), l.poll_timeout()) < 0 && errno != EINTR) return;

    std::vector<std::function<void(Loop &)>> todo;
    std::uint64_t taken = 0;
    bool stop = false;
    // Drained before the requests are taken: the other way round, a byte written in between would
    // be swallowed and its request left waiting for the next event.
    if (fds[0].revents) {
      char drain[256];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    {
      std::lock_guard<std::mutex> hold(mu_);
      todo.swap(requests_);
      taken = requested_;
      stop = stopping_;
    }
    // Before accept_all(), so a cut point armed with no connection open already applies to one
    // accepted in this pass.
    for (auto &fn : todo) fn(l);
    if (fds[1].revents & POLLIN) l.accept_all();

    for (std::size_t i = 0; i < polled; i++) {
      Conn &c = *l.conns[i];
      const pollfd &cp = fds[2 + 2 * i], &sp = fds[3 + 2 * i];
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      // Crosswise: room in the client's buffer frees down, room in the server's frees up. A
      // request may have closed the connection since poll(), hence the dead checks.
      if (!c.dead && cp.fd >= 0 && (cp.revents & POLLOUT)) c.down.blocked = false;
      if (!c.dead && sp.fd >= 0 && (sp.revents & POLLOUT)) c.up.blocked = false;
      if (!c.dead && cp.fd >= 0 && (cp.events & POLLIN) && (cp.revents & kReadable)) l.read_from(c, c.up, c.client);
      if (!c.dead && sp.fd >= 0 && (sp.events & POLLIN) && (sp.revents & kReadable)) l.read_from(c, c.down, c.server);
      // An error on a socket we only wait to write to ends the connection.
      if (!c.dead && ((cp.fd >= 0 && !(cp.events & POLLIN) && (cp.revents & POLLERR)) ||
                      (sp.fd >= 0 && !(sp.events & POLLIN) && (sp.revents & POLLERR))))
        Loop::close_conn(c, CutMode::kClose);
    }
    for (auto &c : l.conns) {
      if (c->dead) continue;
      if (!c->up.blocked) l.deliver(*c, c->up, true);
      if (!c->dead && !c->down.blocked && !l.stalled) l.deliver(*c, c->down, false);
      if (!c->dead && c->up.shut && c->down.shut) Loop::close_conn(*c, CutMode::kClose);
    }

    std::size_t before = l.conns.size();
    std::erase_if(l.conns, [](const std::unique_ptr<Conn> &c) { return c->dead; });
    {
      // open_ and served_ change together, so a caller released by its ticket already sees the
      // effect of its cut.
      std::lock_guard<std::mutex> hold(mu_);
      open_ -= static_cast<int>(before - l.conns.size());
      served_ = taken;
    }
    cv_.notify_all();
    // Tested last, so requests taken in the final pass are still run and their callers released.
    if (stop) return;
  }
}

}  // namespace ej::test
