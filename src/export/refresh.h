// Reading again the flags of the messages an export directory holds, before
// a run adds new ones: the server's flags are compared with what the
// manifest says, and each message whose flags changed gets an update line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/command.h"

#include "export/job.h"
#include "query/folders.h"

namespace ej::exporter {

// A UID set in one command is at most this long, so that the command line
// stays under the 8192 octets every server is expected to accept.
inline constexpr std::size_t kMaxUidSetText = 8000;
// The messages one command asks about, which bounds the records of one
// answer.
inline constexpr std::size_t kRefreshUids = 50000;

// Ascending UIDs as IMAP UID sets ("1:5,7"), in order, each at most
// max_text bytes long and naming at most max_uids UIDs.
inline std::vector<std::string> uid_set_pieces(const uint32_t *uids, std::size_t n,
                                               std::size_t max_text = kMaxUidSetText,
                                               std::size_t max_uids = kRefreshUids) {
  return ej::core::imap_uid_set_pieces(uids, n, max_text, max_uids);
}

// With job.refresh_flags, reads the flags of every committed message again
// (only those changed since the checkpoint's mod-sequence where the folder
// keeps mod-sequences and every flag is known) and records those that
// changed or were unknown; counts them in job.flags_updated. Then, or for
// a directory that holds no message yet, the checkpoint's mod-sequence
// becomes info's HIGHESTMODSEQ (taken when the folder was opened, before
// any flag was read). 0 (also when a cancel stopped it), or -1 with
// job.err set.
int refresh_flags(EjJob &job, ArchiveWriter &w, const ej::query::SelectInfo &info);

}  // namespace ej::exporter
