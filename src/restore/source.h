// The archive a restore reads: the messages an export directory's manifest
// lists, folded with their flags update lines, and each message's bytes,
// read only inside the directory and checked against the recorded digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/manifest.h"
#include "verify/listing.h"

namespace ej::restore {

// The most a message file may hold for the restore to read it: the largest
// message a fetch takes.
inline constexpr int64_t kMaxMessageBytes = int64_t{1} << 30;

// An archived message as its manifest lines say it now: its message line
// with the flags (and file) of the last update line about it (uid, file,
// sha256, size, date, ts, flags_known, flags; see export/manifest.h).
using ArchivedMessage = ej::exporter::ManifestLine;
using ej::exporter::fold_manifest;

// Why a message was not read.
struct Damage {
  std::string why;  // "missing", "a symbolic link", "size differs", ...
};

class ArchiveSource {
 public:
  // Opens dir, takes the restore's lock on it and reads its manifest. -1 with the error set: "cannot open
  // <dir>: <reason>", "archive <dir> is in use by another restore", the
  // manifest texts of ej_verify_dir, "cannot read manifest.jsonl in <dir>:
  // <reason>".
  int open(const std::string &dir);
  const std::string &dir() const { return dir_; }
  int dir_fd() const { return fd_.get(); }
  const std::vector<ArchivedMessage> &messages() const { return messages_; }

  // The message's bytes into *bytes, when its file is a regular file inside
  // the directory whose size and SHA-256 are the recorded ones; false with
  // *damage saying why not.
  bool read(const ArchivedMessage &m, std::string *bytes, Damage *damage) const;

 private:
  std::string dir_;
  ej::verify::Fd fd_;
  std::vector<ArchivedMessage> messages_;
};

// The Message-ID field of a message's header block (the first one,
// unfolded, trimmed), "" when there is none.
std::string message_id_of(std::string_view message);

}  // namespace ej::restore
