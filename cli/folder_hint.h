// Help for the folder and directory a command names: the folders closest to
// a name the server does not know, and whether an export directory can be
// written before anything is fetched.
#pragma once

#include <string>
#include <vector>

namespace ej::cli {

// Folder names (server form) of names that are close to want (server
// form): the same name in another place of the hierarchy, or a few typing
// errors away; at most three, closest first.
std::vector<std::string> closest_folders(const std::string &want, const std::vector<std::string> &names);

// The hint for a folder the server refused to open, listing the closest
// folders on the connection; "" when the connection cannot list them.
std::string missing_folder_hint(const std::string &want);

// Throws a Failure when dir cannot be used as an export directory: it is
// not a directory, or it (or, when missing, the directory it would be made
// in) cannot be written.
void check_export_dir(const std::string &dir);

}  // namespace ej::cli
