// Picking a few header fields out of a message while its bytes stream past:
// the export reads From and Subject for the manifest from the start of each
// message's literal, without keeping its header block or asking for it apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ej::mime {

// The fields a HeaderPick looks for.
inline constexpr std::size_t kPickFields = 2;

class HeaderPick {
 public:
  // What is kept of one field's lines: the manifest and the progress text
  // show at most about a kilobyte of a value, so a field longer than this
  // is read on but kept only this far.
  static constexpr std::size_t kFieldKeep = 64 * 1024;

  // names: the field names (without the colon; any case), at most
  // kPickFields of them, which must outlive the pick.
  explicit HeaderPick(std::array<std::string_view, kPickFields> names);

  // Starts over for the next message.
  void reset();
  // The next bytes of the message; whatever follows the header block is
  // passed over at once.
  void feed(const uint8_t *bytes, std::size_t n);
  // The value of the first field called names[i], as header_value gives it
  // for the header block (unfolded, trimmed); "" when the header has none.
  std::string value(std::size_t i) const;

 private:
  void end_line();
  void take(std::string_view bytes);

  std::array<std::string_view, kPickFields> names_;
  // The lines of each field found, as they stand in the header.
  std::array<std::string, kPickFields> kept_;
  std::array<bool, kPickFields> found_{};
  bool done_ = false;          // past the blank line that ends the header
  std::size_t line_len_ = 0;   // bytes of the current line so far
  std::string probe_;          // the start of the current line, until it is known
  bool decided_ = false;       // the current line's field is known
  int current_ = -1;           // the kept field the current line belongs to
};

}  // namespace ej::mime
