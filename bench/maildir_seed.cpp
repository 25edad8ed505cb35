// Writing corpus mail straight into a Maildir folder: Dovecot's file names,
// LF line ends, the internal date as the file's time, several writer
// threads, and a marker that lets a kept folder be used again.
#include "maildir_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ej::bench {

namespace {

namespace fs = std::filesystem;

// A folder is rebuilt from nothing: the old one is deleted, its directories are made, the writers
// store the requested range of messages, and the marker goes in only after all of them succeeded.
// A run that failed midway therefore leaves no marker and does not count as ready. The readiness
// check compares the marker with the text that the wanted options produce. The writers share one
// descriptor of cur, a claim counter and a first error guarded by a mutex.
constexpr const char *kMarker = "ej-bench-corpus";
constexpr std::size_t kMessagesPerClaim = 1000;

[[noreturn]] void fail_errno(const std::string &what) {
  throw std::runtime_error("maildir seed: " + what + ": " + std::strerror(errno));
}

// Used both to write the marker and to check it, so an option that changes the messages must
// appear here, or a stale folder would match.
std::string marker_text(const MaildirFolder &f) {
  const CorpusOptions &o = f.o;
  std::ostringstream s;
  s << "messages " << f.from << "-" << f.to << " of " << o.count << " seed " << o.seed << " bytes " << o.min_bytes << "-" << o.max_bytes << " from "
    << o.first_date << "\n";
  return s.str();
}

std::string folder_dir(const MaildirFolder &f) { return f.root + "/" + f.folder; }

// Writes one message of f as cur/<Dovecot's name> in the folder opened as
// cur_fd.
void write_one(const MaildirFolder &f, int cur_fd, std::size_t index) {
  CorpusMessage m = make_message(f.o, index);
  std::string disk;
  disk.reserve(m.raw.size());
  // Drops a CR only before an LF; a lone CR stays. "a\r\nb" is 4 bytes raw and 3 on disk.
  for (std::size_t i = 0; i < m.raw.size(); i++)
    if (!(m.raw[i] == '\r' && i + 1 < m.raw.size() && m.raw[i + 1] == '\n')) disk += m.raw[i];
  std::string name = maildir_file_name(m.internal_time, index, disk.size(), m.raw.size());
  // The index in the name keeps names distinct within a folder; O_EXCL turns a clash into an error
  // instead of an overwrite.
  int fd = openat(cur_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("create " + name);
  bool ok = true;
  for (std::size_t off = 0; ok && off < disk.size();) {
    ssize_t n = write(fd, disk.data() + off, disk.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  // Set after the last write, which would otherwise move the modification time to now.
  timespec times[2] = {{m.internal_time, 0}, {m.internal_time, 0}};
  ok = ok && futimens(fd, times) == 0;
  ok = ok && (geteuid() != 0 || fchown(fd, f.uid, f.gid) == 0);
  // close may change errno, which fail_errno reports.
  int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) fail_errno("write " + name);
}

}  // namespace

// Time 1577836800, n 7 and sizes 3 and 4 give "1577836800.M7P1.ejbench,S=3,W=4:2,"; no flags after
// "2," means unread.
std::string maildir_file_name(std::int64_t time, std::size_t n, std::size_t disk_bytes, std::size_t crlf_bytes) {
  return std::to_string(time) + ".M" + std::to_string(n) + "P1.ejbench,S=" + std::to_string(disk_bytes) +
         ",W=" + std::to_string(crlf_bytes) + ":2,";
}

// A missing marker leaves the stream failed, which yields false.
bool maildir_folder_ready(const MaildirFolder &f) {
  std::ifstream in(folder_dir(f) + "/" + kMarker, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in && text.str() == marker_text(f);
}

void make_owned_dir(const std::string &path, uid_t uid, gid_t gid) {
  fs::path p(path);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("maildir seed: mkdir " + path + ": " + ec.message());
  if (geteuid() == 0 && chown(path.c_str(), uid, gid) != 0) fail_errno("chown " + path);
  // Set explicitly because the umask can narrow the mode that mkdir gives.
  if (chmod(path.c_str(), 0755) != 0) fail_errno("chmod " + path);
}

void write_maildir_folder(const MaildirFolder &f, unsigned threads) {
  const std::string dir = folder_dir(f);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw std::runtime_error("maildir seed: remove " + dir + ": " + ec.message());
  for (const char *sub : {"", "/cur", "/new", "/tmp"}) make_owned_dir(dir + sub, f.uid, f.gid);
  int cur_fd = open((dir + "/cur").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur_fd < 0) fail_errno("open " + dir + "/cur");

  // Threads claim runs of messages in turn; the first failure stops them all.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::string first_error;
  auto work = [&] {
    try {
      for (;;) {
        // For messages 500 to 2700 the claims start at 500, 1500 and 2500, the last cut to 200;
        // the next, 3500, ends the thread.
        std::size_t from = f.from + next.fetch_add(kMessagesPerClaim);
        if (from >= f.to) return;
        {
          std::lock_guard<std::mutex> hold(mu);
          if (!first_error.empty()) return;
        }
        std::size_t to = std::min(f.to, from + kMessagesPerClaim);
        for (std::size_t i = from; i < to; i++) write_one(f, cur_fd, i);
      }
    } catch (const std::exception &e) {
      std::lock_guard<std::mutex> hold(mu);
      if (first_error.empty()) first_error = e.what();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); t++) pool.emplace_back(work);
  // Joining first makes it valid to close cur_fd and read first_error without the lock.
  for (auto &t : pool) t.join();
  close(cur_fd);
  if (!first_error.empty()) throw std::runtime_error(first_error);

  std::string marker = dir + "/" + kMarker;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << marker_text(f);
  // Closing flushes, so the check below also catches a late write error.
  out.close();
  if (!out) throw std::runtime_error("maildir seed: cannot write " + marker);
}

}  // namespace ej::bench
