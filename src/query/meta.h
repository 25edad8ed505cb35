// Reading message metadata out of FETCH answers: the UID, RFC822.SIZE,
// INTERNALDATE, FLAGS and MODSEQ items wherever the server places them, and the attachment
// class of a fetched header block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace ej::query
