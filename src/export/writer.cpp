// The archive writer and its commit protocol.
//
// Everything is created relative to the directory the writer opened, never
// through a path that a renamed directory or a planted link could redirect:
// temporary names are created exclusively, final names are reached by
// rename (which replaces a link instead of following it), and directories
// and files are opened without following links.
//
// A message:
//   1. its literal streams into a file without a name (O_TMPFILE, in the
//      directory or a Maildir's tmp/), hashed as it arrives; where the file
//      system has no unnamed files it is ".incoming-N.tmp" (created
//      exclusively; in tmp/ for a Maildir). An unnamed file that a crash
//      leaves behind is no file at all. A message of up to kStageMessageMax
//      bytes in a plain layout is held in memory instead, and steps 1 and 2
//      for its file run on the file stage's threads (file_stage.h) while the
//      next messages stream in; a group's commit waits for the files of its
//      messages before step 3;
//   2. once its UID is known it is linked (the named one renamed) to
//      uid-N.eml (or YYYY-MM/...) and joins the group in work. Nothing names
//      it yet. One directory entry a message instead of three keeps a large
//      folder's directory cheap to write to. A Maildir's file
//      gets its internal date as its modification time first and goes to
//      cur/<unique>:2,<flags>; a copy an interrupted run left there under
//      other flags is removed once the new one is in place.
//      With a link index (a batch that keeps one copy per message), when
//      another folder directory of the batch root holds a file of the same
//      digest, that file is hard-linked to the final name instead and the
//      temporary file removed. The source is reached below the root's open
//      directory without following a link, must be a regular file of the
//      message's size, and its bytes must still hash to the digest, so a
//      damaged file is never multiplied. Where no link can be made (another
//      file system, too many links, not permitted) the temporary file is
//      renamed as above. Either way the new name is a directory entry that
//      step 4 makes durable before any manifest line names it, and the
//      source is a committed file of its own folder, durable already.
// A full group goes to the writer's committer thread, which runs steps 3
// to 7 while the next group's messages stream in; groups are committed one
// at a time, in order.
// A group (commit, at most kGroupMessages, kGroupBytes or kGroupMs of work):
//   3. the identity of the directory is checked against its path: a
//      directory removed or replaced during the run stops the job;
//   4. the group's files, their renames and the directories that received
//      them are made durable, with one syncfs of the file system (at least
//      as strong as an fsync of each);
//   5. only then their manifest lines are appended to manifest.jsonl, which
//      is synced;
//   6. then their mbox records are written at the length the last
//      checkpoint recorded for all.mbox, which is synced;
//   7. then resume.json is replaced: resume.json.tmp (created exclusively)
//      is written and synced, renamed over resume.json, and the directory
//      synced. It lists every committed UID and the mbox length it covers.
// New flags of committed messages (a refresh, between groups):
//   8. any file renamed with its flags is made durable as in 4;
//   9. the update lines are appended to manifest.jsonl, which is synced;
//  10. resume.json is replaced as in 7, covering the longer manifest.
// A crash before 10 leaves update lines the checkpoint does not cover,
// which recovery keeps (their messages' lines are kept).
// Invariant: nothing names a file (manifest line, checkpoint UID, counted
// mbox record) before that file is durable; a crash at any instant loses at
// most the group in work, and the next run's recovery doubles nothing.
//
// Recovery, before a run adds anything:
//   a. leftover temporary files are removed (a Maildir's cur/, new/ and
//      tmp/ are created, and its tmp/ emptied of them);
//   b. a torn last manifest line is cut off; a line whose UID the checkpoint
//      lists is kept; any other line is kept when its file exists and hashes
//      right (a crash between steps 5 and 7, or a message expunged on the
//      server since), else dropped, as are repeats and unreadable lines;
//      with a manifest kept, a UID the checkpoint lists but no line names is
//      exported again;
//   c. all.mbox is cut back to the length the checkpoint recorded, and
//      records are added, from the .eml files, for the lines kept in b that
//      the checkpoint did not cover;
//   d. the checkpoint is written anew when any of this changed something;
//   e. a Maildir's cur/ is read for files of UIDs that are not committed
//      (placed by an interrupted run): each goes when its UID is placed
//      again (step 2), unless that name is the new one.
// With resume off, a fresh checkpoint is written first and the manifest and
// all.mbox are emptied after it.
//
// Every failure to create, write, sync, rename or truncate fails the writer
// with the file's path and the system's reason; nothing falls back.
#include "export/writer.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "core/threads.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/json.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/manifest.h"
#include "export/mbox.h"

namespace ej::exporter {

using ej::core::set_err;

namespace {

// True on the committer thread and the file stage's, whose failures are
// reported by the thread that notices them rather than written to the
// shared last-error text.
thread_local bool t_committer = false;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr const char *kIncomingPrefix = ".incoming-";
constexpr const char *kTmpSuffix = ".tmp";
constexpr std::size_t kIoChunk = 256 * 1024;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A name that stays inside the directory: relative, without empty, "." or
// ".." steps.
bool inside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view step = name.substr(0, slash);
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

int write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int pwrite_all(int fd, const char *p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return 0;
}

// The whole content of a file of the directory, or false when it cannot be
// read (missing, not a regular file, larger than cap).
bool read_small(int dir_fd, const char *name, std::size_t cap, std::string *out) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= cap;
  if (ok) {
    out->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out->size()) {
      ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out->resize(got);
  }
  ::close(fd);
  return ok;
}

// Reads fd to its end in chunks of kIoChunk bytes, handing each to fn,
// which returns false to stop. 0, or the errno of a failed read.
template <class F>
int read_chunks(int fd, F &&fn) {
  std::vector<char> buf(kIoChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 || !fn(buf.data(), static_cast<std::size_t>(n))) return 0;
  }
}

// Whether the bytes of fd, read to its end, hash to sha (64 hex digits).
bool fd_hashes_to(int fd, std::string_view sha) {
  ej::core::Sha256 h;
  bool ok = read_chunks(fd, [&](const char *bytes, std::size_t n) {
    h.update(bytes, n);
    return true;
  }) == 0;
  char hex[65];
  h.finish_hex(hex);
  return ok && sha == std::string_view(hex, 64);
}

// A link that the file system or the source will not take: the streamed
// copy is placed instead. Any other failure is the directory's and fails
// the writer as a failed rename would.
bool link_refused(int err) {
  return err == EXDEV || err == EMLINK || err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP ||
         err == ENOENT;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string str_of(yyjson_val *root, const char *key) {
  yyjson_val *v = yyjson_obj_get(root, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

}  // namespace

ArchiveWriter::ArchiveWriter() = default;

ArchiveWriter::~ArchiveWriter() {
  discard_message();
  close();
}

void ArchiveWriter::stop_committer() {
  if (!committer_.joinable()) return;
  {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return !busy_; });
    stop_ = true;
  }
  cv_.notify_all();
  committer_.join();
}

