// Streaming the "completed" list out of resume.json: a JSON checker that
// reads the text a buffer at a time, keeps a stack of one byte a nesting
// level, and collects the UIDs of the root's first "completed" array.
#include "verify/completed.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace ej::verify {

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr uint64_t kMaxUid = 4294967295ULL;
constexpr std::string_view kCompleted = "completed";
// Digits that decide a double's rounding (767 at most can matter), and an
// exponent past which a number is 0 or infinite whatever its digits.
constexpr std::size_t kSignificantDigits = 800;
constexpr int64_t kExponentCap = 1000000000;

// The bytes of fd, one at a time, at most limit of them.
class Bytes {
 public:
  Bytes(int fd, uint64_t limit) : fd_(fd), left_(limit), buf_(new unsigned char[kReadChunk]) {}
  // The next byte without taking it; -1 at the end (or after a failed read).
  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    return buf_[pos_];
  }
  int get() {
    int c = peek();
    if (c >= 0) pos_++;
    return c;
  }
  bool failed() const { return failed_; }

 private:
  bool fill() {
    while (left_ > 0) {
      std::size_t want = left_ < kReadChunk ? static_cast<std::size_t>(left_) : kReadChunk;
      ssize_t n = ::read(fd_, buf_.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) return false;
      left_ -= static_cast<uint64_t>(n);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    return false;
  }

  int fd_;
  uint64_t left_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Checker {
 public:
  Checker(Bytes &in, std::vector<uint32_t> *uids) : in_(in), uids_(uids) {}
  bool run();

 private:
  enum State { kValue, kFirstValue, kFirstKey, kKey, kAfter };

  void skip_space() {
    while (is_space(in_.peek())) in_.get();
  }
  bool literal(std::string_view word) {
    for (char c : word)
      if (in_.get() != static_cast<unsigned char>(c)) return false;
    return true;
  }
  bool string(std::string *key);
  bool utf8_tail(int lead);
  bool escape(std::string *key);
  bool number();
  bool value(State *next);

  Bytes &in_;
  std::vector<uint32_t> *uids_;
  std::string open_;  // '{' or '[' for each level entered
  bool root_object_ = false;
  bool completed_named_ = false;  // the root's first "completed" key was read
  bool completed_next_ = false;   // ... and its value comes next
  bool in_completed_ = false;     // inside that value, an array
};

// A key's bytes as unescaped, kept only as far as they may still spell
// "completed": one byte more shows that they do not.
void keep_key_byte(std::string *key, char c) {
  if (key && key->size() <= kCompleted.size()) *key += c;
}

// One code point's continuation bytes after lead (0x80 and up), as RFC
// 3629 allows them: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool Checker::utf8_tail(int lead) {
  int more;
  int lo = 0x80, hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    more = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    more = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    more = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return false;
  }
  for (int i = 0; i < more; i++) {
    int c = in_.get();
    if (c < lo || c > hi) return false;
    lo = 0x80;
    hi = 0xbf;
  }
  return true;
}

// After a backslash. A \u escape of a high surrogate must be followed by
// one of a low surrogate; a low one alone is refused.
bool Checker::escape(std::string *key) {
  int c = in_.get();
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      keep_key_byte(key, static_cast<char>(c));
      return true;
    case 'u': break;
    default: return false;
  }
  auto four = [&](uint32_t *cp) {
    *cp = 0;
    for (int i = 0; i < 4; i++) {
      int d = hex_digit(in_.get());
      if (d < 0) return false;
      *cp = *cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  };
  uint32_t cp;
  if (!four(&cp)) return false;
  if (cp >= 0xdc00 && cp <= 0xdfff) return false;
  if (cp >= 0xd800 && cp <= 0xdbff) {
    uint32_t low;
    if (in_.get() != '\\' || in_.get() != 'u' || !four(&low) || low < 0xdc00 || low > 0xdfff) return false;
  }
  // Only plain ASCII spells "completed"; any other character just makes
  // the key another one.
  keep_key_byte(key, cp < 0x80 ? static_cast<char>(cp) : '\x80');
  return true;
}

// After the opening quote; key, when given, receives the unescaped bytes.
bool Checker::string(std::string *key) {
  for (;;) {
    int c = in_.get();
    if (c < 0x20) return false;  // the end, or a control character
    if (c == '"') return true;
    if (c == '\\') {
      if (!escape(key)) return false;
    } else if (c >= 0x80) {
      if (!utf8_tail(c)) return false;
      keep_key_byte(key, '\x80');
    } else {
      keep_key_byte(key, static_cast<char>(c));
    }
  }
}

