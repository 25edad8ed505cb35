// The resume checkpoint of an export directory, resume.json: what a run has
// committed (every exported UID), the folder and UIDVALIDITY it belongs to,
// how much of all.mbox it covers and as of which mod-sequence the flags of
// its messages are known. This file fixes its format; the
// archive writer reads and replaces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::exporter {

// Files larger than this are not read as a checkpoint.
inline constexpr long kMaxCheckpointBytes = 64L * 1024 * 1024;

struct Checkpoint {
  bool has_folder = false;
  std::string folder;
  uint32_t last_uid = 0;           // the highest committed UID
  std::vector<uint32_t> completed; // ascending, no repeats
  uint32_t uidvalidity = 0;        // 0: none recorded
  int64_t mbox_bytes = -1;         // length of all.mbox it covers; -1 unknown
  int64_t manifest_bytes = -1;     // length of manifest.jsonl it covers; -1 unknown
  // The flags of every archived message are known as of this mod-sequence
  // of the folder (0: not known for all of them).
  uint64_t highestmodseq = 0;
  // The archive holds every message of the folder whose UID lies below
  // this one (or the server expunged it): the folder's UIDNEXT when a run
  // that planned the whole folder ended complete. A later run with the
  // folder's UIDNEXT still there has nothing new to ask for, and with a
  // higher one asks only for the UIDs from here on. 0: not known.
  uint32_t uidnext = 0;
  // The bytes of the committed messages' files, so that a summary of the
  // archive needs no pass over its manifest; -1 not known (a checkpoint of
  // an earlier version, or an archive kept without a manifest).
  int64_t archived_bytes = -1;
  // The run that wrote it ended cleanly: no temporary file, no message
  // placed but not committed and no file under two names can be in the
  // directory, so the next run need not look through it. A run clears it
  // (durably) before it places anything.
  bool clean = false;
};

// Reads a checkpoint text. False when it is empty, not JSON or not an object
// with at least one member (the file then counts as absent). Numbers are cut
// to their low 32 bits, other values in "completed" give 0; the list is
// sorted and freed of repeats.
bool checkpoint_parse(std::string_view text, Checkpoint *out);

// One line, keys in this order:
//   {"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]}
// then ,"uidvalidity":N when known, ,"mbox_bytes":N when an all.mbox is
// kept, ,"manifest_bytes":N when a manifest is, ,"highestmodseq":N when
// known, ,"uidnext":N when known, ,"archived_bytes":N when known and
// ,"clean":true after a clean end, before the closing brace.
std::string checkpoint_text(const Checkpoint &c, int64_t done, int64_t total);

}  // namespace ej::exporter
