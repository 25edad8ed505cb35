// Reading message metadata out of FETCH answers: the UID, RFC822.SIZE,
// INTERNALDATE, FLAGS and MODSEQ items wherever the server places them, the
// attachment class of a fetched header block, and the return data of an
// ESEARCH answer with the UID sets it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ej::query {

struct FetchItems {
  bool have_uid = false;
  bool have_size = false;
  bool have_date = false;
  uint32_t uid = 0;
  int64_t size = 0;
  char date[64] = {0};  // INTERNALDATE without its quotes, cut to 63
  // FLAGS: the names in the server's order, \Recent left out.
  bool have_flags = false;
  std::vector<std::string> flags;
  // MODSEQ (RFC 7162), when the server sends it.
  bool have_modseq = false;
  uint64_t modseq = 0;
};

// Parses the item list of one "* n FETCH (...)" line, in any order. Literal
// values were taken out of the line by the reader and read as empty. False
// when the line is not a FETCH response.
bool parse_fetch_items(const char *line, FetchItems *out);

// Whether needle occurs in hay[len], ASCII case-insensitive.
bool contains_ci(const char *hay, std::size_t len, const char *needle);

// 1: the block names multipart/mixed or "attachment"; 0: otherwise it names
// multipart/alternative; -1: neither, or no block.
int att_class(const char *block, std::size_t len);

// The return data of one ESEARCH response, such as
// "* ESEARCH (TAG "EJ0004") UID MIN 4 MAX 9 ALL 4:7,9". A number out of range
// counts as absent; data of other names is passed over.
struct EsearchData {
  std::string_view tag;  // the correlator's tag; empty without one
  bool uid = false;      // the numbers are UIDs
  std::optional<uint32_t> min, max;
  bool have_all = false;
  std::string_view all;  // the ALL sequence set as sent
};

// False when line is not an ESEARCH response.
bool parse_esearch(std::string_view line, EsearchData *out);

// Appends the UIDs of a sequence set from an answer ("4:7,9,20:15", a range
// in either order) that lie in lo..hi (hi < 0: no upper end), in the set's
// order. A part that names no UID ("*", 0, past 2^32 - 1, not a number) is
// passed over. At most *room UIDs are appended, *room going down by each:
// false, with nothing more appended, when the set names more than that
// (a compact set can name billions of UIDs in a few bytes).
bool append_uid_set(std::string_view set, int64_t lo, int64_t hi, std::size_t *room, std::vector<uint32_t> *out);

}  // namespace ej::query
