// The layout of an export directory: where a message's file goes (.eml or
// a Maildir name that carries its flags), and the manifest line that
// describes it. The archive writer, the recovery of an interrupted run and
// verification all follow these names.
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

// A Maildir directory's subdirectories: messages go to cur/ (they carry
// their flags, so none is new to a mail reader), temporaries to tmp/.
inline constexpr const char *kMaildirCur = "cur";
inline constexpr const char *kMaildirNew = "new";
inline constexpr const char *kMaildirTmp = "tmp";

// The unique part of a message's Maildir name, the same for a UID of a
// UIDVALIDITY whatever its flags: "<ts>.U<uid>V<uidvalidity>.ej" (ts the
// internal date in Unix seconds, 0 when unknown).
std::string maildir_unique(int64_t ts, uint32_t uid, uint32_t uidvalidity);

// The info suffix for these flags: ":2," then a letter for each flag
// Maildir knows, in ASCII order (D \Draft, F \Flagged, P $Forwarded,
// R \Answered, S \Seen, T \Deleted; case ignored). Other keywords have no
// letter: the manifest keeps them.
std::string maildir_info(const std::vector<std::string> &flags);

// The message's Maildir path relative to dir: "cur/<unique><info>", its
// flags' letters only when they are known.
std::string maildir_rel_name(const MessageInfo &m, uint32_t uidvalidity);

// rel ("cur/<unique>:2,S") with the same directory and unique part and the
// info suffix of flags instead of its own; a name without a suffix gets one.
std::string maildir_rename(std::string_view rel, const std::vector<std::string> &flags);

// The UID (and UIDVALIDITY, when uidvalidity is not null) of a file name
// maildir_unique made, with or without a directory and an info suffix;
// 0 for any other name.
uint32_t maildir_name_uid(std::string_view name, uint32_t *uidvalidity = nullptr);

// One manifest line, keys in their fixed order, ending in LF: uid, folder,
// file, sha256, size, from, subject, date, ts, then flags when known.
std::string manifest_line(std::string_view folder, const MessageInfo &m, std::string_view rel, const char *sha256,
                          std::size_t size);

// A JSON array of flag names: ["\\Seen","$label"].
void append_flags_json(std::string &out, const std::vector<std::string> &flags);

}  // namespace ej::exporter
