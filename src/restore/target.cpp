// The restore's questions to the target folder: LIST, CREATE and STATUS,
// and the two fetches over what it holds (headers for the duplicate check,
// whole messages hashed as they stream for a resumed run).
#include "restore/target.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "core/command.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/numbers.h"
#include "core/text.h"
#include "query/folders.h"
#include "query/meta.h"
#include "restore/source.h"

namespace ej::restore {

using namespace ej::core;

namespace {

// The failure text of a command: the transport's, or the server's words.
void command_failed(const char *what, const std::string &folder, int rc, const EjCmd &c) {
  char why[kErrCap];
  copy_cut(why, rc < 0 ? s_last_error : server_text(c.completion).c_str());
  set_err("%s %s: %s", what, folder.c_str(), why);
}

int64_t number_after(std::string_view list, std::string_view key) {
  for (std::size_t at = 0; (at = list.find(key, at)) != std::string_view::npos; at += key.size()) {
    if (at > 0 && list[at - 1] != '(' && list[at - 1] != ' ') continue;
    std::string_view rest = list.substr(at + key.size());
    if (rest.empty() || rest[0] != ' ') continue;
    rest.remove_prefix(1);
    if (auto n = parse_count(rest.substr(0, rest.find_first_not_of("0123456789")))) return *n;
  }
  return -1;
}

// Streams message literals into a digest.
class HashSink : public LiteralSink {
 public:
  bool begin(std::string_view line, std::size_t) override {
    if (line.size() < 8 || line[0] != '*') return false;
    sha_.reset();
    open_ = true;
    return true;
  }
  void data(const uint8_t *b, std::size_t n) override { sha_.update(b, n); }
  void end(bool complete) override {
    open_ = false;
    if (!complete) return;
    sha_.finish_hex(hex_);
    ready_ = true;
  }
  // The digest of the literal just read, once.
  bool take(std::string *out) {
    if (!ready_) return false;
    ready_ = false;
    *out = hex_;
    return true;
  }

 private:
  Sha256 sha_;
  bool open_ = false, ready_ = false;
  char hex_[65] = {0};
};

// A command record on the connection; null with "oom" set.
CmdPtr new_cmd() {
  CmdPtr cmd = cmd_new(&s_conn);
  if (!cmd) set_err("oom");
  return cmd;
}

// Opens folder and runs the fetch text over its messages, each record to
// opt; 0 (nothing sent) for an empty folder.
int fetch_from(const std::string &folder, const std::string &text, const CmdOptions &opt) {
  CmdPtr cmd = new_cmd();
  if (!cmd) return -1;
  int64_t count = 0;
  if (ej::query::imap_select(cmd.get(), folder.c_str(), &count) != 0) return -1;
  if (count == 0) return 0;
  int rc = cmd_run(cmd.get(), text, opt);
  if (rc != 0) {
    command_failed("cannot read the messages of folder", folder, rc, *cmd);
    return -1;
  }
  return 0;
}

}  // namespace

int target_exists(const std::string &folder, bool *exists) {
  *exists = false;
  CmdPtr cmd = new_cmd();
  if (!cmd) return -1;
  CmdOptions opt;
  opt.on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    if (std::strncmp(line, "* LIST", 6) != 0) return;
    ej::query::EjListEntry e;
    ej::query::parse_list_line(line, &e, lit_len ? lit : nullptr, lit_len);
    if (folder == e.name) *exists = true;
  };
  int rc = cmd_run(cmd.get(), "LIST \"\" \"" + imap_quote(folder) + "\"", opt);
  if (rc != 0) {
    command_failed("cannot look up folder", folder, rc, *cmd);
    return -1;
  }
  return 0;
}

int target_create(const std::string &folder) {
  CmdPtr cmd = new_cmd();
  if (!cmd) return -1;
  int rc = cmd_exec(cmd.get(), "CREATE \"%s\"", imap_quote(folder).c_str());
  if (rc != 0) {
    command_failed("cannot create folder", folder, rc, *cmd);
    return -1;
  }
  return 0;
}

int target_status(const std::string &folder, TargetStatus *st) {
  *st = TargetStatus{};
  CmdPtr cmd = new_cmd();
  if (!cmd) return -1;
  bool seen = false;
  CmdOptions opt;
  opt.on_record = [&](const char *line, const char *, std::size_t) {
    if (strncasecmp(line, "* STATUS ", 9) != 0) return;
    // The numbers are in the last parenthesised list; the name before it
    // may hold anything.
    std::string_view l(line);
    std::size_t open = l.rfind('(');
    if (open == std::string_view::npos) return;
    std::string_view list = l.substr(open);
    int64_t m = number_after(list, "MESSAGES"), n = number_after(list, "UIDNEXT"), v = number_after(list, "UIDVALIDITY");
    if (m >= 0) st->messages = m;
    if (n > 0 && n <= UINT32_MAX) st->uidnext = static_cast<uint32_t>(n);
    if (v > 0 && v <= UINT32_MAX) st->uidvalidity = static_cast<uint32_t>(v);
    seen = true;
  };
  int rc = cmd_run(cmd.get(), "STATUS \"" + imap_quote(folder) + "\" (MESSAGES UIDNEXT UIDVALIDITY)", opt);
  if (rc != 0 || !seen) {
    if (rc == 0) {
      set_err("cannot read the status of folder %s: the server sent none", folder.c_str());
    } else {
      command_failed("cannot read the status of folder", folder, rc, *cmd);
    }
    return -1;
  }
  return 0;
}

std::string duplicate_key(const std::string &message_id, int64_t size) {
  return message_id + "\n" + std::to_string(size);
}

int target_keys(const std::string &folder, std::unordered_set<std::string> *keys) {
  CmdOptions opt;
  opt.on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    ej::query::FetchItems it;
    if (!ej::query::parse_fetch_items(line, &it) || !it.have_size || !lit_len) return;
    std::string id = message_id_of(std::string_view(lit, lit_len));
    if (!id.empty()) keys->insert(duplicate_key(id, it.size));
  };
  return fetch_from(folder, "UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", opt);
}

int target_digests(const std::string &folder, uint32_t from, std::vector<std::string> *digests) {
  digests->clear();
  HashSink sink;
  CmdOptions opt;
  opt.sink = &sink;
  opt.message = true;
  opt.on_record = [&](const char *line, const char *, std::size_t) {
    std::string hex;
    bool have = sink.take(&hex);
    ej::query::FetchItems it;
    // "from:*" names the last message too when every UID is below from.
    if (have && ej::query::parse_fetch_items(line, &it) && it.have_uid && it.uid >= from)
      digests->push_back(std::move(hex));
  };
  return fetch_from(folder, "UID FETCH " + std::to_string(from) + ":* (UID BODY.PEEK[])", opt);
}

}  // namespace ej::restore
