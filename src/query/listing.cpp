// The folder listing: LIST "" "*" into s_list, and for the C interface every
// folder with its message count and UID range, as one JSON array of any length, in a
// buffer that grows with it. The folders' statistics are read with their
// commands pipelined (folder_counts).
#include <ej.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/boundary.h"
#include "core/command.h"
#include "core/error.h"
#include "core/jsonout.h"
#include "query/folders.h"

namespace ej::query {

using namespace ej::core;

namespace {

std::string out;

}  // namespace

int list_folders(EjCmd *cmd) {
  s_list.clear();
  std::vector<EjListEntry> listed;
  CmdOptions opt;
  // Records are parsed as they arrive, each with its own literal, so a name
  // sent as a literal is not lost and the line limit of one answer does not
  // apply.
  opt.on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    if (std::strncmp(line, "* LIST", 6) != 0) return;
    EjListEntry e;
    parse_list_line(line, &e, lit, lit_len);
    if (!e.name.empty()) listed.push_back(std::move(e));
  };
  if (cmd_run(cmd, "LIST \"\" \"*\"", opt) != 0) return -1;
  s_list = std::move(listed);
  return 0;
}

namespace {

const char *folders_json() {
  out.clear();
  s_list.clear();
  CmdPtr cmd = query_cmd();
  if (!cmd || list_folders(cmd.get()) != 0) return out.c_str();

  // A name that cannot be sent back is listed without statistics: what it
  // shows would open another folder.
  std::vector<std::string_view> names;
  std::vector<std::size_t> of;
  for (std::size_t i = 0; i < s_list.size(); i++) {
    if (s_list[i].refusal) continue;
    names.push_back(s_list[i].name);
    of.push_back(i);
  }
  std::vector<FolderCounts> counts;
  // A lost connection is an error, not a list of empty folders.
  if (folder_counts(cmd->c, names, &counts) != 0) return out.c_str();
  std::vector<FolderCounts> stats(s_list.size());
  for (std::size_t k = 0; k < of.size(); k++) stats[of[k]] = counts[k];

  std::string text = "[";
  for (std::size_t i = 0; i < s_list.size(); i++) {
    const FolderCounts &f = stats[i];
    if (i) text += ',';
    text += "{\"name\":\"";
    json_escape(text, s_list[i].name);
    // The listing measures neither sizes nor dates.
    text += "\",\"count\":" + std::to_string(f.count) + ",\"uid_min\":" + std::to_string(f.uid_min) +
            ",\"uid_max\":" + std::to_string(f.uid_max) + ",\"total_bytes\":0,\"oldest\":\"\",\"newest\":\"\"}";
  }
  text += "]";
  out = std::move(text);
  return out.c_str();
}

}  // namespace

}  // namespace ej::query

extern "C" EJ_EXPORT const char *ej_folders_json(void) {
  return ej::core::guarded<const char *>("", [] { return ej::query::folders_json(); });
}
