// The one restore job of the process: its configuration, the archive it
// reads, its checkpoint, its counters and, once a proof ran, the proof's
// outcome. The control functions and the worker work on s_restore.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/events.h"
#include "restore/proof.h"
#include "restore/source.h"
#include "restore/state.h"

namespace ej::restore {

// States, as the export's: 0 idle, 1 running, 2 done, 3 paused (running)
// or stopped by a cancel, 4 failed.
inline constexpr int kIdle = 0;
inline constexpr int kRunning = 1;
inline constexpr int kDone = 2;
inline constexpr int kStopped = 3;
inline constexpr int kFailed = 4;

// What the worker is doing, for the status.
inline constexpr int kPhaseAppend = 0;
inline constexpr int kPhaseProof = 1;

// The checkpoint is written after completed commands at most this often.
inline constexpr int64_t kSaveEveryMs = 1000;

struct RestoreJob {
  // Each change wakes whoever waits (ej_wait_change).
  ej::core::StateCell running{0};
  ej::core::StateCell state{kIdle};
  ej::core::StateCell cancel{0};
  ej::core::StateCell pause{0};
  std::atomic<int> phase{kPhaseAppend};

  // The configuration, set by the start.
  std::string folder;
  bool create = false, into_nonempty = false, verify = false;
  std::string host, user;
  int port = 0;
  std::unique_ptr<ArchiveSource> source;
  RestoreState checkpoint;

  // Written by the worker, read by the status calls.
  std::atomic<int64_t> total{0};     // messages in the archive
  std::atomic<int64_t> done{0};      // of them in the target (earlier runs too)
  std::atomic<int64_t> appended{0};  // by this run
  std::atomic<int64_t> skipped{0};   // already there (Message-ID and size)
  std::atomic<int64_t> damaged{0};   // not appended: the file does not match
  std::atomic<int64_t> refused{0};   // not appended: the server said NO to it alone
  std::atomic<int64_t> bytes{0};     // appended by this run
  std::atomic<int64_t> bytes_total{0};  // what this run has to append
  std::atomic<int64_t> speed_bps{0};
  int64_t t0_ms = 0, window_bytes = 0;

  // Guards the texts below.
  std::mutex mu;
  std::string proof;  // proof_json, "" until a proof ran
  std::string err;
};

extern RestoreJob s_restore;

// The worker's body: prepares the target, appends, proves, and releases
// the job and the connection.
void restore_worker(RestoreJob *job);

// A seam for crash tests: with n > 0, the process kills itself (SIGKILL)
// right after the n-th APPEND command of a run has been answered and
// counted, before any checkpoint records it.
void restore_fault_kill_after(int n);

// Asks the running restore (and the export of its proof) to stop; false
// when none runs.
bool restore_cancel();
// Cancels the running restore and returns once it has ended.
void restore_cancel_and_wait();

}  // namespace ej::restore
