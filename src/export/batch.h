// The batch export: several folders, one after another, each through the
// one export job, into subdirectories of one directory. The batch thread
// drives the job through the exported functions, as a host would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/events.h"

#include "export/dedup.h"
#include "export/job.h"
#include "query/folders.h"

namespace ej::exporter {

inline constexpr int kBatchName = 128;
inline constexpr const char *kBatchNaming = "YYYY\\MM\\uid";
// The most "exclude" patterns a batch takes, and the longest one.
inline constexpr int kBatchExcludes = 64;
inline constexpr std::size_t kExcludeCap = 1024;

// What became of one folder of the batch.
inline constexpr int kFolderPending = 0;
inline constexpr int kFolderDone = 1;
inline constexpr int kFolderError = 2;

// One folder of the batch: what the start fixed, and what its run found.
struct BatchFolder {
  // The server's form of the name, whole (each NUL shown as U+FFFD).
  std::string name;
  // Why the name cannot be sent (folder_name_refusal's text), or nullptr;
  // such a folder's name only shows it.
  const char *refusal = nullptr;
  // The hierarchy delimiter, as the listing gave it ('/' for a named folder
  // the last listing does not hold; '\0' for none).
  char delim = '/';
  // Its directory name under dir: its sanitized readable name (or the
  // server's form where an older archive has that directory), with a suffix
  // where it would repeat an earlier folder's.
  std::string dir;
  // Its kFolder* outcome: one folder that fails is marked and the batch goes
  // on with the next.
  std::atomic<int> outcome{kFolderPending};
  // The messages the server holds (-1 until the folder is opened), and the
  // messages and bytes this run exported, of those the messages stored as a
  // link to another folder's file, and the archived messages whose new
  // flags were recorded.
  std::atomic<int64_t> messages{-1};
  std::atomic<int64_t> exported{0};
  std::atomic<int64_t> exported_bytes{0};
  std::atomic<int64_t> linked{0};
  std::atomic<int64_t> flags_updated{0};
  // What its directory holds after its export: messages and bytes (-1 not
  // known).
  std::atomic<int64_t> archived{-1};
  std::atomic<int64_t> archived_bytes{-1};
};

struct EjBatch {
  // Each change wakes whoever waits (ej_wait_change).
  ej::core::StateCell running{0};
  ej::core::StateCell state{kIdle};
  ej::core::StateCell cancel{0};
  char dir[4096];
  char naming[256];
  int parallel;
  int resume;
  int manifest;
  int refresh_flags;
  int format_mbox;
  int att_mode;
  // The "format" every folder's export gets ("" for .eml files only).
  char format[64];
  // One copy per message: the index of the files the batch directory's
  // folder directories hold, lent to each folder's writer (null without).
  int dedup;
  std::shared_ptr<LinkIndex> links;
  // The folders, in their order: fixed by the start and read by the status
  // while the batch runs, so only a start replaces them, under
  // folders_lock, which the status holds too.
  std::vector<std::unique_ptr<BatchFolder>> folders;
  std::mutex folders_lock;
  ej::core::StateCell folder_idx{0};
  std::atomic<int64_t> done{0};
  char current[1024];
  // Guards current, so the status never shows a half-rewritten text.
  std::mutex current_lock;
  // The first folder's failure, repeated in the last error when the batch
  // ends.
  char err[512];
  ej_thread_t worker;
};

extern EjBatch s_batch;

// The thread's body: searches and exports each folder in turn. A folder
// whose name cannot be sent or that cannot be opened is marked an error and
// the next one follows; a lost connection, a job that cannot start or a job
// that fails ends the batch at once.
void batch_worker(EjBatch *batch);

// Copies the folder name into out[cap] with '"', '/' and '\' made '_', cut
// to at most cap - 1 bytes on a UTF-8 boundary; "." and ".." become "_" and
// "__", so a folder's directory always lies inside the batch directory.
void sanitize_folder(char *out, std::size_t cap, const char *in);

// Sets each folder's dir from its name: the sanitized readable (decoded)
// names, each one that repeats an earlier one suffixed "_2", "_3", ... (cut
// to fit), so no two folders share a checkpoint or a manifest. Where
// batch.dir already holds the directory an older release named after the
// server's form ("Entw&APw-rfe") and none under the readable name, that
// directory is kept, so an older archive resumes instead of starting over.
void batch_dir_names(EjBatch &batch);

// Whether name matches pattern as an IMAP LIST pattern does: '*' matches
// any text, '%' any text without delim; every other character itself.
bool list_pattern_match(std::string_view pattern, std::string_view name, char delim);

// Asks the running batch and job to stop; false when neither runs.
bool export_cancel();

// Cancels the running job and batch, and returns once both have ended.
void export_cancel_and_wait();

}  // namespace ej::exporter