void ArchiveWriter::close() {
  // A commit in work waits for the stage; the stage's files go into the
  // directory's descriptors, closed below.
  stop_committer();
  stage_.reset();
  // A run that ends with nothing in work and everything committed says so,
  // and the next run skips looking through the directory.
  bool clean = recovered_ && !failed_ && dir_fd_ >= 0 && nothing_in_work() && group_.empty();
  if (clean && !cp_.clean) {
    cp_.clean = true;
    checkpoint_due_ = true;
  }
  // One write for what the end of the run records (the clean mark, the
  // UIDNEXT). One that fails leaves the checkpoint as it was, which the
  // next run takes for an unclean end: nothing is lost.
  if (checkpoint_due_ && !failed_ && dir_fd_ >= 0 && write_checkpoint() != 0) cp_.clean = false;
  checkpoint_due_ = false;
  msg_dir_fd_ = -1;
  for (auto &[name, fd] : subdirs_) ::close(fd);
  subdirs_.clear();
  for (int *fd : {&manifest_fd_, &mbox_fd_, &lock_fd_, &dir_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string ArchiveWriter::path_of(std::string_view rel) const {
  std::string p = o_.dir;
  if (!rel.empty()) {
    if (p.empty() || p.back() != '/') p += '/';
    p += rel;
  }
  return p;
}

int ArchiveWriter::fail(const char *what, std::string_view name, int err) {
  // A directory that went away explains the failure better than the
  // system's reason for it.
  if (dir_fd_ >= 0 && !same_directory()) return fail_text(removed_text());
  return fail_text(std::string(what) + " " + path_of(name) + ": " + std::strerror(err));
}

bool ArchiveWriter::same_directory() const {
  struct stat held, now;
  return fstat(dir_fd_, &held) == 0 && held.st_nlink > 0 && ::stat(o_.dir.c_str(), &now) == 0 &&
         now.st_dev == dev_ && now.st_ino == ino_;
}

std::string ArchiveWriter::removed_text() const {
  return "export directory " + o_.dir + " was removed or replaced during the export; nothing more is written";
}

int ArchiveWriter::fail_text(const std::string &text) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (err_.empty()) err_ = text;
  }
  failed_ = true;
  if (!t_committer) set_err("%s", text.c_str());
  return -1;
}

std::string ArchiveWriter::error() const {
  std::lock_guard<std::mutex> hold(mu_);
  return err_;
}

int ArchiveWriter::open(const WriterOptions &o) {
  o_ = o;
  if (int e = mkdirs(o_.dir.c_str(), kDirMode)) return fail("cannot create", "", e);
  dir_fd_ = ::open(o_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return fail("cannot open", "", errno);
  struct stat st;
  if (fstat(dir_fd_, &st) != 0) return fail("cannot open", "", errno);
  dev_ = st.st_dev;
  ino_ = st.st_ino;

  lock_fd_ = openat(dir_fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (lock_fd_ < 0) return fail("cannot create", kLockName, errno);
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) return fail("cannot lock", kLockName, e);
    char pid[32] = {0};
    ssize_t n = pread(lock_fd_, pid, sizeof pid - 1, 0);
    long holder = n > 0 ? std::strtol(pid, nullptr, 10) : 0;
    return fail_text("export directory " + o_.dir + " is in use by another export (pid " + std::to_string(holder) +
                     ")");
  }
  char pid[32];
  int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(lock_fd_, 0) != 0 || pwrite_all(lock_fd_, pid, static_cast<std::size_t>(n), 0) != 0)
    return fail("cannot write", kLockName, errno ? errno : EIO);

  std::string text;
  have_checkpoint_ = read_small(dir_fd_, kCheckpointName, kMaxCheckpointBytes, &text) && checkpoint_parse(text, &cp_);
  if (!have_checkpoint_) cp_ = Checkpoint{};

  // A directory holds one folder: its checkpoint says which, or else the
  // first line of its manifest.
  std::string holds;
  if (cp_.has_folder) {
    holds = cp_.folder;
  } else if (read_manifest_folder(&holds) != 0) {
    return -1;
  }
  if (!holds.empty() && holds != o_.folder)
    return fail_text("export directory " + o_.dir + " holds folder " + holds + "; export " + o_.folder +
                     " into a directory of its own");
  cp_.folder = o_.folder;
  cp_.has_folder = true;
  return 0;
}

int ArchiveWriter::read_manifest_folder(std::string *folder) {
  int fd = openat(dir_fd_, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  // The first line that names a folder; a manifest that cannot be read
  // that far names none.
  read_lines(
      fd,
      [&](std::string_view line, uint64_t) {
        if (line.empty() || line[0] != '{') return true;
        ej::core::JsonDoc doc = ej::core::json_parse(line.data(), line.size());
        if (doc) *folder = str_of(yyjson_doc_get_root(doc.get()), "folder");
        return folder->empty();
      },
      kMaxManifestLine);
  ::close(fd);
  return 0;
}

int ArchiveWriter::check_directory() { return same_directory() ? 0 : fail_text(removed_text()); }

int ArchiveWriter::subdir_fd(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard<std::mutex> hold(dirs_mu_);
    auto it = subdirs_.find(key);
    if (it != subdirs_.end()) return it->second;
  }
  if (mkdirat(dir_fd_, key.c_str(), kDirMode) != 0 && errno != EEXIST) return fail("cannot create", key, errno);
  int fd = openat(dir_fd_, key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return fail_text("cannot use " + path_of(key) + ": not a directory (a link?)");
    return fail("cannot open", key, e);
  }
  std::lock_guard<std::mutex> hold(dirs_mu_);
  auto [it, fresh] = subdirs_.emplace(key, fd);
  if (!fresh) ::close(fd);
  return it->second;
}

int ArchiveWriter::parent_fd(std::string_view rel, std::string *base) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    *base = rel;
    return dir_fd_;
  }
  *base = rel.substr(slash + 1);
  return subdir_fd(rel.substr(0, slash));
}

bool ArchiveWriter::has(uint32_t uid) const {
  return std::binary_search(cp_.completed.begin(), cp_.completed.end(), uid);
}

