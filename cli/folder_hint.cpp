// Folder suggestions and the export directory check.
#include "folder_hint.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <ej.h>

#include "args.h"
#include "core/mutf7.h"
#include "output.h"

namespace ej::cli {

namespace {

// Turns a folder name that could not be opened into a short suggestion, and tests an export
// directory before use. missing_folder_hint collects the connection's folder names,
// closest_folders ranks them by edit distance, and the hint shows the best ones in readable form.
// Names stay in server form between these methods and are decoded for comparison and display.
// check_export_dir works apart from them: it asks stat and access, changes nothing on disk and
// reports trouble by throwing a Failure.
std::string lower(const std::string &s) {
  std::string out = s;
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps one row of the Levenshtein table: after round i, row[j] is the cost of turning the first i
// bytes of a into the first j bytes of b. "inbx" and "inbox" give 1. It counts bytes, so a letter
// of two UTF-8 bytes can cost 2.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); i++) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); j++) {
      // Still the previous round's value here; it must be saved before the overwrite because the
      // next column needs it as its diagonal.
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The last part of a hierarchical name ("INBOX.Entwürfe" -> "Entwürfe").
std::string leaf(const std::string &name) {
  std::size_t at = name.find_last_of("./");
  return at == std::string::npos ? name : name.substr(at + 1);
}

}  // namespace

std::vector<std::string> closest_folders(const std::string &want, const std::vector<std::string> &names) {
  std::string w = lower(ej::core::mutf7_decode(want));
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const std::string &n : names) {
    std::string d = lower(ej::core::mutf7_decode(n));
    std::size_t score;
    if (lower(leaf(d)) == lower(leaf(w)) || d == w) {
      score = 0;  // the same name elsewhere in the hierarchy, or another case
    } else {
      std::size_t dist = std::min(edit_distance(w, d), edit_distance(lower(leaf(w)), lower(leaf(d))));
      // Allows two edits, or a third of the name's bytes when that is more: a name of 12 bytes may
      // differ by 4.
      if (dist > std::max<std::size_t>(2, w.size() / 3)) continue;
      score = dist;
    }
    // Stores n, not the decoded d, so the caller gets the server form back.
    scored.emplace_back(score, n);
  }
  // Stable, so names with equal scores keep the order of the folder list.
  std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < 3; i++) out.push_back(scored[i].second);
  return out;
}

std::string missing_folder_hint(const std::string &want) {
  if (ej_status() != 2) return "";
  const char *json = ej_folders_json();
  std::vector<std::string> names;
  if (yyjson_doc *d = yyjson_read(json, std::strlen(json), 0)) {
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(d));
    while (yyjson_val *f = yyjson_arr_iter_next(&it))
      if (const char *n = yyjson_get_str(yyjson_obj_get(f, "name"))) names.emplace_back(n);
    // names holds copies of the strings, so the document can be freed before the ranking.
    yyjson_doc_free(d);
  }
  std::vector<std::string> close = closest_folders(want, names);
  std::string hint = "`ej folders` lists every folder";
  if (close.empty()) return hint;
  hint += "; did you mean ";
  // Three names are joined as "A, B or C".
  for (std::size_t i = 0; i < close.size(); i++)
    hint += (i ? (i + 1 == close.size() ? " or " : ", ") : "") + terminal_safe(ej::core::mutf7_decode(close[i]));
  return hint + "?";
}

void check_export_dir(const std::string &dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Failure("cannot use " + dir + " as the export directory: it is not a directory");
    // Making an entry in a directory needs both write and search permission.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
      throw Failure("cannot write to the export directory " + dir + ": " + std::strerror(errno));
    return;
  }
  if (errno != ENOENT) throw Failure("cannot use " + dir + " as the export directory: " + std::strerror(errno));
  // A missing directory is made by the export: its nearest existing parent
  // must take it.
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // Cuts one component per round: "a/b/c" tries "a/b", "a", then ".", and an absolute path ends at
  // "/". When it stops, st describes the parent that exists.
  for (;;) {
    std::size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (stat(parent.c_str(), &st) == 0) break;
    if (errno != ENOENT || parent == "." || parent == "/")
      throw Failure("cannot create the export directory " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode))
    throw Failure("cannot create the export directory " + dir + ": " + parent + " is not a directory");
  if (access(parent.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot create the export directory " + dir + ": " + std::strerror(errno));
}

}  // namespace ej::cli
