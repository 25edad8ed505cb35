// The target folder as a restore sees it on the connection: whether it
// exists (and creating it), its STATUS numbers, the Message-IDs and sizes
// of what it already holds, and the digests of its messages from a UID on.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace ej::restore {

struct TargetStatus {
  int64_t messages = 0;
  uint32_t uidnext = 0;
  uint32_t uidvalidity = 0;
};

// Each of these runs its commands on the connection, which the calling
// thread must own; 0, or -1 with the error set (the transport's text, or
// the server's words after ": " where it refused).

// Whether LIST names folder exactly.
int target_exists(const std::string &folder, bool *exists);
// CREATE. "cannot create folder <f>: ..." on a refusal.
int target_create(const std::string &folder);
// STATUS (MESSAGES UIDNEXT UIDVALIDITY).
int target_status(const std::string &folder, TargetStatus *st);

// The key the duplicate check compares: Message-ID, LF, size.
std::string duplicate_key(const std::string &message_id, int64_t size);
// Opens folder and collects duplicate_key of every message that has a
// Message-ID.
int target_keys(const std::string &folder, std::unordered_set<std::string> *keys);
// Opens folder and hashes every message with a UID of at least from (its
// bytes streamed, never held whole): the SHA-256 digests in UID order.
int target_digests(const std::string &folder, uint32_t from, std::vector<std::string> *digests);

}  // namespace ej::restore
