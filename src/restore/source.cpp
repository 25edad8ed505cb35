// Reading an archive for a restore: the manifest folded into one compact
// record per UID and read again by offset, and message files opened
// relative to the directory, hashed and compared with their manifest line
// before anything is sent.
#include "restore/source.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/error.h"
#include "export/files.h"
#include "export/manifest.h"
#include "mime/header_text.h"

namespace ej::restore {

using ej::core::set_err;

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
  manifest_ = ej::verify::open_manifest(fd_.get(), dir.c_str());
  if (!manifest_) return -1;
  ej::exporter::ManifestRead r = ej::exporter::fold_manifest(manifest_.get(), ej::exporter::FoldKeep::kLastPerUid, &folded_);
  if (!r.ok()) {
    folded_ = {};
    set_err("cannot read manifest.jsonl in %s: %s", dir.c_str(), r.text().c_str());
    return -1;
  }
  lines_ = std::make_unique<ej::exporter::ManifestLines>(manifest_.get(), r.end);
  updates_ = std::make_unique<ej::exporter::ManifestLines>(manifest_.get(), r.end);
  return 0;
}

std::size_t ArchiveSource::find(uint32_t uid) const {
  auto it = std::lower_bound(folded_.begin(), folded_.end(), uid,
                             [](const ej::exporter::FoldedLine &f, uint32_t u) { return f.uid < u; });
  return it != folded_.end() && it->uid == uid ? static_cast<std::size_t>(it - folded_.begin()) : folded_.size();
}

int ArchiveSource::load(std::size_t i, ArchivedMessage *m) {
  if (int e = lines_->message(folded_[i], m, updates_.get())) {
    set_err("cannot read manifest.jsonl in %s: %s", dir_.c_str(), ej::exporter::ManifestRead{e}.text().c_str());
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
  // The value of the header's field, with the white space its folding
  // left taken out.
  std::string out;
  for (char ch : ej::mime::header_value(msg, "Message-ID"))
    if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t') out += ch;
  return out;
}

}  // namespace ej::restore
