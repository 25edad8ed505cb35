// Reading manifest.jsonl: one JSON object a line. A message line names a
// committed message (uid, folder, file, sha256, size, from, subject, date,
// ts and, from this version on, flags). A flags update line, appended when
// the flags of an archived message are read again, says what they are now:
//   {"uid":12,"folder":"INBOX","update":"flags","flags":["\\Seen"],"at":T}
// (T the Unix time of the reading), with "file" after "update" when the
// message's file was renamed with it (a Maildir name carries its flags).
// The last line about a UID says its flags; earlier archives have no flags
// at all, which reads as unknown. Every reader of the manifest (recovery,
// verification, statistics, restore) reads lines through this file.
#pragma once

#include <cstdint>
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

// The message lines of a manifest read from fd, each with the flags (and
// file name) of the last update line about its UID applied, ascending by
// UID; a repeated message line replaces the earlier one. Lines that are
// neither kind, and lines without a valid UID, are passed over. from,
// subject and folder are left empty (none of the fold's readers needs
// them, and an archive's worth of them is memory). 0, or the errno of a
// failed read.
int fold_manifest(int fd, std::vector<ManifestLine> *out);

// A flags update line, ending in LF; file only when not empty.
std::string flags_update_line(std::string_view folder, uint32_t uid, const std::vector<std::string> &flags,
                              int64_t at, std::string_view file = {});

// Whether two flag lists name the same set, system flags and keywords alike
// compared without regard to ASCII case and order, \Recent ignored.
bool same_flags(const std::vector<std::string> &a, const std::vector<std::string> &b);

}  // namespace ej::exporter
