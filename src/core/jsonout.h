// Writing JSON texts into fixed-size result buffers: the one string escaper,
// and a writer that never runs past its buffer and can drop a whole entry
// that does not fit, so the text stays valid JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ej::core {

// The body of a JSON string for s: '"' and '\' get a '\' before them,
// characters below 0x20 become escapes, valid UTF-8 passes unchanged, and a
// byte that is not part of valid UTF-8 is written as the \u00XX escape of
// that byte (read as Latin-1), so the result is always valid JSON.
void json_escape(std::string &out, std::string_view s);

class JsonOut {
 public:
  JsonOut(char *buf, std::size_t cap) : buf_(buf), cap_(cap) { terminate(); }

  // Appends raw text; false (and nothing appended) when it does not fit.
  bool raw(std::string_view s);
  // Appends printf-style text; false (and nothing appended) when it does not fit.
  bool fmt(const char *f, ...) __attribute__((format(printf, 2, 3)));
  // Appends s as the body of a JSON string (json_escape). False (and nothing
  // appended) when it does not fit.
  bool str(std::string_view s);

  // The current length, for rolling back an entry that did not fit whole.
  std::size_t mark() const { return len_; }
  void rollback(std::size_t m) {
    len_ = m;
    terminate();
  }
  std::size_t size() const { return len_; }
  // Room left, keeping one byte for the NUL.
  std::size_t room() const { return cap_ - 1 - len_; }
  const char *text() const { return buf_; }

 private:
  void terminate() {
    if (cap_) buf_[len_] = '\0';
  }
  char *buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

}  // namespace ej::core
