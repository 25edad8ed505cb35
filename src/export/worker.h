// The export worker thread: it plans which messages to fetch and drives the
// pipelined fetch; the connection moves the bytes and the archive writer
// alone touches the export directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/job.h"

namespace ej::exporter {

// Messages per UID FETCH command, and the server-reported bytes one command
// asks for (a larger message goes alone).
inline constexpr std::size_t kBatchMessages = 250;
inline constexpr int64_t kBatchBytes = 4 << 20;
// How much is asked for before its answer arrives: enough commands and
// bytes in flight to keep a link with a round trip of tens of milliseconds
// busy, and little enough that a pause or cancel drains quickly.
inline constexpr std::size_t kMaxInFlight = 16;
inline constexpr int64_t kWindowBytes = 32 << 20;
// What a message of unknown size counts for in those bounds.
inline constexpr int64_t kUnknownSize = 64 << 10;

// The worker's body: opens the folder, lets the writer recover the
// directory, fetches what is not archived yet, and releases the job.
void job_worker(EjJob *job);

}  // namespace ej::exporter
