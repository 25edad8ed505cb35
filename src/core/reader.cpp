// The response reader. A record ends at CRLF, at a bare LF, or at a CR
// followed by any other byte (kept as the line's last character). A brace
// with 1 to 9 digits, a closing brace and a CR announces a literal: its bytes
// go to the payload buffer (or to the caller's sink) and the line continues
// after them.
#include "core/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/dates.h"
#include "core/trace.h"
#include "core/transport.h"

namespace ej::core {

namespace {

// Moves the record's deadline on when it has brought kProgressBytes (got
// more bytes), or starts it anew (got 0: a record begins).
void note_progress(EjConn *c, std::size_t got) {
  if (!c || c->recv_timeout_s <= 0) return;
  c->progress_bytes += got;
  if (got && c->progress_bytes < kProgressBytes) return;
  c->progress_bytes = 0;
  c->progress_deadline_ms = now_ms() + static_cast<long long>(c->recv_timeout_s) * 1000;
}

}  // namespace

int reader_need(EjReader *r, std::size_t n) {
  while (r->len - r->pos < n) {
    if (r->eof) return 0;
    // Unread bytes move to the front only when the buffer has run dry of
    // what the caller needs, so a record is normally parsed in place.
    if (r->pos > 0) {
      std::memmove(r->buf, r->buf + r->pos, r->len - r->pos);
      r->len -= r->pos;
      r->pos = 0;
    }
    std::size_t got = 0;
    if (ej_read_chunk(r->c, r->buf + r->len, kReaderCap - r->len, &got) != 0) return 0;
    if (got == 0) {
      // The server has closed the session: the connection is dead from
      // here, so whoever reports the failure already sees it so.
      r->eof = 1;
      r->c->dead = 1;
      return 0;
    }
    r->len += got;
    note_progress(r->c, got);
  }
  return 1;
}

int reader_peek(EjReader *r, std::size_t off) {
  if (!reader_need(r, off + 1)) return -1;
  return r->buf[r->pos + off];
}

int reader_get(EjReader *r) {
  if (r->pos >= r->len && !reader_need(r, 1)) return -1;
  return r->buf[r->pos++];
}

namespace {

struct Line {
  char *text;
  std::size_t cap;
  std::size_t n = 0;
  bool full = false;
  void put(int ch) {
    if (n + 1 < cap) {
      text[n++] = static_cast<char>(ch);
    } else {
      full = true;
    }
  }
};

// Copies count literal bytes from the stream to the end of the payload.
// -1 when the allocation fails or the stream ends first.
int read_literal(EjReader *r, std::size_t count) {
  // An empty literal adds nothing and must not touch the buffer, which may
  // still hold the literal of an earlier record that a caller is reading.
  if (count == 0) return 0;
  if (r->pay_len > r->literal_limit || count > r->literal_limit - r->pay_len) {
    r->overflow = Overflow::kLiterals;
    return -1;
  }
  if (r->pay_len + count >= r->pay_cap) {
    // The buffer at least doubles, up to what the limit allows, so that
    // many small literals in one record cost a few moves, not one each.
    std::size_t want = r->pay_len + count + 1;
    std::size_t grown = r->pay_cap < r->literal_limit / 2 ? 2 * r->pay_cap : r->literal_limit + 1;
    if (grown > want) want = grown;
    auto *p = static_cast<uint8_t *>(std::realloc(r->pay, want));
    if (!p) return -1;
    r->pay = p;
    r->pay_cap = want;
  }
  uint8_t *dst = r->pay + r->pay_len;
  std::size_t left = count;
  while (left > 0) {
    if (r->pos >= r->len && !reader_need(r, 1)) return -1;
    std::size_t take = r->len - r->pos < left ? r->len - r->pos : left;
    std::memcpy(dst, r->buf + r->pos, take);
    r->pos += take;
    dst += take;
    left -= take;
  }
  r->pay_len += count;
  r->pay[r->pay_len] = 0;
  return 0;
}

// Hands count literal bytes to the sink as they arrive. -1 when the stream
// ends first.
int stream_literal(EjReader *r, std::size_t count, LiteralSink *sink) {
  std::size_t left = count;
  while (left > 0) {
    if (r->pos >= r->len && !reader_need(r, 1)) {
      sink->end(false);
      return -1;
    }
    std::size_t take = r->len - r->pos < left ? r->len - r->pos : left;
    sink->data(r->buf + r->pos, take);
    r->pos += take;
    left -= take;
  }
  sink->end(true);
  return 0;
}

}  // namespace

uint8_t *reader_take_payload(EjReader *r, std::size_t *len) {
  uint8_t *p = r->pay;
  *len = r->pay_len;
  r->pay = nullptr;
  r->pay_len = 0;
  r->pay_cap = 0;
  return p;
}

void reader_reset(EjReader *r) {
  r->overflow = Overflow::kNone;
  r->len = 0;
  r->pos = 0;
  r->eof = 0;
  std::free(r->pay);
  r->pay = nullptr;
  r->pay_len = 0;
  r->pay_cap = 0;
}

namespace {

int read_record(EjReader *r, char *line, std::size_t cap, LiteralSink *sink) {
  r->pay_len = 0;
  Line out{line, cap};
  for (;;) {
    // A line the stream ends (or a failed receive cuts) before its end is
    // no record: its text may stop inside a number or a status.
    int b = reader_get(r);
    if (b < 0) return -1;
    if (b == '\r') {
      int next = reader_peek(r, 0);
      if (next < 0) break;
      r->pos++;
      if (next != '\n') out.put(next);
      break;
    }
    if (b == '\n') break;
    if (b != '{') {
      out.put(b);
      // Ordinary bytes already buffered are copied without going through
      // reader_get one call at a time.
      while (r->pos < r->len && !out.full) {
        uint8_t x = r->buf[r->pos];
        if (x == '\r' || x == '\n' || x == '{') break;
        out.put(x);
        r->pos++;
      }
      if (out.full) {
        r->overflow = Overflow::kLine;
        return -1;
      }
      continue;
    }

    // '{': up to 10 digits, then the byte that ended them.
    long long value = 0;
    int digits = 0;
    int ender = -1;
    while (digits < 10) {
      int d = reader_get(r);
      if (d < 0) break;
      if (d >= '0' && d <= '9') {
        value = value * 10 + (d - '0');
        digits++;
        continue;
      }
      ender = d;
      break;
    }
    if (digits >= 1 && digits <= 9 && ender == '}' && reader_peek(r, 0) == '\r') {
      reader_get(r);  // CR
      reader_get(r);  // the LF; its value is not checked
      auto count = static_cast<std::size_t>(value);
      if (r->c && r->c->trace_fd >= 0) r->trace_literals.emplace_back(out.n, count);
      if (sink && count > 0 && sink->begin(std::string_view(line, out.n), count)) {
        if (stream_literal(r, count, sink) != 0) return -1;
      } else if (read_literal(r, count) != 0) {
        return -1;
      }
      continue;
    }
    // Not a literal: the text goes into the line as read, except that the
    // digits are rewritten in decimal (leading zeros are lost).
    out.put('{');
    if (digits > 0) {
      char num[24];
      int k = std::snprintf(num, sizeof num, "%lld", value);
      for (int i = 0; i < k; i++) out.put(num[i]);
    }
    if (ender >= 0) out.put(ender);
    if (out.full) {
      r->overflow = Overflow::kLine;
      return -1;
    }
  }
  if (out.full) {
    r->overflow = Overflow::kLine;
    return -1;
  }
  line[out.n] = '\0';
  return 0;
}

}  // namespace

int reader_read_record(EjReader *r, char *line, std::size_t cap, LiteralSink *sink) {
  // The deadline runs from here, not from the previous record: the time
  // the caller spent between records is not the server's.
  note_progress(r->c, 0);
  r->trace_literals.clear();
  int rc = read_record(r, line, cap, sink);
  if (r->c) {
    r->c->progress_deadline_ms = 0;
    if (rc == 0 && r->c->trace_fd >= 0) trace_record(r->c, line, r->trace_literals);
  }
  return rc;
}

}  // namespace ej::core
