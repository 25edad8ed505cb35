// The archive a restore reads: the messages an export directory's manifest
// lists, folded with their flags update lines into a compact record each
// and read again one at a time, and each message's bytes, read only inside
// the directory and checked against the recorded digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Why a message was not read.
struct Damage {
  std::string why;  // "missing", "a symbolic link", "size differs", ...
};

// Messages read one at a time by their index, so that a list of millions
// is never held whole: an archive's, or a list in memory.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual std::size_t size() const = 0;
  virtual uint32_t uid(std::size_t i) const = 0;
  // Message i; -1 with the error set when it cannot be read.
  virtual int load(std::size_t i, ArchivedMessage *m) = 0;
};

// A list in memory (a few messages, or the tests' own).
class MessageList : public MessageSource {
 public:
  explicit MessageList(std::vector<ArchivedMessage> msgs) : msgs_(std::move(msgs)) {}
  std::size_t size() const override { return msgs_.size(); }
  uint32_t uid(std::size_t i) const override { return msgs_[i].uid; }
  int load(std::size_t i, ArchivedMessage *m) override {
    *m = msgs_[i];
    return 0;
  }

 private:
  std::vector<ArchivedMessage> msgs_;
};

// An export directory's messages: its manifest folded into 32 bytes a
// message, ascending by UID, and each message's lines read again when it
// is loaded. Loading is for one thread at a time.
class ArchiveSource : public MessageSource {
 public:
  // Opens dir, takes the restore's lock on it and reads its manifest. -1 with the error set: "cannot open
  // <dir>: <reason>", "archive <dir> is in use by another restore", the
  // manifest texts of ej_verify_dir, "cannot read manifest.jsonl in <dir>:
  // <reason>".
  int open(const std::string &dir);
  const std::string &dir() const { return dir_; }
  int dir_fd() const { return fd_.get(); }

  std::size_t size() const override { return folded_.size(); }
  uint32_t uid(std::size_t i) const override { return folded_[i].uid; }
  // What the fold keeps of message i (its size, whether its flags are
  // known).
  const ej::exporter::FoldedLine &folded(std::size_t i) const { return folded_[i]; }
  // The index of the message of uid; size() when there is none.
  std::size_t find(uint32_t uid) const;
  // -1 with "cannot read manifest.jsonl in <dir>: <reason>" when the
  // manifest cannot be read again as it was folded.
  int load(std::size_t i, ArchivedMessage *m) override;

  // The message's bytes into *bytes, when its file is a regular file inside
  // the directory whose size and SHA-256 are the recorded ones; false with
  // *damage saying why not.
  bool read(const ArchivedMessage &m, std::string *bytes, Damage *damage) const;

 private:
  std::string dir_;
  ej::verify::Fd fd_, manifest_;
  ej::exporter::FoldedLines folded_;
  std::unique_ptr<ej::exporter::ManifestLines> lines_, updates_;
};

// The Message-ID field of a message's header block (the first one,
// unfolded, trimmed), "" when there is none.
std::string message_id_of(std::string_view message);

}  // namespace ej::restore