namespace {

// Gives the unnamed file open as fd the name base in the directory to: by
// the descriptor alone where the kernel allows it (since Linux 6.10 for the
// process that opened the file, before only with CAP_DAC_READ_SEARCH),
// else by a path to it, the process's own view of its descriptors in /proc,
// which costs a path walk through /proc for every file.
int link_unnamed(int fd, int to, const char *base, bool by_descriptor) {
  if (by_descriptor) return linkat(fd, "", to, base, AT_EMPTY_PATH) == 0 ? 0 : errno;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, to, base, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

std::string ArchiveWriter::probe_name() { return std::string(kIncomingPrefix) + "probe" + kTmpSuffix; }

ArchiveWriter::Unnamed ArchiveWriter::probe_unnamed() {
  if (fault_temporaries() == Temporaries::kNamed) return Unnamed::kNo;
  if (fault_temporaries() == Temporaries::kUnnamedByPath) return probe_unnamed_here();
  // Once per file system in a process: a batch's folder directories share
  // one, and the answer does not change while it runs.
  static std::mutex known_lock;
  static std::map<dev_t, Unnamed> known;
  {
    std::lock_guard<std::mutex> hold(known_lock);
    if (auto at = known.find(dev_); at != known.end()) return at->second;
  }
  Unnamed how = probe_unnamed_here();
  std::lock_guard<std::mutex> hold(known_lock);
  known[dev_] = how;
  return how;
}

ArchiveWriter::Unnamed ArchiveWriter::probe_unnamed_here() {
  int fd = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
  if (fd < 0) return Unnamed::kNo;
  // A name is given and taken back, each way in turn: only then is it known
  // that the files can be placed (the path takes /proc, which a sandbox may
  // lack).
  std::string probe = probe_name();
  Unnamed how = Unnamed::kNo;
  for (Unnamed way : {Unnamed::kByDescriptor, Unnamed::kByPath}) {
    if (way == Unnamed::kByDescriptor && fault_temporaries() == Temporaries::kUnnamedByPath) continue;
    unlinkat(dir_fd_, probe.c_str(), 0);
    if (link_unnamed(fd, dir_fd_, probe.c_str(), way == Unnamed::kByDescriptor) == 0) {
      how = way;
      break;
    }
  }
  if (how != Unnamed::kNo) unlinkat(dir_fd_, probe.c_str(), 0);
  ::close(fd);
  return how;
}

std::string ArchiveWriter::tmp_rel() const {
  return o_.maildir ? std::string(kMaildirTmp) + "/" + msg_tmp_ : msg_tmp_;
}

int ArchiveWriter::begin_message(std::size_t expected) {
  if (failed_) return failed_elsewhere();
  discard_message();
  if (mark_changing() != 0) return -1;
  int at = o_.maildir ? subdir_fd(kMaildirTmp) : dir_fd_;
  if (at < 0) return -1;
  msg_dir_fd_ = at;
  // The name a named temporary gets, and the one errors give either way.
  msg_tmp_ = std::string(kIncomingPrefix) + std::to_string(getpid()) + "-" + std::to_string(++tmp_counter_) + kTmpSuffix;
  if (int e = fault_before(IoStep::kCreate)) return fail("cannot create", tmp_rel(), e);
  msg_unnamed_ = false;
  // Asked at the first message, so a run with nothing to fetch makes no
  // file at all.
  if (!unnamed_how_) unnamed_how_ = probe_unnamed();
  msg_buffered_ = unnamed_files() && staged();
  if (msg_buffered_) {
    // Held in memory; the file stage makes its file once it is placed.
    msg_buf_.clear();
    if (expected <= kStageMessageMax) msg_buf_.reserve(expected);
  } else if (unnamed_files()) {
    msg_fd_ = openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    if (msg_fd_ < 0) return fail("cannot create", tmp_rel(), errno);
    msg_unnamed_ = true;
  } else {
    msg_fd_ = openat(at, msg_tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (msg_fd_ < 0) return fail("cannot create", tmp_rel(), errno);
  }
  fault_after(IoStep::kCreate);
  msg_ended_ = false;
  msg_err_ = 0;
  msg_size_ = 0;
  msg_sha_.reset();
  return 0;
}

bool ArchiveWriter::staged() const { return fault_file_stage() && !o_.maildir && !o_.links; }

int ArchiveWriter::spill_message() {
  msg_buffered_ = false;
  msg_fd_ = openat(msg_dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
  if (msg_fd_ < 0) {
    msg_err_ = errno;
    fail("cannot create", tmp_rel(), msg_err_);
    return msg_err_;
  }
  msg_unnamed_ = true;
  std::string held = std::move(msg_buf_);
  msg_buf_.clear();
  if (held.empty()) return 0;
  if (int e = fault_before(IoStep::kWrite)) return msg_err_ = e;
  if ((msg_err_ = write_all(msg_fd_, held.data(), held.size())) == 0) fault_after(IoStep::kWrite);
  return msg_err_;
}

void ArchiveWriter::write_message(const uint8_t *bytes, std::size_t n) {
  if (msg_buffered_) {
    msg_sha_.update(bytes, n);
    msg_size_ += n;
    if (msg_buf_.size() + n <= kStageMessageMax) {
      msg_buf_.append(reinterpret_cast<const char *>(bytes), n);
      return;
    }
    // Too big to hold: from here it streams into its file like any message
    // outside the stage.
    if (spill_message() != 0) return;
  } else {
    if (msg_fd_ < 0 || msg_err_) return;
    msg_sha_.update(bytes, n);
    msg_size_ += n;
  }
  if (int e = fault_before(IoStep::kWrite)) {
    msg_err_ = e;
    return;
  }
  msg_err_ = write_all(msg_fd_, reinterpret_cast<const char *>(bytes), n);
  if (!msg_err_) fault_after(IoStep::kWrite);
}

int ArchiveWriter::end_message(bool complete) {
  if (msg_buffered_ && !msg_ended_) {
    msg_ended_ = true;
    if (!complete) discard_message();
    return failed_ ? failed_elsewhere() : 0;
  }
  if (msg_fd_ < 0 || msg_ended_) return failed_ ? failed_elsewhere() : 0;
  int err = msg_err_;
  // An unnamed file stays open: its descriptor is what names it later.
  if (!msg_unnamed_) {
    if (::close(msg_fd_) != 0 && !err) err = errno;
    msg_fd_ = -1;
  }
  msg_ended_ = true;
  if (err) {
    std::string name = tmp_rel();
    discard_message();
    return fail("cannot write", name, err);
  }
  if (!complete) discard_message();
  return 0;
}

void ArchiveWriter::discard_message() {
  if (msg_fd_ >= 0) {
    ::close(msg_fd_);
    msg_fd_ = -1;
  }
  if (!msg_unnamed_ && !msg_tmp_.empty() && msg_dir_fd_ >= 0) unlinkat(msg_dir_fd_, msg_tmp_.c_str(), 0);
  msg_tmp_.clear();
  msg_unnamed_ = false;
  msg_ended_ = false;
  msg_buffered_ = false;
  msg_buf_.clear();
}

int ArchiveWriter::place_message(const MessageInfo &m) {
  if (failed_) return failed_elsewhere();
  if (msg_tmp_.empty() || !msg_ended_) return fail_text("internal error: no message to place");
  Placed p;
  p.info = m;
  p.rel = o_.maildir ? maildir_rel_name(m, cp_.uidvalidity) : eml_rel_name(o_.naming.c_str(), m.uid, m.date);
  p.size = msg_size_;
  msg_sha_.finish_hex(p.sha);
  std::string base;
  int to = parent_fd(p.rel, &base);
  if (to < 0) return -1;
  // Mail readers and servers take a Maildir file's modification time for
  // the message's received date: the instant of the internal date, its zone
  // applied (ts takes the wall-clock time as UTC).
  int64_t received = o_.maildir ? ej::core::imap_date_time_instant(m.date) : -1;
  if (o_.maildir && received < 0) received = m.ts;
  if (o_.maildir && received >= 0) {
    struct timespec at[2] = {{static_cast<time_t>(received), 0}, {static_cast<time_t>(received), 0}};
    int rc = msg_unnamed_ ? futimens(msg_fd_, at) : utimensat(msg_dir_fd_, msg_tmp_.c_str(), at, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return fail("cannot set the time of", tmp_rel(), errno);
  }
  last_linked_ = false;
  if (o_.links) {
    int linked = link_from_index(p, to, base);
    if (linked < 0) return -1;
    p.linked = linked == 1;
  }
  if (msg_buffered_) {
    post_file(to, base, p.rel);
  } else if (p.linked) {
    if (!msg_unnamed_ && unlinkat(msg_dir_fd_, msg_tmp_.c_str(), 0) != 0) return fail("cannot remove", tmp_rel(), errno);
  } else if (msg_unnamed_) {
    int e = fault_before(IoStep::kPlace);
    if (!e) e = link_into_place(msg_fd_, to, base);
    if (e) return fail("cannot link into", p.rel, e);
    fault_after(IoStep::kPlace);
  } else {
    if (int e = fault_before(IoStep::kPlace)) return fail("cannot rename into", p.rel, e);
    if (renameat(msg_dir_fd_, msg_tmp_.c_str(), to, base.c_str()) != 0) return fail("cannot rename into", p.rel, errno);
    fault_after(IoStep::kPlace);
  }
  if (msg_unnamed_) {
    int e = ::close(msg_fd_) != 0 ? errno : 0;
    msg_fd_ = -1;
    if (e) return fail("cannot write", p.rel, e);
  }
  last_linked_ = p.linked;
  msg_tmp_.clear();
  msg_unnamed_ = false;
  msg_ended_ = false;
  msg_buffered_ = false;
  if (o_.maildir && remove_stale(m.uid, base) != 0) return -1;
  if (group_.empty()) group_t0_ms_ = ej::core::now_ms();
  group_bytes_ += p.size;
  group_.push_back(std::move(p));
  return 0;
}

void ArchiveWriter::post_file(int to, const std::string &base, const std::string &rel) {
  if (!stage_) stage_ = std::make_unique<FileStage>(kStageThreads, kStageBudget);
  // What the message holds of memory until its file is made.
  std::size_t n = msg_buf_.capacity();
  // The same steps as for a message streamed into its file (begin_message
  // to place_message), with the same seams and texts; a failure fails the
  // writer, and the next call or the commit, which waits for the stage,
  // reports it.
  stage_->post(n, [this, to, base, rel, tmp = tmp_rel(), bytes = std::move(msg_buf_)] {
    // Like the committer's, this thread's failures reach the caller through
    // error(), never through its own last-error text.
    t_committer = true;
    if (failed_) return;
    int fd = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      fail("cannot create", tmp, errno);
      return;
    }
    int e = 0;
    if (!bytes.empty()) {
      e = fault_before(IoStep::kWrite);
      if (!e) e = write_all(fd, bytes.data(), bytes.size());
      if (!e) fault_after(IoStep::kWrite);
    }
    if (e) {
      ::close(fd);
      fail("cannot write", tmp, e);
      return;
    }
    e = fault_before(IoStep::kPlace);
    if (!e) e = link_into_place(fd, to, base);
    if (e) {
      ::close(fd);
      fail("cannot link into", rel, e);
      return;
    }
    fault_after(IoStep::kPlace);
    if (::close(fd) != 0) fail("cannot write", rel, errno);
  });
  msg_buf_.clear();
}

int ArchiveWriter::link_into_place(int fd, int to, const std::string &base) const {
  bool by_descriptor = unnamed_how_ == Unnamed::kByDescriptor;
  int e = link_unnamed(fd, to, base.c_str(), by_descriptor);
  // A file an interrupted run left at the final name, which nothing names
  // (or a link planted there): the message takes its place, as a rename
  // would.
  if (e == EEXIST) e = unlinkat(to, base.c_str(), 0) == 0 ? link_unnamed(fd, to, base.c_str(), by_descriptor) : errno;
  return e;
}

void ArchiveWriter::drain_stage() {
  if (stage_) stage_->drain();
}

int ArchiveWriter::wait_files() {
  drain_stage();
  return failed_ ? failed_elsewhere() : 0;
}

int ArchiveWriter::failed_elsewhere() {
  set_err("%s", error().c_str());
  return -1;
}

int ArchiveWriter::link_from_index(const Placed &p, int to, const std::string &base) {
  for (const LinkSource *src : o_.links->find(p.sha, o_.links_self)) {
    if (src->size != static_cast<int64_t>(p.size)) continue;
    if (int linked = link_one(*src, p, to, base)) return linked;
  }
  return 0;
}

// Links src's file to base in the directory to: 1 linked, 0 when the
// source cannot serve (missing, not what the index says, damaged) or the
// link is refused, -1 when the writer failed.
int ArchiveWriter::link_one(const LinkSource &src, const Placed &p, int to, const std::string &base) {
  std::string name;
  int from = o_.links->open_parent(src, &name);
  if (from < 0) return 0;
  struct stat st;
  bool usable = fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_size == static_cast<off_t>(p.size);
  if (usable) {
    // A source that cannot be read is another folder's damage, which its
    // verification reports; this folder keeps its own copy.
    int fd = openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    usable = fd >= 0 && fstat(fd, &opened) == 0 && same_file(opened, st) && fd_hashes_to(fd, p.sha);
    if (fd >= 0) ::close(fd);
  }
  if (!usable) {
    ::close(from);
    return 0;
  }
  int e = fault_before(IoStep::kLink);
  if (!e && linkat(from, name.c_str(), to, base.c_str(), 0) != 0) e = errno;
  if (e == EEXIST) {
    // A file an interrupted run left at the final name, which nothing
    // names: the link takes its place as the rename would, unless it is
    // that link already.
    struct stat old;
    if (fstatat(to, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && same_file(old, st))
      e = 0;
    else if (unlinkat(to, base.c_str(), 0) != 0)
      e = errno;
    else
      e = linkat(from, name.c_str(), to, base.c_str(), 0) != 0 ? errno : 0;
  }
  ::close(from);
  if (e) return link_refused(e) ? 0 : fail("cannot link into", p.rel, e);
  // A source replaced between its hashing and the link gave the name
  // another file: the copy's rename then replaces it.
  struct stat now;
  if (fstatat(to, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) return 0;
  fault_after(IoStep::kLink);
  return 1;
}

bool ArchiveWriter::group_due(int64_t now_ms) const {
  if (group_.empty()) return false;
  // Every commit rewrites the checkpoint, which lists every committed UID:
  // a group grows with the archive so that rewriting it stays a small part
  // of each commit (the time bound still holds).
  std::size_t most = fault_group_messages() ? fault_group_messages()
                                            : std::max(kGroupMessages, committed_n_.load() / kGroupShare);
  return group_.size() >= most || group_bytes_ >= kGroupBytes || now_ms - group_t0_ms_ >= kGroupMs;
}

int ArchiveWriter::sync_files() {
  if (int e = fault_before(IoStep::kSyncFiles)) return fail("cannot sync", "", e);
  if (syncfs(dir_fd_) != 0) return fail("cannot sync", "", errno);
  fault_after(IoStep::kSyncFiles);
  return 0;
}

int ArchiveWriter::append_manifest(const std::vector<Placed> &items) {
  if (!o_.manifest || items.empty()) return 0;
  std::string lines;
  for (const Placed &p : items) lines += manifest_line(o_.folder, p.info, p.rel, p.sha, p.size);
  return append_manifest_text(lines);
}

int ArchiveWriter::append_manifest_text(const std::string &lines) {
  if (manifest_fd_ < 0) {
    manifest_fd_ = openat(dir_fd_, kManifestName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (manifest_fd_ < 0) return fail("cannot open", kManifestName, errno);
  }
  if (int e = fault_before(IoStep::kManifestAppend)) return fail("cannot append to", kManifestName, e);
  if (int e = write_all(manifest_fd_, lines.data(), lines.size())) return fail("cannot append to", kManifestName, e);
  fault_after(IoStep::kManifestAppend);
  struct stat st;
  manifest_len_ = fstat(manifest_fd_, &st) == 0 ? st.st_size : -1;
  if (int e = fault_before(IoStep::kManifestSync)) return fail("cannot sync", kManifestName, e);
  if (fdatasync(manifest_fd_) != 0) return fail("cannot sync", kManifestName, errno);
  fault_after(IoStep::kManifestSync);
  return 0;
}

int ArchiveWriter::append_mbox(const std::vector<Placed> &items) {
  if (!o_.mbox || items.empty()) return 0;
  if (mbox_fd_ < 0) {
    mbox_fd_ = openat(dir_fd_, kMboxName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (mbox_fd_ < 0) return fail("cannot open", kMboxName, errno);
  }
  if (int e = fault_before(IoStep::kMboxAppend)) return fail("cannot append to", kMboxName, e);
  std::string out;
  int64_t at = mbox_len_;
  auto flush = [&]() -> int {
    if (int e = pwrite_all(mbox_fd_, out.data(), out.size(), at)) return fail("cannot append to", kMboxName, e);
    at += static_cast<int64_t>(out.size());
    out.clear();
    return 0;
  };
  for (const Placed &p : items) {
    std::string base;
    int from = parent_fd(p.rel, &base);
    if (from < 0) return -1;
    int fd = openat(from, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("cannot read", p.rel, errno);
    out += mbox_separator(p.info.from, p.info.ts);
    MboxRecordEncoder enc;
    bool flushed = true;
    int e = read_chunks(fd, [&](const char *bytes, std::size_t n) {
      enc.feed(bytes, n, out);
      if (out.size() >= kIoChunk) flushed = flush() == 0;
      return flushed;
    });
    if (e || !flushed) {
      ::close(fd);
      return e ? fail("cannot read", p.rel, e) : -1;
    }
    ::close(fd);
    enc.finish(out);
  }
  if (!out.empty() && flush() != 0) return -1;
  fault_after(IoStep::kMboxAppend);
  if (int e = fault_before(IoStep::kMboxSync)) return fail("cannot sync", kMboxName, e);
  if (fdatasync(mbox_fd_) != 0) return fail("cannot sync", kMboxName, errno);
  fault_after(IoStep::kMboxSync);
  mbox_len_ = at;
  return 0;
}

int ArchiveWriter::write_checkpoint(bool durable) {
  // A run without the mbox adds messages it does not hold: the checkpoint
  // stops vouching for its length.
  cp_.mbox_bytes = o_.mbox ? mbox_len_ : -1;
  cp_.manifest_bytes = o_.manifest ? manifest_len_ : -1;
  std::string text = checkpoint_text(cp_, run_committed_, run_total_);
  std::string tmp = std::string(kCheckpointName) + kTmpSuffix;
  unlinkat(dir_fd_, tmp.c_str(), 0);
  if (int e = fault_before(IoStep::kCheckpointWrite)) return fail("cannot write", tmp, e);
  int fd = openat(dir_fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail("cannot create", tmp, errno);
  if (int e = write_all(fd, text.data(), text.size())) {
    ::close(fd);
    unlinkat(dir_fd_, tmp.c_str(), 0);
    return fail("cannot write", tmp, e);
  }
  fault_after(IoStep::kCheckpointWrite);
  int e = durable ? fault_before(IoStep::kCheckpointSync) : 0;
  if (!e && durable && fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  if (e) {
    unlinkat(dir_fd_, tmp.c_str(), 0);
    return fail("cannot sync", tmp, e);
  }
  if (durable) fault_after(IoStep::kCheckpointSync);
  if ((e = fault_before(IoStep::kCheckpointRename)) || renameat(dir_fd_, tmp.c_str(), dir_fd_, kCheckpointName) != 0) {
    if (!e) e = errno;
    unlinkat(dir_fd_, tmp.c_str(), 0);
    return fail("cannot rename into", kCheckpointName, e);
  }
  fault_after(IoStep::kCheckpointRename);
  if (durable) {
    if ((e = fault_before(IoStep::kDirSync)) || fsync(dir_fd_) != 0) return fail("cannot sync", "", e ? e : errno);
    fault_after(IoStep::kDirSync);
  }
  have_checkpoint_ = true;
  return 0;
}

int ArchiveWriter::commit_group(std::vector<Placed> &group) {
  if (failed_) return -1;
  if (group.empty()) return 0;
  if (check_directory() != 0) return -1;
  if (sync_files() != 0) return -1;
  if (append_manifest(group) != 0) return -1;
  if (append_mbox(group) != 0) return -1;
  std::vector<uint32_t> uids;
  uids.reserve(group.size());
  for (const Placed &p : group) {
    uids.push_back(p.info.uid);
    // A message whose flags the server did not give leaves them unknown.
    if (!p.info.flags_known) cp_.highestmodseq = 0;
  }
  std::sort(uids.begin(), uids.end());
  auto &c = cp_.completed;
  if (cp_.archived_bytes >= 0) {
    for (const Placed &p : group)
      if (!std::binary_search(c.begin(), c.end(), p.info.uid)) cp_.archived_bytes += static_cast<int64_t>(p.size);
  }
  std::size_t mid = c.size();
  // Room for the whole run at once (the list is a million UIDs for a large
  // folder: grown by doubling it would hold up to twice that).
  if (c.capacity() < c.size() + uids.size())
    c.reserve(std::max(c.size() + uids.size(), c.size() + static_cast<std::size_t>(std::max<int64_t>(run_total_, 0))));
  c.insert(c.end(), uids.begin(), uids.end());
  // A run fetches in ascending order, so a group mostly follows what is
  // there already; only one that does not is merged (which takes a buffer
  // as large as the list).
  if (mid > 0 && c[mid] <= c[mid - 1])
    std::inplace_merge(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(mid), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  if (!c.empty()) cp_.last_uid = std::max(cp_.last_uid, c.back());
  committed_n_ = c.size();
  run_committed_ += static_cast<int64_t>(group.size());
  for (const Placed &p : group) run_linked_ += p.linked ? 1 : 0;
  if (write_checkpoint() != 0) return -1;
  // The checkpoint just written holds whatever was due for close().
  checkpoint_due_ = false;
  group.clear();
  return 0;
}

int ArchiveWriter::archived_flags(std::vector<ArchivedFlags> *out) {
  out->clear();
  if (failed_) return -1;
  FoldedLines folded;
  int fd = openat(dir_fd_, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return fail("cannot open", kManifestName, errno);
  ManifestRead read;
  if (fd >= 0) read = fold_manifest(fd, FoldKeep::kLastPerUid, &folded);
  auto failed = [&](const ManifestRead &r) {
    ::close(fd);
    if (r.err > 0) return fail("cannot read", kManifestName, r.err);
    return fail_text("cannot read " + path_of(kManifestName) + ": " + r.text());
  };
  if (!read.ok()) return failed(read);
  // Both lists ascend by UID; only the committed messages' lines are read
  // again.
  ManifestLines lines(fd, read.end), updates(fd, read.end);
  ManifestLine m;
  out->reserve(cp_.completed.size());
  auto it = folded.begin();
  for (uint32_t uid : cp_.completed) {
    while (it != folded.end() && it->uid < uid) ++it;
    ArchivedFlags a;
    if (it != folded.end() && it->uid == uid) {
      if (int e = lines.message(*it, &m, &updates)) return failed(ManifestRead{e});
      a.known = m.flags_known;
      a.flags = std::move(m.flags);
      a.file = std::move(m.file);
    }
    a.uid = uid;
    out->push_back(std::move(a));
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

int ArchiveWriter::append_flag_updates(const std::vector<FlagsUpdate> &updates) {
  wait_commits();
  if (failed_) return -1;
  if (updates.empty()) return 0;
  if (!o_.manifest) return fail_text("internal error: flag updates need a manifest");
  if (check_directory() != 0) return -1;
  if (mark_changing() != 0) return -1;
  // A Maildir name carries the flags: the file gets its new name as a
  // second link first, the line names the new name, and only then the old
  // name goes. A crash in between leaves both names of one file, and the
  // next run's recovery removes the one the manifest does not name.
  std::vector<std::string> renamed(updates.size());
  std::vector<std::string> old_names;
  int cur = -1;
  const std::string prefix = std::string(kMaildirCur) + "/";
  for (std::size_t i = 0; o_.maildir && i < updates.size(); i++) {
    const FlagsUpdate &u = updates[i];
    if (u.file.rfind(prefix, 0) != 0 || !maildir_name_uid(u.file)) continue;
    std::string to = maildir_rename(u.file, u.flags);
    if (to == u.file) continue;
    if (cur < 0 && (cur = subdir_fd(kMaildirCur)) < 0) return -1;
    std::string from_base = u.file.substr(prefix.size()), to_base = to.substr(prefix.size());
    struct stat a, b;
    bool have_both = fstatat(cur, to_base.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                     fstatat(cur, from_base.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && a.st_ino == b.st_ino &&
                     a.st_dev == b.st_dev;
    if (!have_both && linkat(cur, from_base.c_str(), cur, to_base.c_str(), 0) != 0) return fail("cannot rename into", to, errno);
    renamed[i] = std::move(to);
    old_names.push_back(std::move(from_base));
  }
  // 8: a new name is durable before a line names it.
  if (!old_names.empty() && sync_files() != 0) return -1;
  int64_t at = ej::core::now_ms() / 1000;
  std::string lines;
  for (std::size_t i = 0; i < updates.size(); i++)
    lines += flags_update_line(o_.folder, updates[i].uid, updates[i].flags, at, renamed[i]);
  if (append_manifest_text(lines) != 0) return -1;
  if (write_checkpoint() != 0) return -1;
  for (const std::string &name : old_names)
    if (unlinkat(cur, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail("cannot remove", std::string(kMaildirCur) + "/" + name, errno);
  return 0;
}

int ArchiveWriter::record_modseq(uint64_t modseq) {
  wait_commits();
  if (failed_) return -1;
  // Without a manifest no flag is kept, so none is known as of anything.
  if (!o_.manifest || cp_.highestmodseq == modseq) return 0;
  cp_.highestmodseq = modseq;
  // With nothing committed the mod-sequence vouches for no flag: its write
  // need not wait for the disk (the first commit's write is durable).
  return write_checkpoint(!cp_.completed.empty());
}

int ArchiveWriter::mark_changing() {
  if (!cp_.clean) return 0;
  // Durably before anything is placed: a run cut from here on leaves the
  // directory to be looked through.
  cp_.clean = false;
  return write_checkpoint();
}

int ArchiveWriter::record_uidnext(uint32_t uidnext) {
  wait_commits();
  if (failed_) return -1;
  if (cp_.uidnext == uidnext) return 0;
  cp_.uidnext = uidnext;
  checkpoint_due_ = true;
  return 0;
}

void ArchiveWriter::committer() {
  t_committer = true;
  ej::core::own_thread("ej-commit");
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    cv_.wait(hold, [&] { return stop_ || busy_; });
    if (stop_ && !busy_) return;
    std::vector<Placed> group = std::move(handoff_);
    handoff_.clear();
    FileStage *stage = handoff_stage_;
    std::uint64_t mark = handoff_mark_;
    hold.unlock();
    // The group's files are all made before anything names them.
    if (stage) stage->wait_for(mark);
    commit_group(group);
    hold.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void ArchiveWriter::wait_commits() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return !busy_; });
}

int ArchiveWriter::commit_async() {
  if (failed_) return -1;
  if (group_.empty()) return 0;
  {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return !busy_; });
    if (failed_) return -1;
    handoff_ = std::move(group_);
    // The committer waits for the files of the group (the pieces posted so
    // far) before it names them; the stream goes on meanwhile.
    handoff_stage_ = stage_.get();
    handoff_mark_ = stage_ ? stage_->mark() : 0;
    busy_ = true;
  }
  group_.clear();
  group_bytes_ = 0;
  if (!committer_.joinable()) committer_ = std::thread([this] { committer(); });
  cv_.notify_all();
  return 0;
}

int ArchiveWriter::commit() {
  drain_stage();
  wait_commits();
  if (!failed_) {
    commit_group(group_);
    group_bytes_ = 0;
  }
  if (failed_) {
    // A failure of the committer thread is told here, on the caller's.
    set_err("%s", error().c_str());
    return -1;
  }
  return 0;
}

int ArchiveWriter::finish() {
  drain_stage();
  wait_commits();
  if (!failed_ && nothing_in_work() && !cp_.clean) {
    cp_.clean = true;
    checkpoint_due_ = true;
  }
  if (!failed_ && !group_.empty()) {
    if (commit_group(group_) == 0) checkpoint_due_ = false;
    group_bytes_ = 0;
  } else if (!failed_ && checkpoint_due_ && write_checkpoint() == 0) {
    checkpoint_due_ = false;
  }
  if (failed_) {
    cp_.clean = false;
    set_err("%s", error().c_str());
    return -1;
  }
  return 0;
}

int ArchiveWriter::finish_async() {
  wait_commits();
  if (failed_) return failed_elsewhere();
  if (nothing_in_work() && !cp_.clean) {
    cp_.clean = true;
    checkpoint_due_ = true;
  }
  // Without a group, close() writes what is due.
  return commit_async();
}

// Removes the writer's temporary files from fd, the directory itself or
// the subdirectory where (a Maildir's tmp/, which only holds messages').
int ArchiveWriter::remove_leftovers(int fd, std::string_view where) {
  std::string prefix = where.empty() ? "" : std::string(where) + "/";
  std::vector<std::string> doomed;
  int e = for_each_entry(fd, [&](std::string_view name, unsigned char) {
    bool ours = (name.rfind(kIncomingPrefix, 0) == 0 && ends_with(name, kTmpSuffix)) ||
                (where.empty() && (name == std::string(kManifestName) + kTmpSuffix ||
                                   name == std::string(kCheckpointName) + kTmpSuffix));
    if (ours) doomed.emplace_back(name);
  });
  if (e) return fail("cannot read", where, e);
  for (const std::string &name : doomed) {
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail("cannot remove", prefix + name, errno);
  }
  return 0;
}

int ArchiveWriter::prepare_maildir() {
  for (const char *sub : {kMaildirCur, kMaildirNew, kMaildirTmp})
    if (subdir_fd(sub) < 0) return -1;
  return cp_.clean && o_.resume ? 0 : remove_leftovers(subdir_fd(kMaildirTmp), kMaildirTmp);
}

int ArchiveWriter::remove_fixed_leftovers() {
  for (std::string name : {std::string(kManifestName) + kTmpSuffix, std::string(kCheckpointName) + kTmpSuffix,
                           probe_name()}) {
    if (unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) return fail("cannot remove", name, errno);
  }
  return 0;
}

int ArchiveWriter::find_stale() {
  stale_.clear();
  int cur = subdir_fd(kMaildirCur);
  if (cur < 0) return -1;
  std::map<uint32_t, std::vector<std::string>> committed;
  int e = for_each_entry(cur, [&](std::string_view name, unsigned char type) {
    if (type == DT_DIR) return;
    uint32_t uidvalidity = 0;
    uint32_t uid = maildir_name_uid(name, &uidvalidity);
    if (!uid || uidvalidity != cp_.uidvalidity) return;
    (has(uid) ? committed[uid] : stale_[uid]).emplace_back(name);
  });
  if (e) return fail("cannot read", kMaildirCur, e);
  // A committed message under two names: a flags refresh was cut between
  // giving its file the new name and removing the old one.
  for (auto it = committed.begin(); it != committed.end();) it = it->second.size() > 1 ? std::next(it) : committed.erase(it);
  return committed.empty() ? 0 : remove_extra_names(committed);
}

// Removes, for each UID, the names in cur/ that its manifest lines do not
// give its file, once the named one is there (both are links to one file).
int ArchiveWriter::remove_extra_names(const std::map<uint32_t, std::vector<std::string>> &names) {
  std::vector<ArchivedFlags> archived;
  if (archived_flags(&archived) != 0) return -1;
  int cur = subdir_fd(kMaildirCur);
  if (cur < 0) return -1;
  const std::string prefix = std::string(kMaildirCur) + "/";
  for (const ArchivedFlags &a : archived) {
    auto it = names.find(a.uid);
    if (it == names.end() || a.file.rfind(prefix, 0) != 0) continue;
    std::string keep = a.file.substr(prefix.size());
    if (std::find(it->second.begin(), it->second.end(), keep) == it->second.end()) continue;
    for (const std::string &name : it->second) {
      if (name == keep) continue;
      if (unlinkat(cur, name.c_str(), 0) != 0 && errno != ENOENT) return fail("cannot remove", prefix + name, errno);
    }
  }
  return 0;
}

int ArchiveWriter::remove_stale(uint32_t uid, std::string_view keep) {
  auto it = stale_.find(uid);
  if (it == stale_.end()) return 0;
  int cur = subdir_fd(kMaildirCur);
  if (cur < 0) return -1;
  for (const std::string &name : it->second) {
    if (name == keep) continue;
    if (unlinkat(cur, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail("cannot remove", std::string(kMaildirCur) + "/" + name, errno);
  }
  stale_.erase(it);
  return 0;
}

bool ArchiveWriter::hashes_to(std::string_view rel, std::string_view sha, int64_t size) {
  if (!inside(rel) || sha.size() != 64) return false;
  std::string base;
  std::size_t slash = rel.rfind('/');
  int from = dir_fd_;
  int own = -1;
  if (slash != std::string_view::npos) {
    own = openat(dir_fd_, std::string(rel.substr(0, slash)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (own < 0) return false;
    from = own;
    base = rel.substr(slash + 1);
  } else {
    base = rel;
  }
  int fd = openat(from, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (own >= 0) ::close(own);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && fd_hashes_to(fd, sha);
  ::close(fd);
  return ok;
}

// Reads the manifest: where the lines to keep lie, in order (adjacent ones
// as one span), what the message lines among them say (items: what a
// message's mbox record needs), and the length of its complete lines. A
// line the checkpoint does not list is kept only when its file hashes right
// (recovered). *rewrite tells whether a line was dropped.
int ArchiveWriter::scan_manifest(std::vector<Placed> *items, std::vector<LineSpan> *kept, bool *rewrite,
                                 off_t *keep_len) {
  *rewrite = false;
  *keep_len = 0;
  int fd = openat(dir_fd_, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return fail("cannot open", kManifestName, errno);
  }
  std::unordered_set<uint32_t> seen;
  std::string pending;
  off_t offset = 0;
  auto keep = [&](off_t at, std::size_t len) {
    if (!kept->empty() && kept->back().at + static_cast<off_t>(kept->back().len) == at) {
      kept->back().len += len;
    } else {
      kept->push_back({at, len});
    }
  };
  auto one_line = [&](std::string &line, off_t at) {
    ManifestLine m = parse_manifest_line(line);
    if (m.kind == ManifestLine::kFlagsUpdate) {
      // Kept after the line of its message; one about a message no kept
      // line names goes with it.
      if (!seen.count(m.uid)) {
        *rewrite = true;
        return;
      }
      keep(at, line.size() + 1);
      return;
    }
    uint32_t uid = m.kind == ManifestLine::kMessage ? m.uid : 0;
    if (uid == 0 || seen.count(uid)) {
      *rewrite = true;
      return;
    }
    Placed p;
    p.info.uid = uid;
    p.info.from = std::move(m.from);
    p.info.ts = m.ts;
    p.rel = std::move(m.file);
    p.recovered = !has(uid);
    if (p.recovered && !hashes_to(p.rel, m.sha256, m.size)) {
      *rewrite = true;
      return;
    }
    seen.insert(uid);
    std::snprintf(p.sha, sizeof p.sha, "%.64s", m.sha256.c_str());
    p.size = m.size > 0 ? static_cast<std::size_t>(m.size) : 0;
    items->push_back(std::move(p));
    keep(at, line.size() + 1);
  };
  int e = read_chunks(fd, [&](const char *bytes, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; i++) {
      if (bytes[i] != '\n') continue;
      pending.append(bytes + start, i - start);
      off_t at = offset;
      offset += static_cast<off_t>(pending.size() + 1);
      *keep_len = offset;
      one_line(pending, at);
      pending.clear();
      start = i + 1;
    }
    pending.append(bytes + start, n - start);
    return true;
  });
  if (e) {
    ::close(fd);
    return fail("cannot read", kManifestName, e);
  }
  ::close(fd);
  // What follows the last line end is a line torn by a crash: it is cut off.
  return 0;
}

int ArchiveWriter::rewrite_manifest(const std::vector<LineSpan> &kept) {
  int from = openat(dir_fd_, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (from < 0) return fail("cannot open", kManifestName, errno);
  std::string tmp = std::string(kManifestName) + kTmpSuffix;
  unlinkat(dir_fd_, tmp.c_str(), 0);
  int fd = openat(dir_fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    int e = errno;
    ::close(from);
    return fail("cannot create", tmp, e);
  }
  // The kept spans are copied a chunk at a time; a manifest shorter than
  // the scan found it reads as the failure it is.
  int e = 0;
  std::vector<char> buf(kIoChunk);
  for (const LineSpan &span : kept) {
    for (std::size_t done = 0; !e && done < span.len;) {
      std::size_t want = std::min(buf.size(), span.len - done);
      ssize_t n = pread(from, buf.data(), want, span.at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        e = n < 0 ? errno : EIO;
        break;
      }
      e = write_all(fd, buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    if (e) break;
  }
  ::close(from);
  if (!e && fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  if (!e && renameat(dir_fd_, tmp.c_str(), dir_fd_, kManifestName) != 0) e = errno;
  if (e) {
    unlinkat(dir_fd_, tmp.c_str(), 0);
    return fail("cannot rewrite", kManifestName, e);
  }
  if (fsync(dir_fd_) != 0) return fail("cannot sync", "", errno);
  return 0;
}

// Cuts one file of the directory to len bytes, if it exists.
int ArchiveWriter::truncate_file(const char *name, int64_t len) {
  int fd = openat(dir_fd_, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : fail("cannot open", name, errno);
  int e = fault_before(IoStep::kTruncate);
  if (!e && ftruncate(fd, len) != 0) e = errno;
  if (!e && fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e) return fail("cannot truncate", name, e);
  fault_after(IoStep::kTruncate);
  return 0;
}

int ArchiveWriter::recover(uint32_t uidvalidity) {
  if (failed_) return -1;
  unnamed_how_.reset();
  if (uidvalidity) cp_.uidvalidity = uidvalidity;
  // After a clean end there is nothing to find; the fixed names are
  // removed all the same (a file of an earlier version's crash would stop
  // their exclusive creation).
  const bool was_clean = cp_.clean && o_.resume;
  if (was_clean ? remove_fixed_leftovers() != 0 : remove_leftovers(dir_fd_, "") != 0) return -1;
  if (o_.maildir && prepare_maildir() != 0) return -1;
  // Without a manifest the messages this run adds keep their flags
  // nowhere, so none are known as of any mod-sequence.
  if (!o_.manifest) cp_.highestmodseq = 0;
  std::vector<uint32_t> before;
  if (o_.maildir && was_clean) before = cp_.completed;
  if (recover_records(uidvalidity) != 0) return -1;
  committed_n_ = cp_.completed.size();
  recovered_ = true;
  // Files of UIDs that are not committed can be in cur/ only after an
  // unclean end, a fresh start, or a recovery that took UIDs out of the
  // committed set (a line lost from the manifest): then cur/ is read.
  bool same = was_clean && before == cp_.completed;
  return o_.maildir && !same ? find_stale() : 0;
}

int ArchiveWriter::recover_records(uint32_t uidvalidity) {
  if (!o_.resume) {
    // A fresh start: the new (empty) checkpoint is durable before the old
    // records go, so a crash in between leaves nothing that contradicts it.
    Checkpoint fresh;
    fresh.folder = cp_.folder;
    fresh.has_folder = true;
    fresh.uidvalidity = cp_.uidvalidity;
    fresh.archived_bytes = 0;
    cp_ = std::move(fresh);
    mbox_len_ = 0;
    if (write_checkpoint() != 0) return -1;
    if (o_.manifest && truncate_file(kManifestName, 0) != 0) return -1;
    if (o_.mbox && truncate_file(kMboxName, 0) != 0) return -1;
    manifest_len_ = 0;
    return 0;
  }

  bool changed = false;
  std::vector<Placed> items;
  struct stat mst;
  int64_t manifest_size = fstatat(dir_fd_, kManifestName, &mst, AT_SYMLINK_NOFOLLOW) == 0 ? mst.st_size : 0;
  struct stat bst;
  int64_t mbox_size = fstatat(dir_fd_, kMboxName, &bst, AT_SYMLINK_NOFOLLOW) == 0 ? bst.st_size : 0;
  // A manifest exactly as long as the checkpoint recorded, and an mbox at
  // least as long, hold nothing to recover: a run with nothing new reads
  // neither.
  bool as_recorded = have_checkpoint_ && cp_.manifest_bytes >= 0 && manifest_size == cp_.manifest_bytes &&
                     (!o_.mbox || (cp_.mbox_bytes >= 0 && mbox_size >= cp_.mbox_bytes));
  manifest_len_ = manifest_size;
  if (o_.manifest && as_recorded) {
    if (o_.mbox && mbox_size != cp_.mbox_bytes) {
      if (truncate_file(kMboxName, cp_.mbox_bytes) != 0) return -1;
      changed = true;
    }
    mbox_len_ = cp_.mbox_bytes;
    if (!cp_.completed.empty()) cp_.last_uid = std::max(cp_.last_uid, cp_.completed.back());
    return changed ? write_checkpoint() : 0;
  }
  if (o_.manifest) {
    bool rewrite = false;
    std::vector<LineSpan> kept;
    off_t keep_len = 0;
    if (scan_manifest(&items, &kept, &rewrite, &keep_len) != 0) return -1;
    struct stat st;
    bool exists = fstatat(dir_fd_, kManifestName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (rewrite) {
      if (rewrite_manifest(kept) != 0) return -1;
      changed = true;
    } else if (exists && st.st_size != keep_len && truncate_file(kManifestName, keep_len) != 0) {
      return -1;
    }
    manifest_len_ = 0;
    for (const LineSpan &span : kept) manifest_len_ += static_cast<int64_t>(span.len);
    if (manifest_len_ != cp_.manifest_bytes) changed = true;
    // The committed set becomes what the manifest lists: a recovered line
    // joins it, and a UID the checkpoint lists without a manifest line is
    // exported again, so that the archive lists every message it holds.
    std::vector<uint32_t> listed;
    for (const Placed &p : items) listed.push_back(p.info.uid);
    std::sort(listed.begin(), listed.end());
    if (listed != cp_.completed) {
      changed = true;
      // A UID the checkpoint listed that no line names is fetched again, so
      // the archive no longer holds every message below the recorded UIDNEXT.
      if (!std::includes(listed.begin(), listed.end(), cp_.completed.begin(), cp_.completed.end())) cp_.uidnext = 0;
    }
    cp_.completed = std::move(listed);
    // The lines kept are what the directory holds: their sizes sum to it.
    int64_t bytes = 0;
    for (const Placed &p : items) bytes += static_cast<int64_t>(p.size);
    if (bytes != cp_.archived_bytes) changed = true;
    cp_.archived_bytes = bytes;
  }

  if (o_.mbox) {
    struct stat st;
    bool exists = fstatat(dir_fd_, kMboxName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int64_t have = exists ? st.st_size : 0;
    std::vector<Placed> records;
    bool rebuild = o_.manifest && ((cp_.mbox_bytes >= 0 && have < cp_.mbox_bytes) || !have_checkpoint_ || !exists);
    if (rebuild) {
      // Shorter than recorded, never recorded, or not there yet (an mbox
      // asked for in a directory that had none): made from the files the
      // manifest lists.
      mbox_len_ = 0;
      records = items;
    } else if (cp_.mbox_bytes >= 0) {
      // Records past the recorded length belong to no committed message;
      // the messages recovered from the manifest get theirs again.
      mbox_len_ = std::min(have, cp_.mbox_bytes);
      for (const Placed &p : items)
        if (p.recovered) records.push_back(p);
    } else {
      // A checkpoint that vouches for no length (of an earlier version, or
      // of runs without the mbox): the file stays as it is and new records
      // go after it.
      mbox_len_ = have;
    }
    if (have != mbox_len_) {
      if (truncate_file(kMboxName, mbox_len_) != 0) return -1;
      changed = true;
    }
    if (!records.empty()) {
      if (append_mbox(records) != 0) return -1;
      changed = true;
    }
  }

  if (!cp_.completed.empty()) cp_.last_uid = std::max(cp_.last_uid, cp_.completed.back());
  // An archive without a manifest knows its size only while it is empty.
  if (!o_.manifest && cp_.completed.empty()) cp_.archived_bytes = 0;
  // What recovery changed is made durable, unless the directory has never
  // had a checkpoint and nothing is committed: then a lost write leaves
  // what the next recovery finds again from the files themselves.
  if (changed) return write_checkpoint(have_checkpoint_ || !cp_.completed.empty());
  // A new directory is bound to its folder and UIDVALIDITY at once, but
  // not made durable for that alone: until the first commit (which is) it
  // holds nothing that a lost checkpoint would leave unaccounted for.
  if (uidvalidity && !have_checkpoint_) return write_checkpoint(false);
  return 0;
}

}  // namespace ej::exporter
