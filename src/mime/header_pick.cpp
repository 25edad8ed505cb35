// Header fields picked out of a streaming message. Lines are followed one
// at a time: the start of each is looked at until its field name is known,
// the lines of a wanted field (its first line and its continuations) are
// kept, and everything after the blank line that ends the header is passed
// over. The value is then read with header_value from the kept lines alone,
// so it is exactly what header_value gives for the whole header block.
#include "mime/header_pick.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "mime/header_text.h"

namespace ej::mime {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Whether line starts with name followed at once by ':', name in any case.
bool names_field(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t k = 0; k < name.size(); k++)
    if (std::tolower(static_cast<unsigned char>(line[k])) != std::tolower(static_cast<unsigned char>(name[k])))
      return false;
  return true;
}

}  // namespace

HeaderPick::HeaderPick(std::array<std::string_view, kPickFields> names) : names_(names) {}

void HeaderPick::reset() {
  for (std::string &k : kept_) k.clear();
  found_.fill(false);
  done_ = false;
  line_len_ = 0;
  probe_.clear();
  decided_ = false;
  current_ = -1;
}

void HeaderPick::take(std::string_view bytes) {
  if (current_ < 0) return;
  std::string &k = kept_[static_cast<std::size_t>(current_)];
  if (k.size() < kFieldKeep) k.append(bytes.substr(0, kFieldKeep - k.size()));
}

void HeaderPick::feed(const uint8_t *bytes, std::size_t n) {
  std::size_t longest = 0;
  for (std::string_view name : names_) longest = std::max(longest, name.size());
  const char *p = reinterpret_cast<const char *>(bytes);
  const char *end = p + n;
  while (p < end && !done_) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char *stop = eol ? eol + 1 : end;
    std::string_view piece(p, static_cast<std::size_t>(stop - p));
    if (!decided_) {
      // The start of the line is enough to know its field: the longest
      // wanted name and its colon.
      std::size_t want = longest + 1 - std::min(longest + 1, probe_.size());
      std::string_view head = piece.substr(0, std::min(piece.size(), want));
      probe_.append(head);
      if (!probe_.empty() && is_wsp(probe_[0])) {
        // A continuation line belongs to the field before it.
        decided_ = true;
        take(probe_);
      } else if (probe_.size() > longest || eol) {
        decided_ = true;
        current_ = -1;
        for (std::size_t i = 0; i < names_.size(); i++) {
          if (!found_[i] && !names_[i].empty() && names_field(probe_, names_[i])) {
            found_[i] = true;
            current_ = static_cast<int>(i);
            break;
          }
        }
        take(probe_);
      }
      if (decided_) take(piece.substr(head.size()));
    } else {
      take(piece);
    }
    line_len_ += piece.size();
    p = stop;
    if (eol) end_line();
  }
}

void HeaderPick::end_line() {
  // The blank line closes the header: "\n" or "\r\n" alone.
  if (line_len_ == 1 || (line_len_ == 2 && probe_ == "\r\n")) done_ = true;
  line_len_ = 0;
  probe_.clear();
  decided_ = false;
}

std::string HeaderPick::value(std::size_t i) const {
  if (i >= names_.size() || !found_[i]) return "";
  return header_value(kept_[i], names_[i]);
}

}  // namespace ej::mime
