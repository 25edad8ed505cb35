// The short subcommands: folders, probe, search, fetch (over a connection)
// and verify, stats (on an archive directory), each with human and JSON
// output.
#include "commands.h"

#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <ej.h>

#include "core/mutf7.h"
#include "folder_hint.h"
#include "output.h"
#include "settings.h"

namespace ej::cli {

// Folder names between the server's form and UTF-8 are the library's own
// conversion (src/core/mutf7.*), compiled into the program as well.
using namespace ej::core;

namespace {

// A stateless deleter lets unique_ptr release a document on every way out, a thrown Failure
// included. A yyjson_val points into its document, so the Doc has to outlive the values taken from
// it.
struct DocFree {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
// Mutable documents are a separate yyjson type with a free function of their own, so the read-only
// deleter cannot serve for them.
struct MutDocFree {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// Parses a JSON result of the library; a result that does not parse is a
// failure of its own.
Doc parse_result(const char *json, const char *what) {
  // The text must end in NUL, as its length is measured here. yyjson parses its own copy, so json
  // stays unchanged and the commands can still print it. An empty string does not parse and ends
  // in the Failure.
  Doc d(yyjson_read(json, std::strlen(json), 0));
  if (!d) throw Failure(std::string("unreadable ") + what + " from the library");
  return d;
}

// A missing key, a null object and a value that is not a number all give 0, so callers cannot tell
// absent from zero. A real number loses its fraction: 12.9 becomes 12.
long long num(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_num(v) ? static_cast<long long>(yyjson_get_num(v)) : 0;
}

// As with num, an absent key or a value of another type is no error but gives "". The result is a
// copy and may outlive the document.
std::string str(yyjson_val *obj, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s ? s : "";
}

// A folder name for people: decoded and terminal-safe.
std::string shown(const std::string &server_name) { return terminal_safe(mutf7_decode(server_name)); }

// Writes by length, so a NUL inside the text does not cut it short, and goes through the stdout
// buffer, so it keeps its order with other stdio output.
void print(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Zero is not a valid IMAP UID, so 0 and 0 can stand for "no messages" and print as "-". One
// message with UID 7 prints as "7-7".
std::string range(long long lo, long long hi) {
  if (lo == 0 && hi == 0) return "-";
  return std::to_string(lo) + "-" + std::to_string(hi);
}

// Message text for standard output: as it is for a file or pipe; on a
// terminal without CR and with other control characters made '?'.
std::string for_stdout(std::string_view s) {
  // Descriptor 1 is standard output. A redirected message keeps its bytes exactly, CRLF line ends
  // included.
  if (!isatty(1)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    // Only a CR directly before LF is dropped; a lone one falls through to the '?' rule.
    // "a\r\nb\rc" becomes "a\nb?c".
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; c is unsigned so that they
    // do not compare as negative and below 0x20. ESC (0x1b) becomes '?', which breaks up terminal
    // escape sequences.
    out.push_back((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return out;
}

// The folder an archive directory holds, readable: resume.json's "folder",
// or "" when there is no checkpoint to say (or it is past 64 MiB, as the
// library reads it).
std::string archived_folder(const std::string &dir) {
  // 64 << 20 is 67,108,864 bytes. The test is "greater than", so a file of exactly that size is
  // still read.
  constexpr std::uintmax_t kMaxCheckpoint = 64u << 20;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::path(dir) / "resume.json";
  // symlink_status does not follow a link, so a resume.json that is a symbolic link counts as no
  // checkpoint. The file type is tested first, and file_size runs only for a regular file; its
  // failure shows in ec, which is therefore tested last.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) ||
      std::filesystem::file_size(path, ec) > kMaxCheckpoint || ec)
    return "";
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text;
  char buf[65536];
  // fread returns 0 at the end of the file and on a read error alike; the parse that follows
  // decides whether the text is usable.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  Doc d(yyjson_read(text.data(), text.size(), 0));
  if (!d) return "";
  return shown(str(yyjson_doc_get_root(d.get()), "folder"));
}

// Searches folder with filter; throws on failure.
void search_or_fail(const std::string &folder, const std::string &filter) {
  // An empty filter goes to the library as a null pointer, not as an empty string. folder_failure
  // reads the library's last error, so no other library call may come between the search and it.
  if (ej_search(folder.c_str(), filter.empty() ? nullptr : filter.c_str()) != 0) throw folder_failure(folder);
}

}  // namespace

// The commands create their Session right after connect_account has returned, so a failed login
// does not reach this call, while a Failure thrown later does. The export and restore commands
// disconnect earlier themselves, and this then runs once more.
Session::~Session() { ej_disconnect(); }

Failure folder_failure(const std::string &folder) {
  // The message is copied before ej_status and the hint run, so nothing they do can replace the
  // error being reported.
  std::string error = ej_last_error();
  // A folder the server would not open (the connection still stands):
  // name the folders it does have that come close.
  if (error.rfind("cannot open mailbox ", 0) == 0 && ej_status() == 2) return Failure(error, missing_folder_hint(folder));
  return Failure(error);
}

// Both refusals are usage errors tied to the command c. The commands call this before
// connect_account, so a mistyped name is reported without logging in.
std::string server_folder(const std::string &typed, Command c) {
  std::string out;
  if (typed.empty()) throw UsageError("an empty folder name", c);
  if (!folder_for_server(typed, &out)) throw UsageError("the folder name is not valid UTF-8", c);
  return out;
}

// The --filter object, or an empty one, is the base, and the single flags are put on top. On the
// same key the flag wins: --filter '{"from":"alice"}' with f.from set to "bob" yields
// {"from":"bob"}.
std::string filter_json(const Filter &f, Command c) {
  if (!f.any()) return "";
  std::unique_ptr<yyjson_mut_doc, MutDocFree> doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *root = nullptr;
  Doc given;
  if (f.json) {
    given.reset(yyjson_read(f.json->data(), f.json->size(), 0));
    // Text that does not parse, an empty argument and valid JSON of another kind, such as an
    // array, are all refused here.
    if (!given || !yyjson_is_obj(yyjson_doc_get_root(given.get())))
      throw UsageError("--filter needs a JSON object, such as '{\"from\":\"alice\"}'", c);
    // Only the key names are checked, and the values go on as given. A misspelt key such as "form"
    // stops the command instead of reaching the search.
    static const char *const kKeys[] = {"from",    "to",      "subject",   "since",          "before",
                                        "uid_min", "uid_max", "min_bytes", "has_attachments"};
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(given.get()));
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
      bool known = false;
      // The comparison is exact, so "From" counts as unknown. Once known is true, the remaining
      // names are no longer compared.
      for (const char *name : kKeys) known = known || !std::strcmp(name, yyjson_get_str(k));
      if (!known) throw UsageError(std::string("--filter: unknown key \"") + yyjson_get_str(k) + "\"", c);
    }
    // This deep copy belongs to the new document, so root can be changed and does not depend on
    // given.
    root = yyjson_val_mut_copy(doc.get(), yyjson_doc_get_root(given.get()));
  } else {
    root = yyjson_mut_obj(doc.get());
  }
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_doc *d = doc.get();
  auto put_str = [&](const char *key, const std::optional<std::string> &v) {
    // yyjson_mut_str keeps only the pointer to the key, which works because the keys are string
    // literals. The value is copied into the document. Put replaces an existing key instead of
    // adding a second one.
    if (v) yyjson_mut_obj_put(root, yyjson_mut_str(d, key), yyjson_mut_strncpy(d, v->data(), v->size()));
  };
  auto put_num = [&](const char *key, std::optional<long long> v) {
    if (v) yyjson_mut_obj_put(root, yyjson_mut_str(d, key), yyjson_mut_sint(d, *v));
  };
  put_str("from", f.from);
  put_str("to", f.to);
  put_str("subject", f.subject);
  put_str("since", f.since);
  put_str("before", f.before);
  put_num("min_bytes", f.min_bytes);
  put_num("uid_min", f.uid_min);
  put_num("uid_max", f.uid_max);
  // A value that is set to zero is still sent, as 0; only an unset one leaves the key out.
  if (f.has_attachments) put_num("has_attachments", *f.has_attachments);
  std::size_t len = 0;
  // The writer returns null for text it cannot encode, for example when a flag holds invalid
  // UTF-8. Otherwise the buffer comes from malloc and must be freed here once it is copied.
  char *text = yyjson_mut_write(d, 0, &len);
  if (!text) throw UsageError("the filter cannot be written as JSON", c);
  std::string out(text, len);
  std::free(text);
  return out;
}

int run_folders(const Options &o) {
  connect_account(o);
  Session session;
  const char *json = ej_folders_json();
  // The library reports failure as an empty string, not a null pointer, so the first character
  // decides.
  if (!json[0]) throw Failure(ej_last_error());
  if (o.json) {
    print(std::string(json) + "\n");
    return 0;
  }
  Doc d = parse_result(json, "folder list");
  std::vector<std::vector<std::string>> rows = {{"FOLDER", "MESSAGES", "UIDS"}};
  yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(d.get()));
  while (yyjson_val *f = yyjson_arr_iter_next(&it))
    rows.push_back({shown(str(f, "name")), std::to_string(num(f, "count")), range(num(f, "uid_min"), num(f, "uid_max"))});
  print(format_table(rows, {1}));
  return 0;
}

int run_probe(const Options &o) {
  std::string folder = server_folder(o.args[0], o.command);
  connect_account(o);
  Session session;
  const char *json = ej_probe_folder(folder.c_str());
  if (!json[0]) throw folder_failure(folder);
  if (o.json) {
    print(std::string(json) + "\n");
    return 0;
  }
  Doc d = parse_result(json, "probe");
  yyjson_val *r = yyjson_doc_get_root(d.get());
  char pct[32];
  // Read as a real number, not through num, which would cut 12.5 to 12. A value of 12.34 prints as
  // "12.3%", a missing one as "0.0%".
  yyjson_val *ap = yyjson_obj_get(r, "attachment_pct");
  std::snprintf(pct, sizeof pct, "%.1f%%", yyjson_is_num(ap) ? yyjson_get_num(ap) : 0.0);
  std::vector<std::vector<std::string>> rows = {
      {"folder", shown(str(r, "folder"))},
      {"messages", std::to_string(num(r, "total_messages"))},
      {"UID range", range(num(r, "uid_min"), num(r, "uid_max"))},
      {"sampled", std::to_string(num(r, "sampled")) + " messages, " +
                      human_bytes(static_cast<double>(num(r, "total_bytes")))},
      {"estimated size", human_bytes(static_cast<double>(num(r, "estimated_bytes")))},
      {"attachments", std::string(pct) + " of the sampled messages"},
  };
  print(format_table(rows, {}));
  return 0;
}

int run_search(const Options &o) {
  std::string folder = server_folder(o.args[0], o.command);
  // The filter is built before the login, so a bad --filter fails without a connection.
  std::string filter = filter_json(o.filter, o.command);
  connect_account(o);
  Session session;
  search_or_fail(folder, filter);
  int n = ej_search_count();
  if (o.json) {
    std::string out = "[";
    for (int i = 0; i < n; i++) {
      // The separator goes before each element but the first, so the list has no trailing comma
      // and zero matches give "[]".
      if (i) out += ",";
      JsonObject m(&out);
      m.num("index", i)
          .num("uid", std::atoll(ej_search_field(i, "uid")))
          .str("date", ej_search_field(i, "date"))
          .num("bytes", std::atoll(ej_search_field(i, "bytes")))
          .num("has_attachments", std::atoi(ej_search_field(i, "has_attachments")))
          .str("from", ej_search_field(i, "from"))
          .str("to", ej_search_field(i, "to"))
          .str("subject", ej_search_field(i, "subject"))
          .str("from_decoded", ej_search_field(i, "from_decoded"))
          .str("to_decoded", ej_search_field(i, "to_decoded"))
          .str("subject_decoded", ej_search_field(i, "subject_decoded"));
      m.close();
    }
    print(out + "]\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"#", "UID", "DATE", "SIZE", "ATT", "FROM", "SUBJECT"}};
  for (int i = 0; i < n; i++) {
    // The table shows three cases: "1" is yes, "0" is no, and anything else, an empty field
    // included, is "-".
    std::string att = ej_search_field(i, "has_attachments");
    rows.push_back({std::to_string(i), ej_search_field(i, "uid"), terminal_safe(ej_search_field(i, "date")),
                    human_bytes(std::atof(ej_search_field(i, "bytes"))), att == "1" ? "yes" : att == "0" ? "no" : "-",
                    cut_to_width(terminal_safe(ej_search_field(i, "from_decoded")), 40),
                    terminal_safe(ej_search_field(i, "subject_decoded"))});
  }
  std::string table = format_table(rows, {0, 1, 3});
  if (isatty(1)) {
    // On a terminal every row is cut to its width.
    std::size_t width = static_cast<std::size_t>(terminal_width(1));
    std::string cut;
    std::size_t start = 0;
    // The loop needs the table to end in a newline: start then equals table.size() after the last
    // row and the loop stops. The newline is left out of the piece that is cut and added back
    // after it.
    while (start < table.size()) {
      std::size_t nl = table.find('\n', start);
      cut += cut_to_width(std::string_view(table).substr(start, nl - start), width) + "\n";
      start = nl + 1;
    }
    table = cut;
  }
  print(table);
  print(std::to_string(n) + (n == 1 ? " message" : " messages") + " in " + shown(folder) + "\n");
  return 0;
}

int run_fetch(const Options &o) {
  std::string folder = server_folder(o.args[0], o.command);
  int index = std::atoi(o.args[1].c_str());
  connect_account(o);
  Session session;
  // Without a filter the index counts through the whole folder. A number shown by a filtered
  // search is a position among its matches and can mean another message here.
  search_or_fail(folder, "");
  int n = ej_search_count();
  // The last valid index is n - 1. In an empty folder n is 0, so index 0 is refused as well.
  if (index >= n)
    throw Failure("no message " + std::to_string(index) + " in " + shown(folder) + ": it has " + std::to_string(n) +
                  (n == 1 ? " message" : " messages") + ", numbered from 0");
  if (ej_fetch(index) != 0) throw Failure(ej_last_error());
  std::string uid = ej_search_field(index, "uid");
  if (o.save && ej_fetch_save(o.save->c_str()) != 0) throw Failure(ej_last_error());

  struct Saved {
    std::string name, ctype, path;
    long long size, decoded_size;  // in the message; as saved
  };
  // Everything is saved and collected before anything is printed, so a failed save throws while
  // standard output is still empty. Both output forms then read this one list.
  std::vector<Saved> saved;
  int count = ej_attachment_count(index);
  if (o.attachments_dir) {
    std::error_code ec;
    // Missing parent directories are created too, and a directory that already exists is not an
    // error.
    std::filesystem::create_directories(*o.attachments_dir, ec);
    if (ec) throw Failure("cannot create " + *o.attachments_dir + ": " + ec.message());
  }
  // Attachments are listed even when none are to be saved; path then stays empty, which the output
  // below takes as "not saved".
  for (int j = 0; j < count; j++) {
    Saved s{ej_attachment_field(index, j, "name"), ej_attachment_field(index, j, "ctype"), "",
            std::atoll(ej_attachment_field(index, j, "size")),
            std::atoll(ej_attachment_field(index, j, "decoded_size"))};
    if (o.attachments_dir) {
      if (ej_attachment_save(index, j, o.attachments_dir->c_str()) != 0) throw Failure(ej_last_error());
      // The library picks a safe name that is new in the directory.
      s.path = ej_attachment_field(index, j, "saved");
    }
    saved.push_back(std::move(s));
  }

  if (o.json) {
    std::string out;
    JsonObject m(&out);
    m.str("folder", folder).num("index", index).num("uid", std::atoll(uid.c_str()));
    m.str("header", ej_fetch_header()).str("text", ej_fetch_body_text());
    if (o.save) m.str("saved", *o.save);
    std::string list = "[";
    for (std::size_t j = 0; j < saved.size(); j++) {
      if (j) list += ",";
      JsonObject a(&list);
      a.str("name", saved[j].name).str("ctype", saved[j].ctype).num("size", saved[j].size);
      a.num("decoded_size", saved[j].decoded_size);
      if (!saved[j].path.empty()) a.str("saved", saved[j].path);
      a.close();
    }
    // The list is already JSON text, so it goes in raw; str would turn it into one quoted string.
    m.raw("attachments", list + "]");
    m.close();
    print(out + "\n");
    return 0;
  }
  std::string text = ej_fetch_body_text();
  print(for_stdout(ej_fetch_header()));
  print(for_stdout(text));
  // Ends the last line when the body does not do so itself. An empty body adds nothing.
  if (!text.empty() && text.back() != '\n') print("\n");
  // Notices about saved files go to standard error, so redirected standard output holds only the
  // message.
  if (o.save) std::fprintf(stderr, "saved the message to %s\n", o.save->c_str());
  for (const auto &s : saved) {
    if (!s.path.empty())
      std::fprintf(stderr, "saved attachment %s (%s, %s)\n", terminal_safe(s.path).c_str(),
                   terminal_safe(s.ctype).c_str(), human_bytes(static_cast<double>(s.decoded_size)).c_str());
    else
      std::fprintf(stderr, "attachment: %s (%s, %s)\n", terminal_safe(s.name).c_str(), terminal_safe(s.ctype).c_str(),
                   human_bytes(static_cast<double>(s.decoded_size)).c_str());
  }
  return 0;
}

int run_verify(const Options &o) {
  const std::string &dir = o.args[0];
  // Zero means that the check ran, not that the archive is intact: damage shows only in the
  // report's counts.
  if (ej_verify_dir(dir.c_str()) != 0) throw Failure(ej_last_error());
  const char *json = ej_verify_report_json();
  Doc d = parse_result(json, "verification report");
  yyjson_val *r = yyjson_doc_get_root(d.get());
  // One missing and two corrupt files give bad = 3 and exit code 3; five unlisted files alone give
  // exit code 0. The JSON output returns the same code.
  long long bad = num(r, "missing") + num(r, "corrupt");
  long long unlisted = num(r, "unlisted");
  // Files the manifest does not name are not damage: they alone do not
  // fail the verification, but they are always shown.
  int code = bad ? 3 : 0;
  if (o.json) {
    print(std::string(json) + "\n");
    return code;
  }
  std::string head = terminal_safe(dir) + ": " + std::to_string(num(r, "total")) + " files, " +
                     std::to_string(num(r, "ok")) + " intact, " + std::to_string(num(r, "missing")) + " missing, " +
                     std::to_string(num(r, "corrupt")) + " corrupt";
  if (unlisted) head += ", " + std::to_string(unlisted) + " unlisted";
  print(head + "\n");
  yyjson_val *files = yyjson_obj_get(r, "files");
  yyjson_arr_iter it = yyjson_arr_iter_with(files);
  while (yyjson_val *f = yyjson_arr_iter_next(&it)) {
    std::string file = str(f, "file");
    std::string reason = str(f, "reason");
    print(str(f, "status") + "  uid " + std::to_string(num(f, "uid")) + "  " +
          (file.empty() ? "(done in resume.json, not in the manifest)" : terminal_safe(file)) +
          (reason.empty() ? "" : " (" + terminal_safe(reason) + ")") + "\n");
  }
  // The report may list fewer files than it counts. With 3 bad, 4 unlisted and 5 listed, 3 + 4 - 5
  // = 2 are left out.
  long long left_out = bad + unlisted - static_cast<long long>(yyjson_arr_size(files));
  if (left_out > 0) print("(" + std::to_string(left_out) + " more not shown; the counts above are complete)\n");
  if (unlisted && !bad) {
    // In a Maildir the unlisted files are any of cur/ and new/, not .eml
    // files.
    std::error_code ec;
    // Both directories must exist for the Maildir wording; an error while looking counts as "not
    // there".
    bool maildir = std::filesystem::is_directory(dir + "/cur", ec) && std::filesystem::is_directory(dir + "/new", ec);
    std::string kind = maildir ? " file" : " .eml file";
    print("every listed file is intact; " + std::to_string(unlisted) + kind +
          (unlisted == 1 ? " is" : "s are") + " not in the manifest\n");
  }
  return code;
}

int run_stats(const Options &o) {
  const char *json = ej_archive_stats_json(o.args[0].c_str());
  if (!json[0]) throw Failure(ej_last_error());
  if (o.json) {
    print(std::string(json) + "\n");
    return 0;
  }
  Doc d = parse_result(json, "archive statistics");
  yyjson_val *r = yyjson_doc_get_root(d.get());
  long long bytes = num(r, "bytes"), linked = num(r, "linked");
  std::string oldest = str(r, "oldest"), newest = str(r, "newest");
  auto size = [](long long n) { return human_bytes(static_cast<double>(n)) + " (" + std::to_string(n) + " bytes)"; };
  // The presence of the key marks a batch archive, not its value, so a batch of 0 folders still
  // gets the batch rows.
  bool batch = yyjson_obj_get(r, "folders") != nullptr;
  std::vector<std::vector<std::string>> rows;
  if (batch) rows.push_back({"folders", std::to_string(num(r, "folders"))});
  if (std::string folder = archived_folder(o.args[0]); !folder.empty()) rows.push_back({"folder", folder});
  rows.insert(rows.end(), {
      {"messages", std::to_string(num(r, "messages"))},
      {"size", size(bytes)},
  });
  // Messages whose file another folder shares (export-all --dedup).
  if (linked > 0) rows.push_back({"linked", std::to_string(linked)});
  if (batch) {
    long long stored = num(r, "stored_bytes"), saved = num(r, "saved_bytes");
    rows.push_back({"stored", size(stored)});
    // Integer division rounds down: 1500 saved of 4000 bytes is 37%. With no bytes the percentage
    // is left out, which also avoids dividing by zero.
    std::string pct = bytes > 0 ? " " + std::to_string(saved * 100 / bytes) + "%" : "";
    rows.push_back({"saved", size(saved) + pct});
  }
  rows.insert(rows.end(), {
      {"oldest", oldest.empty() ? "-" : oldest},
      {"newest", newest.empty() ? "-" : newest},
      {"flags", std::to_string(num(r, "flags_known")) + " known, " + std::to_string(num(r, "flags_updates")) +
                    (num(r, "flags_updates") == 1 ? " update" : " updates")},
  });
  print(format_table(rows, {}));
  return 0;
}

}  // namespace ej::cli
