// Reading an archive for a restore: the manifest folded into one record per
// UID, and message files opened relative to the directory, hashed and
// compared with their manifest line before anything is sent.
#include "restore/source.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/digest.h"
#include "core/error.h"
#include "export/files.h"
#include "export/manifest.h"

namespace ej::restore {

using ej::core::set_err;

int fold_manifest(int fd, std::vector<ArchivedMessage> *out) {
  std::map<uint32_t, ArchivedMessage> by_uid;
  int e = ej::exporter::for_each_line(fd, [&](std::string &line) {
    ej::exporter::ManifestLine l = ej::exporter::parse_manifest_line(line);
    if (l.uid == 0) return;
    if (l.kind == ej::exporter::ManifestLine::kMessage) {
      ArchivedMessage &m = by_uid[l.uid];
      m.uid = l.uid;
      m.file = std::move(l.file);
      m.sha256 = std::move(l.sha256);
      m.size = l.size;
      m.date = std::move(l.date);
      m.ts = l.ts;
      m.flags_known = l.flags_known;
      m.flags = std::move(l.flags);
    } else if (l.kind == ej::exporter::ManifestLine::kFlagsUpdate) {
      auto it = by_uid.find(l.uid);
      if (it == by_uid.end()) return;
      it->second.flags_known = true;
      it->second.flags = std::move(l.flags);
      if (!l.file.empty()) it->second.file = std::move(l.file);
    }
  });
  out->clear();
  out->reserve(by_uid.size());
  for (auto &[uid, m] : by_uid) out->push_back(std::move(m));
  return e;
}

int ArchiveSource::open(const std::string &dir) {
  dir_ = dir;
  fd_ = ej::verify::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    set_err("cannot open %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  // Two restores of one archive would replace each other's checkpoint.
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    set_err("archive %s is in use by another restore", dir.c_str());
    return -1;
  }
  ej::verify::Fd manifest = ej::verify::open_manifest(fd_.get(), dir.c_str());
  if (!manifest) return -1;
  if (int e = fold_manifest(manifest.get(), &messages_)) {
    set_err("cannot read manifest.jsonl in %s: %s", dir.c_str(), std::strerror(e));
    return -1;
  }
  return 0;
}

bool ArchiveSource::read(const ArchivedMessage &m, std::string *bytes, Damage *damage) const {
  bytes->clear();
  ej::verify::Opened o = ej::verify::open_inside(fd_.get(), m.file);
  if (o.refusal != ej::verify::Refusal::kNone) {
    damage->why = o.refusal == ej::verify::Refusal::kMissing ? "missing" : ej::verify::refusal_text(o);
    return false;
  }
  if (m.size < 0 || m.size > kMaxMessageBytes) {
    damage->why = "no valid size recorded";
    return false;
  }
  // One byte more than recorded is asked for, so a longer file shows.
  bytes->resize(static_cast<std::size_t>(m.size) + 1);
  std::size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = ::read(o.fd.get(), bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      damage->why = std::strerror(errno);
      bytes->clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(got);
  if (static_cast<int64_t>(got) != m.size) {
    damage->why = "size differs";
    bytes->clear();
    return false;
  }
  char hex[65];
  ej::core::sha256_hex(bytes->data(), bytes->size(), hex);
  if (m.sha256 != hex) {
    damage->why = "SHA-256 differs";
    bytes->clear();
    return false;
  }
  return true;
}

std::string message_id_of(std::string_view msg) {
  std::size_t end = msg.find("\r\n\r\n");
  std::size_t end_lf = msg.find("\n\n");
  std::size_t head = std::min(end, end_lf);
  if (head != std::string_view::npos) msg = msg.substr(0, head + 1);
  constexpr std::string_view kName = "message-id:";
  std::size_t at = 0;
  while (at < msg.size()) {
    std::size_t eol = msg.find('\n', at);
    std::string_view line = msg.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    bool match = line.size() >= kName.size();
    for (std::size_t i = 0; match && i < kName.size(); i++)
      match = (line[i] >= 'A' && line[i] <= 'Z' ? line[i] + 32 : line[i]) == kName[i];
    if (match) {
      // The value with its folded lines joined.
      std::string value(line.substr(kName.size()));
      std::size_t next = eol == std::string_view::npos ? msg.size() : eol + 1;
      while (next < msg.size() && (msg[next] == ' ' || msg[next] == '\t')) {
        std::size_t e2 = msg.find('\n', next);
        value += msg.substr(next, e2 == std::string_view::npos ? std::string_view::npos : e2 - next);
        next = e2 == std::string_view::npos ? msg.size() : e2 + 1;
      }
      std::string out;
      for (char ch : value)
        if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t') out += ch;
      return out;
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return "";
}

}  // namespace ej::restore
