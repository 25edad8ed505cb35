// ej's reading of mail against Python's email package: each message of
// corpus/ is read by ej (as the fetched message) and by reference.py, and
// attachments, body and header texts must agree but for kOnPurpose.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <ej.h>

#include "child_process.h"
#include "core/digest.h"
#include "mime/fetch.h"
#include "mime/header_text.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Differences that follow from ej's own rules. A row that no longer differs
// fails the test as well, so the table only holds what is true.
struct OnPurpose {
  // The bare file name without a directory, as the test compares it with the last component of
  // each corpus path.
  const char *file;
  const char *what;  // count, names, bytes, body, subject or from
  // Printed when the row no longer holds, so the reader of the failure sees which rule to look at
  // again.
  const char *reason;
};
// A row excuses one aspect of one file, so a file that differs in two needs two rows, as the first
// one does with "count" and "body". Any other difference in the same file still fails.
constexpr OnPurpose kOnPurpose[] = {
    {"23-invalid-ctype-slash.eml", "count",
     "Python takes \"/\" for a type with empty names, so the message is an attachment; ej reads an invalid type "
     "as text/plain"},
    {"23-invalid-ctype-slash.eml", "body", "the same invalid type: Python finds no text part, ej reads it as the body"},
    {"35-charset-iso-8859-1.eml", "body",
     "ej reads ISO-8859-1 as Windows-1252, as mail readers do: =93 and =94 are quotation marks, not C1 controls"},
    {"37-qp-soft-break-trailing-space.eml", "body",
     "'=' with only white space after it at a line end is a soft break for ej; Python keeps the '=' and the break"},
    {"43-us-ascii-with-utf8-bytes.eml", "body",
     "ej reads US-ASCII as UTF-8; Python turns every byte above 127 into U+FFFD"},
};

// Every word that differences can return has to be here: report walks this list to name what
// differs, and the rows of kOnPurpose are checked against it.
constexpr const char *kAspects[] = {"count", "names", "bytes", "body", "subject", "from"};

struct Attachment {
  std::string name;
  // On ej's side this is always set, but it holds an explanation instead of a digest when saving
  // went wrong.
  std::optional<std::string> sha256;  // none: not compared
};

// Both readers are brought into this one shape, so differences needs to know nothing about where a
// value came from.
struct Reading {
  std::vector<Attachment> atts;
  std::string body, subject, from;
};

