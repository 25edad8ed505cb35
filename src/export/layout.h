// The layout of an export directory: where a message's .eml file goes, and
// the manifest line that describes it. The archive writer, the recovery of
// an interrupted run and verification all follow these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::exporter {

inline constexpr const char *kManifestName = "manifest.jsonl";
inline constexpr const char *kCheckpointName = "resume.json";
inline constexpr const char *kMboxName = "all.mbox";
inline constexpr const char *kLockName = ".ej.lock";

// What the manifest line and the mbox separator of one message say about it.
struct MessageInfo {
  uint32_t uid = 0;
  std::string date;     // the server's INTERNALDATE text
  int64_t ts = -1;      // the same instant in Unix seconds, -1 unknown
  std::string from;     // the From header value
  std::string subject;  // the Subject header value
  // The flags and keywords the server gave with the message (\Recent left
  // out), in its order; flags_known false for a message whose flags were
  // not read (archives of earlier versions), and then no "flags" key.
  bool flags_known = false;
  std::vector<std::string> flags;
};

// The .eml path relative to dir: "uid-N.eml", or "YYYY-MM/uid-N.eml" when
// naming contains "YYYY" (any case), from the message's server date
// (1970-01 when it has none).
std::string eml_rel_name(const char *naming, uint32_t uid, std::string_view date);

// One manifest line, keys in their fixed order, ending in LF: uid, folder,
// file, sha256, size, from, subject, date, ts, then flags when known.
std::string manifest_line(std::string_view folder, const MessageInfo &m, std::string_view rel, const char *sha256,
                          std::size_t size);

// A JSON array of flag names: ["\\Seen","$label"].
void append_flags_json(std::string &out, const std::vector<std::string> &flags);

}  // namespace ej::exporter
