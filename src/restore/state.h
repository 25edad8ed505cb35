// The restore checkpoint, restore.json in the archive directory: for each
// target (host, port, user and folder) the folder's UIDVALIDITY, the
// archive UIDs restored there, and the target's UIDNEXT before the commands
// that were in flight when it was written. This file fixes its format and
// replaces it durably.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::restore {

inline constexpr const char *kStateName = "restore.json";
// Files larger than this are not read as a checkpoint.
inline constexpr long kMaxStateBytes = 64L * 1024 * 1024;

struct TargetEntry {
  std::string host;
  int port = 0;
  std::string user;
  std::string folder;
  uint32_t uidvalidity = 0;
  // Every target message of a command not yet recorded here has a UID at
  // or above this one: on resume, those are the ones to look at.
  uint32_t uidnext = 0;
  std::vector<uint32_t> restored;  // archive UIDs, ascending, no repeats
  std::vector<uint32_t> skipped;   // already there (Message-ID and size)
  // Written while commands may be in flight: the run that wrote it may
  // have ended without their answers, and a server can still be storing
  // what it had received when the connection went.
  bool in_flight = false;
};

struct RestoreState {
  std::vector<TargetEntry> targets;
};

// Reads a checkpoint text; false (and *out empty) when it is not a JSON
// object with a "targets" array. Entries without a host, user or folder
// are passed over.
bool state_parse(std::string_view text, RestoreState *out);
// One line: {"targets":[{"host":"h","port":993,"user":"u","folder":"f",
// "uidvalidity":N,"uidnext":N,"restored":[...],"skipped":[...]}]} and LF,
// with ,"in_flight":true after "skipped" when set.
std::string state_text(const RestoreState &s);

// The entry of this target, or null.
TargetEntry *state_find(RestoreState &s, std::string_view host, int port, std::string_view user,
                        std::string_view folder);

// Reads dir_fd's restore.json: an absent, unreadable, oversized or invalid
// file reads as no targets (a restore then starts over, with the rule for
// a folder that holds messages).
RestoreState state_load(int dir_fd);

// Replaces restore.json durably: restore.json.tmp written (0600, created
// exclusively after a stale one is removed) and synced, renamed over
// restore.json, the directory synced. 0, or -1 with "cannot write
// <dir>/restore.json: <reason>" (or "cannot sync ...", "cannot rename ...").
int state_save(int dir_fd, const std::string &dir, const RestoreState &s);

}  // namespace ej::restore
