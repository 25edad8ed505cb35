// Fuzz target: the parsers of untagged responses and server words: LIST
// lines (with and without a literal name), FETCH item lists, ESEARCH
// answers and the UID sets they carry, the search's reading of a header
// block (raw and decoded texts, attachment class) and its kept result,
// capability lists, the bounded number parser, and IMAP dates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/dates.h"
#include "core/numbers.h"
#include "query/folders.h"
#include "query/meta.h"
#include "query/search.h"

using namespace ej;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  // The first byte splits the input into a line and a literal.
  std::string text(reinterpret_cast<const char *>(data), size);
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  std::string line = text.substr(0, cut), lit = text.substr(cut);
  std::string line_z = line.c_str();  // as the reader hands it: up to a NUL

  query::EjListEntry e;
  query::parse_list_line(line_z.c_str(), &e);
  query::parse_list_line(line_z.c_str(), &e, lit.data(), lit.size());

  query::FetchItems it;
  query::parse_fetch_items(line_z.c_str(), &it);
  query::EjMeta meta;
  query::headers_from_block(lit.data(), lit.size(), &meta);
  query::SearchResults kept;
  query::EjMsg msg;
  msg.from = meta.from;
  msg.from_decoded = meta.from_decoded;
  msg.subject = meta.subject;
  msg.subject_decoded = meta.subject_decoded;
  msg.date = lit;
  kept.add(msg);
  kept[0];

  query::EsearchData es;
  if (query::parse_esearch(line, &es)) {
    // A room that a compact set of billions of UIDs cannot pass.
    std::vector<uint32_t> uids;
    std::size_t room = 1 << 16;
    query::append_uid_set(es.all, 1, -1, &room, &uids);
  }

  static core::EjConn conn;
  core::conn_note_capabilities(&conn, line);
  core::conn_has_capability(&conn, "ESEARCH");

  std::string_view rest = text;
  for (std::string_view w = core::next_word(&rest); !w.empty(); w = core::next_word(&rest)) {
    core::parse_uid(w);
    core::parse_u32(w);
    core::parse_count(w);
  }

  core::ej_parse_imap_date(line_z.c_str());
  core::ej_parse_yyyymmdd(line_z.c_str());
  return 0;
}
