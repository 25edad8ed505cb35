// The response reader: turns the transport's byte stream into response
// records, one line each, with the bytes of any IMAP literal taken out of the
// line and collected in a payload buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/conn.h"

namespace ej::core {

inline constexpr std::size_t kReaderCap = 262144;
// Capacity of a record line: at most kLineCap - 1 characters are kept.
inline constexpr std::size_t kLineCap = 262144;

struct EjReader {
  EjConn *c;
  uint8_t buf[kReaderCap];
  std::size_t len;
  std::size_t pos;
  int eof;
  uint8_t *pay;
  std::size_t pay_len;
  std::size_t pay_cap;
};

// 1 when at least n unread bytes are buffered (reading as needed), else 0.
int reader_need(EjReader *r, std::size_t n);
// The unread byte at offset off, not consumed, or -1.
int reader_peek(EjReader *r, std::size_t off);
// The next unread byte, consumed, or -1.
int reader_get(EjReader *r);
// Reads one record: 0 with the NUL-terminated line in line[cap] and the
// literal data in pay/pay_len; -1 when there is no record.
int reader_read_record(EjReader *r, char *line, std::size_t cap);

}  // namespace ej::core