// Runs of ASCII white space and no-break spaces become one space, and the
// ends are trimmed, as reference.py does.
std::string normalize(std::string_view s) {
  std::string out;
  // Remembers that white space was passed. The space is written only when another character
  // follows, so white space at the end vanishes by itself.
  bool space = false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool white = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    // A no-break space is the two bytes C2 A0 in UTF-8. Both are consumed here, and the bound
    // keeps a C2 at the very end from reading past the view.
    if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      white = true;
      i++;
    }
    if (white) {
      // While out is still empty no space is remembered, which trims the front: "  a \t b "
      // becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto &e : fs::directory_iterator(EJ_MIME_CORPUS))
    if (e.path().extension() == ".eml") files.push_back(e.path().string());
  // A directory is listed in no particular order; sorting makes the failures come in the same
  // order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

// Hands a copy of raw to ej as the fetched message.
void adopt(const std::string &raw) {
  // The extra byte holds a NUL after the message, which is not counted in the size handed over.
  char *buf = static_cast<char *>(std::malloc(raw.size() + 1));
  ASSERT_NE(buf, nullptr);
  std::memcpy(buf, raw.data(), raw.size());
  buf[raw.size()] = '\0';
  ej::mime::fetch_adopt(buf, raw.size());
}

// Saves attachment j alone into a fresh directory and hashes what lands
// there; an explanation in place of the digest when that is not one file.
std::string saved_digest(int j) {
  // With a directory for each attachment, names cannot collide, and the file can be found without
  // knowing what ej called it.
  ej::test::TempDir dir("ej-mime-diff");
  // The error text stands in for the digest. It cannot equal a real one, so the failure shows up
  // as a difference in "bytes" with its cause in the report.
  if (ej_attachment_save(0, j, dir.path().c_str()) != 0) return std::string("save failed: ") + ej_last_error();
  std::vector<fs::path> saved;
  for (const auto &e : fs::directory_iterator(dir.path())) saved.push_back(e.path());
  if (saved.size() != 1 || !fs::is_regular_file(saved[0]))
    return "save left " + std::to_string(saved.size()) + " entries";
  std::string bytes = ej::test::slurp(saved[0].string());
  // 64 hex digits and the NUL.
  char hex[65];
  ej::core::sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

Reading read_with_ej(const std::string &path) {
  Reading r;
  // Comes first, because all the calls below read the message adopted last.
  adopt(ej::test::slurp(path));
  int n = ej_attachment_count(0);
  for (int j = 0; j < n; j++) r.atts.push_back({ej_attachment_field(0, j, "name"), saved_digest(j)});
  r.body = normalize(ej_fetch_body_text());
  // A view and not a copy, so it is used up before another message is adopted.
  std::string_view hdr = ej_fetch_header();
  // Decoded before normalizing, so white space that was hidden inside encoded words is collapsed
  // too.
  r.subject = normalize(ej::mime::decode_header_text(ej::mime::header_value(hdr, "Subject")));
  r.from = normalize(ej::mime::decode_header_text(ej::mime::header_value(hdr, "From")));
  return r;
}

// A missing key and a value that is not a string both give the empty text, since yyjson returns
// null for either and passes null along.
std::string json_text(yyjson_val *obj, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s ? s : "";
}

// reference.py's output, one object a line, by file name.
std::map<std::string, Reading> parse_reference(const std::string &out) {
  std::map<std::string, Reading> by_file;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t eol = out.find('\n', at);
    // The last line may lack its line feed. Then at moves one past the end below, and the loop
    // stops.
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(at, eol - at);
    at = eol + 1;
    if (line.empty()) continue;
    yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
    // Reported without ending the parse, so the remaining files are still compared. The file of
    // the bad line is then reported as missing too.
    if (!doc) {
      ADD_FAILURE() << "reference.py printed a line that is not JSON: " << line;
      continue;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    Reading r;
    yyjson_val *atts = yyjson_obj_get(root, "attachments");
    std::size_t i, max;
    yyjson_val *a;
    // The macro uses i, max and a, declared above for it, and does nothing when the array is
    // missing.
    yyjson_arr_foreach(atts, i, max, a) {
      Attachment att{json_text(a, "name"), std::nullopt};
      // Without a digest from Python the field stays empty, and differences then leaves the bytes
      // of this attachment alone.
      if (const char *sha = yyjson_get_str(yyjson_obj_get(a, "sha256"))) att.sha256 = sha;
      r.atts.push_back(att);
    }
    // The body is taken as it comes, while subject and from go through the same normalize as on
    // ej's side.
    r.body = json_text(root, "body");
    r.subject = normalize(json_text(root, "subject"));
    r.from = normalize(json_text(root, "from"));
    by_file[json_text(root, "file")] = r;
    // Freed only now, because the strings yyjson returns live inside the document; by this point r
    // holds copies.
    yyjson_doc_free(doc);
  }
  return by_file;
}

// The aspects in which ej and Python differ. Names and bytes are compared
// only when the counts agree; a count that differs says enough.
std::set<std::string> differences(const Reading &ej, const Reading &py) {
  std::set<std::string> d;
  if (ej.atts.size() != py.atts.size()) {
    d.insert("count");
  } else {
    // Attachments are paired by position, so the same ones in another order count as a difference.
    for (std::size_t j = 0; j < ej.atts.size(); j++) {
      if (ej.atts[j].name != py.atts[j].name) d.insert("names");
      // Python's digest is tested first: where it has none, there is nothing to compare with.
      if (py.atts[j].sha256 && ej.atts[j].sha256 != py.atts[j].sha256) d.insert("bytes");
    }
  }
  if (ej.body != py.body) d.insert("body");
  if (ej.subject != py.subject) d.insert("subject");
  if (ej.from != py.from) d.insert("from");
  return d;
}

// At most kShown bytes of s, cut at a character boundary.
std::string shown(const std::string &s) {
  constexpr std::size_t kShown = 160;
  if (s.size() <= kShown) return '"' + s + '"';
  // The text is longer than 160 bytes here, so s[160] exists. If it is a continuation byte, the
  // cut moves back to the start of its character: with a three-byte character at 159 to 161, n
  // becomes 159.
  std::size_t n = kShown;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return '"' + s.substr(0, n) + "...\" (" + std::to_string(s.size()) + " bytes)";
}

std::string list_of(const std::vector<Attachment> &atts) {
  std::string out = std::to_string(atts.size()) + " [";
  for (std::size_t j = 0; j < atts.size(); j++) {
    if (j) out += ", ";
    out += atts[j].name + " ";
    const std::optional<std::string> &sha = atts[j].sha256;
    // A dash stands for no digest, the first 12 digits for a real one, and anything of another
    // length is an explanation, shown whole in parentheses.
    out += !sha ? "-" : sha->size() == 64 ? sha->substr(0, 12) : "(" + *sha + ")";
  }
  return out + "]";
}

std::string report(const std::string &file, const std::set<std::string> &diff, const Reading &ej,
                   const Reading &py) {
  std::string out = file + ": differs in";
  // Walks kAspects and not the set, which would list the words alphabetically.
  for (const char *what : kAspects)
    if (diff.count(what)) out += std::string(" ") + what;
  // The three attachment aspects share one listing, so it is printed once however many of them
  // differ.
  if (diff.count("count") || diff.count("names") || diff.count("bytes")) {
    out += "\n  attachments ej:     " + list_of(ej.atts);
    out += "\n  attachments python: " + list_of(py.atts);
  }
  // Pointers to members let one loop print the same field from both readings.
  const std::pair<const char *, std::string Reading::*> texts[] = {
      {"body", &Reading::body}, {"subject", &Reading::subject}, {"from", &Reading::from}};
  for (const auto &[what, field] : texts) {
    if (!diff.count(what)) continue;
    out += std::string("\n  ") + what + " ej:     " + shown(ej.*field);
    out += std::string("\n  ") + what + " python: " + shown(py.*field);
  }
  return out;
}

// The path is empty when no suitable Python was configured; the second test catches one that has
// since gone.
bool reference_python_usable() { return EJ_PYTHON[0] && access(EJ_PYTHON, X_OK) == 0; }

}  // namespace

TEST(MimeDifferential, ReadsTheCorpusAsPythonDoes) {
  if (!reference_python_usable()) GTEST_SKIP() << "python3 3.11 or later not found: the MIME reader is not compared";
  std::vector<std::string> files = corpus_files();
  // Without this an empty directory would pass, with nothing compared.
  ASSERT_FALSE(files.empty()) << "no .eml files in " << EJ_MIME_CORPUS;

  // One run of Python reads all the files, which saves starting the interpreter for each message.
  std::vector<std::string> argv = {EJ_PYTHON, EJ_REFERENCE_PY};
  argv.insert(argv.end(), files.begin(), files.end());
  ej::test::ChildResult py = ej::test::run_child(argv, {});
  ASSERT_EQ(py.code, 0) << "reference.py failed: " << py.err;
  std::map<std::string, Reading> reference = parse_reference(py.out);

  std::set<std::pair<std::string, std::string>> meant;
  std::set<std::string> names;
  for (const std::string &f : files) names.insert(fs::path(f).filename().string());
  // A row with a misspelt file would match nothing and never be noticed, so file and aspect are
  // both checked before use.
  for (const OnPurpose &row : kOnPurpose) {
    EXPECT_TRUE(names.count(row.file)) << "kOnPurpose names " << row.file << ", which is not in the corpus";
    EXPECT_TRUE(std::find_if(std::begin(kAspects), std::end(kAspects),
                             [&](const char *a) { return !std::strcmp(a, row.what); }) != std::end(kAspects))
        << "kOnPurpose: unknown aspect " << row.what;
    meant.insert({row.file, row.what});
  }

  for (const std::string &path : files) {
    std::string file = fs::path(path).filename().string();
    auto it = reference.find(file);
    // A file that Python skipped is a failure and not a match; the others are still compared.
    if (it == reference.end()) {
      ADD_FAILURE() << "reference.py said nothing about " << file;
      continue;
    }
    Reading ej = read_with_ej(path);
    std::set<std::string> diff = differences(ej, it->second);
    std::set<std::string> unmeant;
    for (const std::string &what : diff)
      if (!meant.count({file, what})) unmeant.insert(what);
    // The report gets the full set of differences, so intended ones appear beside the one that
    // failed.
    if (!unmeant.empty()) ADD_FAILURE() << report(file, diff, ej, it->second);
    // The check in the other direction: a row of this file whose difference is gone must be taken
    // out of the table.
    for (const OnPurpose &row : kOnPurpose) {
      if (file == row.file && !diff.count(row.what))
        ADD_FAILURE() << file << ": kOnPurpose says it differs in " << row.what << " (" << row.reason
                      << "), but ej and Python agree now";
    }
  }
}

// Attachments of the same name, and one without a name, saved into one
// directory: each keeps its own file.
TEST(MimeDifferential, SameNamesSavedSideBySide) {
  adopt(ej::test::slurp(std::string(EJ_MIME_CORPUS) + "/40-same-name-twice.eml"));
  // Fatal, since the loop below saves exactly the indexes 0 to 2.
  ASSERT_EQ(ej_attachment_count(0), 3);
  ej::test::TempDir dir("ej-mime-same");
  for (int j = 0; j < 3; j++) ASSERT_EQ(ej_attachment_save(0, j, dir.path().c_str()), 0) << ej_last_error();

  // Sets, because the directory is listed in no fixed order. Comparing them whole also shows a
  // file too many, and a lost or overwritten one.
  std::set<std::string> files, contents;
  for (const auto &e : fs::directory_iterator(dir.path())) {
    files.insert(e.path().filename().string());
    contents.insert(ej::test::slurp(e.path().string()));
  }
  EXPECT_EQ(files, (std::set<std::string>{"same.bin", "same (2).bin", "attachment"}));
  EXPECT_EQ(contents, (std::set<std::string>{"first same.bin", "second same.bin, longer", "third, without a name"}));
}
