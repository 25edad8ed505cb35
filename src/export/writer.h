// Writing one exported message: its .eml file, its all.mbox record, its UID
// in the completed set and its manifest.jsonl line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "export/job.h"
#include "query/search.h"

namespace ej::exporter {

// The .eml path relative to dir: "uid-N.eml", or "YYYY-MM/uid-N.eml" when
// naming contains "YYYY" (any case), from the message's server date
// (1970-01 when it has none).
std::string eml_rel_name(const char *naming, const ej::query::EjMsg &msg);

// One manifest line, keys in their fixed order, ending in LF.
std::string manifest_line(const EjJob &job, const ej::query::EjMsg &msg, const std::string &rel, const char *sha256,
                          std::size_t size);

// Appends one all.mbox record: "From <sender> <now>\r\n", then the message
// with ">" before every line that begins with "From ".
void mbox_append(std::FILE *mbox, const ej::query::EjMsg &msg, const char *data, std::size_t len, int64_t now);

// Fetches and writes one message (see the protocol in writer.cpp). 0 when
// written; -1 with the last error set, the completed set and the manifest
// untouched, so the message may be tried again.
int export_one(EjJob &job, const ej::query::EjMsg &msg, char *path_out, std::size_t path_cap);

}  // namespace ej::exporter
