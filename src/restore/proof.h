// The round-trip proof of a restore: the target folder is exported again
// with the library's own export engine into a private temporary directory,
// and what it holds is compared with the archive, message by message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/events.h"
#include "restore/source.h"

namespace ej::restore {

struct ProofDifference {
  uint32_t uid = 0;         // in the archive (0 for an extra message)
  uint32_t target_uid = 0;  // in the target folder (0 for a missing one)
  std::string what;         // "flags", "date", "missing" or "extra"
  // For "flags": both lists as JSON arrays; for "date": both texts.
  std::string archive, target;
};

struct ProofResult {
  int64_t restored = 0;   // archive messages found in the target
  int64_t identical = 0;  // ... with the same flags and instant
  int64_t differing = 0;
  int64_t missing = 0;    // archive messages not in the target
  int64_t extra = 0;      // target messages not from the archive
  std::vector<ProofDifference> differences;  // at most kMaxDifferences
};

inline constexpr std::size_t kMaxDifferences = 1000;

// Pairs the messages of both sides by SHA-256 (where a digest repeats,
// the pairs whose flags and date agree first), and compares each pair's
// flags (as sets, \Recent ignored; not when the archive does not know
// them) and the instant of its INTERNALDATE (the zone applied: servers
// keep the instant, not always the zone; not when the archive's date is
// no valid date-time). Differences are listed in the archive's order,
// then the extra messages ascending by UID. Each side is held as 8 bytes
// a message, and its messages are loaded as their digests come up. 0 with
// *out filled, or -1 with the error of a load.
int compare_messages(MessageSource &archive, MessageSource &target, ProofResult *out);

// The proof as JSON: {"restored":n,"identical":n,"differing":n,"missing":n,
// "extra":n,"differences":[{"uid":n,"target_uid":n,"what":"flags",
// "archive":[...],"target":[...]},...]}; differences that would pass
// kMaxProofBytes are left out, the counts stay complete.
inline constexpr std::size_t kMaxProofBytes = 192 * 1024;
std::string proof_json(const ProofResult &p);

// What the proof's export may be told while it runs.
struct ProofControl {
  const ej::core::StateCell *cancel;
  const ej::core::StateCell *pause;
  ej::core::StateCell *state;  // shows 3 while the export is paused, else 1
};

// Exports folder (the calling thread owns the connection) into a fresh
// directory under $TMPDIR (or /tmp), reads its manifest, removes the
// directory, and compares; the host's search result is not touched. 0 with *out filled; 1 when a cancel stopped it;
// -1 with the error set ("proof: ..." and the reason).
int run_proof(const std::string &folder, MessageSource &archive, const ProofControl &ctl, ProofResult *out);

}  // namespace ej::restore
