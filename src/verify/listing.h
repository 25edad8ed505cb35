// What an export directory holds besides its manifest, as verification sees
// it: the message files on the disk and the UIDs the checkpoint vouches for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::verify {

// The regular files ending in ".eml" in dir and in its direct
// subdirectories, each by its name relative to dir as the manifest writes it
// ("uid-7.eml", "2024-01/uid-7.eml"), ascending. Names beginning with '.'
// (files and directories) are passed over, links are not followed; an
// unreadable directory adds nothing.
std::vector<std::string> list_eml_files(const char *dir);

// The UIDs dir/resume.json lists under "completed", ascending and without
// repeats; entries that are not UIDs are passed over. Empty when the file is
// absent, empty, not a regular file, larger than the checkpoint limit or not
// a JSON object with a "completed" array.
std::vector<int64_t> checkpoint_uids(const char *dir);

// N when the last part of a relative name is "uid-N.eml" (N decimal digits
// within the UID range), else 0.
int64_t uid_of_name(std::string_view rel);

}  // namespace ej::verify