// At a '-' or a digit: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
// Directly inside the completed array, an integer without sign, fraction
// or exponent that is a UID is kept. A number too large for a double is
// no JSON for the document reader, so not for this one either: its value
// is rounded from its first significant digits (and whether any digit
// after them is not zero, which settles a halfway case), as the whole
// literal would round.
bool Checker::number() {
  bool plain = true;
  uint64_t v = 0;
  std::string sig;          // the first significant digits
  bool sticky = false;      // a non-zero digit after them
  int64_t point = 0;        // where the point lies after sig's first digit, less one
  auto digit = [&](int d, bool fraction) {
    if (sig.empty() && d == 0) {
      if (fraction) point--;
      return;
    }
    if (sig.size() < kSignificantDigits) {
      sig += static_cast<char>('0' + d);
    } else if (d != 0) {
      sticky = true;
    }
    if (!fraction) point++;
  };
  if (in_.peek() == '-') {
    in_.get();
    plain = false;
  }
  int c = in_.get();
  if (!is_digit(c)) return false;
  if (c != '0') {
    v = static_cast<uint64_t>(c - '0');
    digit(c - '0', false);
    while (is_digit(in_.peek())) {
      int d = in_.get() - '0';
      digit(d, false);
      // Past the UID range the value only needs to stay past it.
      if (v <= kMaxUid) v = v * 10 + static_cast<uint64_t>(d);
    }
  }
  if (in_.peek() == '.') {
    in_.get();
    plain = false;
    if (!is_digit(in_.peek())) return false;
    while (is_digit(in_.peek())) digit(in_.get() - '0', true);
  }
  int64_t exp = 0;
  if (in_.peek() == 'e' || in_.peek() == 'E') {
    in_.get();
    plain = false;
    bool negative = false;
    if (in_.peek() == '+' || in_.peek() == '-') negative = in_.get() == '-';
    if (!is_digit(in_.peek())) return false;
    while (is_digit(in_.peek())) {
      int d = in_.get() - '0';
      if (exp < kExponentCap) exp = exp * 10 + d;
    }
    if (negative) exp = -exp;
  }
  if (!sig.empty()) {
    if (sticky) sig += '1';
    std::string text = "0." + sig + "e" + std::to_string(point + exp);
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return false;
  }
  if (plain && in_completed_ && open_.size() == 2 && v >= 1 && v <= kMaxUid) uids_->push_back(static_cast<uint32_t>(v));
  return true;
}

// One value where a value must come: a scalar read whole, or a container
// entered; *next is what follows.
bool Checker::value(State *next) {
  bool completed = completed_next_;
  completed_next_ = false;
  int c = in_.peek();
  *next = kAfter;
  switch (c) {
    case '{':
      in_.get();
      if (open_.empty()) root_object_ = true;
      open_ += '{';
      *next = kFirstKey;
      return true;
    case '[':
      in_.get();
      open_ += '[';
      if (completed) in_completed_ = true;
      *next = kFirstValue;
      return true;
    case '"': in_.get(); return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return (c == '-' || is_digit(c)) && number();
  }
}

bool Checker::run() {
  State state = kValue;
  for (;;) {
    skip_space();
    switch (state) {
      case kValue:
        if (!value(&state)) return false;
        break;
      case kFirstValue:
        if (in_.peek() == ']') {
          in_.get();
          if (open_.size() == 2) in_completed_ = false;
          open_.pop_back();
          state = kAfter;
        } else {
          state = kValue;
        }
        break;
      case kFirstKey:
        if (in_.peek() == '}') {
          in_.get();
          open_.pop_back();
          state = kAfter;
        } else {
          state = kKey;
        }
        break;
      case kKey: {
        if (in_.get() != '"') return false;
        bool at_root = root_object_ && open_.size() == 1 && !completed_named_;
        std::string key;
        if (!string(at_root ? &key : nullptr)) return false;
        skip_space();
        if (in_.get() != ':') return false;
        if (at_root && key == kCompleted) completed_named_ = completed_next_ = true;
        state = kValue;
        break;
      }
      case kAfter: {
        if (open_.empty()) return in_.peek() < 0 && !in_.failed() && root_object_;
        int c = in_.get();
        char top = open_.back();
        if (c == ',') {
          state = top == '{' ? kKey : kValue;
        } else if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
          if (open_.size() == 2) in_completed_ = false;
          open_.pop_back();
        } else {
          return false;
        }
        break;
      }
    }
  }
}

}  // namespace

bool read_completed_uids(int fd, uint64_t limit, std::vector<uint32_t> *uids) {
  uids->clear();
  Bytes in(fd, limit);
  Checker check(in, uids);
  if (check.run()) return true;
  uids->clear();
  return false;
}

}  // namespace ej::verify
