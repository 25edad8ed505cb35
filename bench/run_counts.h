// What a measured run of the ej program left to count, read from outside:
// the commands and literal bytes its protocol trace shows, and the messages
// its export directory holds on the disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ej::bench {

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a protocol trace shows: the command lines sent ("C: ") and the
// literal bytes received (each "{N}" on an "S: " line).
struct TraceCounts {
  long long commands = 0, literal_bytes = 0;
};

inline TraceCounts count_trace(const std::string &path) {
  TraceCounts c;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("C: ", 0) == 0) c.commands++;
    if (line.rfind("S: ", 0) != 0) continue;
    for (std::size_t at = line.find('{'); at != std::string::npos; at = line.find('{', at + 1)) {
      std::size_t close = line.find('}', at);
      if (close == std::string::npos || close == at + 1) continue;
      std::string digits = line.substr(at + 1, close - at - 1);
      if (digits.find_first_not_of("0123456789") == std::string::npos) c.literal_bytes += std::stoll(digits);
    }
  }
  return c;
}

// What an export directory holds, counted on the disk: message files
// (uid-N.eml anywhere, or the files of a Maildir's cur/) and the message
// lines of its manifests (update lines left out), over its subdirectories
// too for a batch.
struct OnDisk {
  long long files = 0, manifest_lines = 0;
};

inline OnDisk count_on_disk(const std::string &dir) {
  namespace fs = std::filesystem;
  OnDisk d;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    bool in_cur = it->path().parent_path().filename() == "cur";
    if (in_cur || (name.rfind("uid-", 0) == 0 && name.size() > 4 && name.ends_with(".eml"))) d.files++;
    if (name == "manifest.jsonl") {
      std::istringstream in(slurp(it->path().string()));
      for (std::string line; std::getline(in, line);)
        if (line.find("\"sha256\"") != std::string::npos) d.manifest_lines++;
    }
  }
  return d;
}

}  // namespace ej::bench
