// Output formatting of the ej program: JSON text building with escaping,
// text made safe for a terminal, display widths, sizes, speeds and times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::cli {

// Appends s as a JSON string (with quotes). Control characters, '"' and '\'
// are escaped; bytes that are not valid UTF-8 become U+FFFD, so the result
// is always valid JSON whatever a mail header held.
void json_append_str(std::string *out, std::string_view s);

// A JSON object written member by member into a string.
class JsonObject {
 public:
  explicit JsonObject(std::string *out) : out_(out) { out_->push_back('{'); }
  JsonObject &str(std::string_view key, std::string_view value);
  JsonObject &num(std::string_view key, long long value);
  // value is already JSON text (a number, an object from the library, ...).
  JsonObject &raw(std::string_view key, std::string_view json);
  void close() { out_->push_back('}'); }

 private:
  void key(std::string_view k);
  std::string *out_;
  bool first_ = true;
};

// s with control characters (C0, DEL and the C1 range written in UTF-8)
// replaced by '?', so a name, a header or an error text from the server
// cannot move the cursor or recolour the terminal.
std::string terminal_safe(std::string_view s);

// The number of terminal columns s takes (one per code point; bytes that
// are not UTF-8 count one each).
std::size_t display_width(std::string_view s);

// s cut to at most width columns, on a code point boundary; "…" marks a cut
// when ellipsis is set.
std::string cut_to_width(std::string_view s, std::size_t width, bool ellipsis = true);

// s padded with spaces to width columns, on the left when right_align.
std::string pad(std::string_view s, std::size_t width, bool right_align = false);

// Prints rows as columns separated by two spaces; columns listed in
// right_cols are right-aligned; the last column is not padded.
std::string format_table(const std::vector<std::vector<std::string>> &rows, const std::vector<int> &right_cols);

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string human_bytes(double n);
// Seconds as "M:SS" or "H:MM:SS".
std::string human_duration(long long seconds);

// Width of the terminal on fd, or 80 when unknown.
int terminal_width(int fd);

}  // namespace ej::cli
