// Reading manifest.jsonl: one JSON object a line. A message line names a
// committed message (uid, folder, file, sha256, size, from, subject, date,
// ts and, from this version on, flags). A flags update line, appended when
// the flags of an archived message are read again, says what they are now:
//   {"uid":12,"folder":"INBOX","update":"flags","flags":["\\Seen"],"at":T}
// (T the Unix time of the reading), with "file" after "update" when the
// message's file was renamed with it (a Maildir name carries its flags).
// The last line about a UID says its flags; earlier archives have no flags
// at all, which reads as unknown. Every reader of the manifest (recovery,
// verification, statistics, restore, the link index) reads lines through
// this file: one pass folds them into a compact record per message line,
// and what a caller needs of a message is read again by its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ej::exporter {

struct ManifestLine {
  enum Kind { kOther, kMessage, kFlagsUpdate };
  Kind kind = kOther;
  uint32_t uid = 0;      // 0 when absent or out of range
  int64_t raw_uid = 0;   // the number as written (0 when absent)
  std::string folder;
  std::string file;  // a message's file; an update's new name, or ""
  std::string sha256;
  int64_t size = -1;  // -1 when absent or negative
  std::string from, subject, date;
  int64_t ts = -1;
  bool flags_known = false;
  std::vector<std::string> flags;
  int64_t at = -1;  // an update's time
};

// Reads one line (without its LF). kMessage needs an object with "uid",
// "file" and "sha256" (a string each but uid) and no "update"; kFlagsUpdate
// an object with "update":"flags", a UID and a "flags" array. Anything else
// (not JSON, another object) is kOther. A "flags" value that is not an
// array of strings reads as unknown.
ManifestLine parse_manifest_line(std::string_view line);

// The longest manifest line a reader holds: a line is parsed whole, and
// the writer's lines are a few hundred bytes (a message's header fields
// and flags), so a longer one is damage. Reading one is an error that
// names it, never a silent cut.
inline constexpr std::size_t kMaxManifestLine = 16u << 20;

// Offsets within a manifest are kept in 48 bits (256 TiB); this one means
// "no line".
inline constexpr uint64_t kNoLine = (uint64_t{1} << 48) - 1;

// What a reading of a manifest came to: 0 and no long line when it was
// read whole.
struct ManifestRead {
  int err = 0;            // an errno; kManifestChanged when a line read again is not the one folded
  uint64_t too_long = 0;  // the number (from 1) of a line longer than kMaxManifestLine
  // The bound on the lines a fold keeps, or on a manifest's length, that
  // the manifest passes (0: none passed).
  uint64_t too_many = 0;
  bool too_big = false;
  uint64_t end = 0;       // the length read
  bool ok() const { return err == 0 && too_long == 0 && too_many == 0 && !too_big; }
  // The reason as error text: the system's, "line N is longer than
  // 16 MiB", "it lists more than N messages", "it is longer than 256 TiB"
  // or "it changed while it was read".
  std::string text() const;
};

// The error of a line read again that is not the line its fold found (the
// file was replaced in place, or cut, while it was read).
inline constexpr int kManifestChanged = -1;

// A message line as a fold leaves it, 32 bytes however long the line:
// where it lies, where the update lines about it that count lie, and the
// little its callers need without reading it again.
class FoldedLine {
 public:
  int64_t size = -1;  // its "size"; -1 when absent or negative
  uint32_t uid = 0;   // 0 when absent or out of range

  uint64_t at() const { return join(at_hi_, at_lo_); }
  // The last update line about it (its flags), and the last one of them
  // that named a file (its file); kNoLine when none.
  uint64_t flags_at() const { return join(flags_hi_, flags_lo_); }
  uint64_t file_at() const { return join(file_hi_, file_lo_); }
  void set_at(uint64_t at) { split(at, &at_hi_, &at_lo_); }
  void set_flags_at(uint64_t at) { split(at, &flags_hi_, &flags_lo_); }
  void set_file_at(uint64_t at) { split(at, &file_hi_, &file_lo_); }

 private:
  static uint64_t join(uint16_t hi, uint32_t lo) { return uint64_t{hi} << 32 | lo; }
  static void split(uint64_t v, uint16_t *hi, uint32_t *lo) {
    *hi = static_cast<uint16_t>(v >> 32);
    *lo = static_cast<uint32_t>(v);
  }
  uint32_t at_lo_ = 0, flags_lo_ = static_cast<uint32_t>(kNoLine), file_lo_ = static_cast<uint32_t>(kNoLine);
  uint16_t at_hi_ = 0, flags_hi_ = static_cast<uint16_t>(kNoLine >> 32), file_hi_ = static_cast<uint16_t>(kNoLine >> 32);

 public:
  bool flags_known = false;  // from its own "flags" or an update line
};
static_assert(sizeof(FoldedLine) == 32, "a folded line is 32 bytes");

// Folded lines in a container that grows without moving what it holds, so
// that growing never needs twice the room.
using FoldedLines = std::deque<FoldedLine>;

// Which message lines a fold keeps.
enum class FoldKeep {
  // Every message line, in the manifest's order (verification and the
  // statistics count each).
  kEveryLine,
  // The last message line of each valid UID (a repeated one replaces the
  // earlier, with the updates before it), ascending by UID; lines without
  // a valid UID are passed over.
  kLastPerUid,
};

// The one pass over a manifest every reader makes: reads the lines of fd
// (from its current position) into *out as keep says, applying each flags
// update line to the last message line before it about its UID (an update
// about no such line changes nothing). on_line, when given, sees every
// line first, parsed and as it is. On failure *out holds what was read.
using ManifestLineFn = std::function<void(const ManifestLine &line, std::string_view text)>;
ManifestRead fold_manifest(int fd, FoldKeep keep, FoldedLines *out, const ManifestLineFn &on_line = {});

// Reads lines of a folded manifest again by their offsets, through a
// window of the file: lines asked for in ascending order cost one read a
// window, whatever their number.
class ManifestLines {
 public:
  // fd stays the caller's; end is the length the fold read (lines after
  // it are not the fold's).
  ManifestLines(int fd, uint64_t end) : fd_(fd), end_(end) {}
  // The line at offset at, without its LF, valid until the next call. 0,
  // an errno, or kManifestChanged when no line of the fold is there.
  int line_at(uint64_t at, std::string_view *line);
  // The message a folded line says as its manifest lines say it now: its
  // message line with the flags and file of the update lines the fold
  // found, those read through updates when given (so that they do not
  // move this window). 0, or as line_at.
  int message(const FoldedLine &f, ManifestLine *out, ManifestLines *updates = nullptr);

 private:
  int fd_;
  uint64_t end_;
  std::string buf_;
  uint64_t buf_at_ = 0;  // the offset of buf_[0]
};

// A flags update line, ending in LF; file only when not empty.
std::string flags_update_line(std::string_view folder, uint32_t uid, const std::vector<std::string> &flags,
                              int64_t at, std::string_view file = {});

// Whether two flag lists name the same set, system flags and keywords alike
// compared without regard to ASCII case and order, \Recent ignored.
bool same_flags(const std::vector<std::string> &a, const std::vector<std::string> &b);

}  // namespace ej::exporter
