// File helpers of the export: paths that are never shortened, directory
// creation, SHA-256 digests, a synced write, and the whole-file replace
// (temporary file, flush, fsync, rename) behind manifest.jsonl and
// resume.json.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace ej::exporter {

using ej::core::path_join;

// Creates path and every missing level above it (mode 0755); failures are
// left for the later file open to report.
void mkdirs(const char *path);
inline void ensure_dir(const char *dir) { mkdirs(dir); }

// SHA-256 of data as 64 lowercase hex digits and a NUL in hexout[65].
void sha256_hex(const void *data, std::size_t len, char *hexout);

// Writes len bytes to path (created or truncated), flushed and synced to the
// disk before it returns 0; -1 when the file cannot be opened or written.
// *opened tells the two failures apart.
int write_synced(const char *path, const void *data, std::size_t len, bool *opened = nullptr);

// Calls fn with every line of f (its LF removed), read whole whatever its
// length; lines longer than max_line are skipped. False on a read error.
bool for_each_line(std::FILE *f, const std::function<void(std::string &line)> &fn,
                   std::size_t max_line = 16 * 1024 * 1024);

// Replaces path whole: write() fills "<path>.tmp", which is flushed, synced,
// closed and renamed over path, and the directory entry is synced. -1 (path
// untouched) when the temporary file cannot be made or write() fails.
int replace_file(const char *path, const std::function<bool(std::FILE *)> &write);

}  // namespace ej::exporter
