// The protocol trace: every command line sent and every response record
// received on a connection, one line each with its direction, written to a
// file the configuration names. Secrets and message bodies never reach it.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn.h"

namespace ej::core {

// Opens path as c's trace (created 0600 or emptied; a link is not
// followed). 0, or -1 with "cannot open trace file <path>: <reason>" set.
int trace_open(EjConn *c, const char *path);
// Closes c's trace, if any.
void trace_close(EjConn *c);

// Notes the bytes about to be sent: "C: " and each line, with the
// arguments of LOGIN and AUTHENTICATE and every answer to a continuation
// request shown as "***".
void trace_sent(EjConn *c, const void *buf, std::size_t len);
// Notes one response record: "S: " and its line, each literal shown as
// "{N}" and "[N bytes]" in its place. lits holds (offset in line, size).
void trace_record(EjConn *c, std::string_view line, const std::vector<std::pair<std::size_t, std::size_t>> &lits);
// Notes an event of the connection itself ("-- " and text).
void trace_note(EjConn *c, std::string_view text);

}  // namespace ej::core
