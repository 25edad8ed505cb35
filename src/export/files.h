// File helpers shared by the export and verification: paths that are never
// shortened, directory creation, and reading a file line by line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace ej::exporter {

using ej::core::path_join;

// Creates path and every missing level above it with mode (private to the
// user by default: an archive holds mail). 0, or the errno of the first
// level that could not be made.
int mkdirs(const char *path, unsigned mode = 0700);


// Calls fn with every line read from fd (its LF removed), read whole
// whatever its length; lines longer than max_line are skipped, so memory
// stays bounded. 0, or the errno of a failed read.
int for_each_line(int fd, const std::function<void(std::string &line)> &fn, std::size_t max_line = 16 * 1024 * 1024);


}  // namespace ej::exporter
