// The fault seam. One armed fault at a time: a step, the call that triggers
// it, and what happens there.
#include "export/fault.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace ej::exporter {

namespace {

// Keeps one armed fault and several test settings in atomics that the writer's steps consult.
// fault_arm stores a step, a countdown and an errno; fault_before handles faults with an errno,
// fault_after those with errno 0. Calls of other steps leave the countdown alone. The remaining
// functions store and return single settings.
constexpr const char *kNames[] = {"create",        "write",         "place",           "link",  "sync-files",
                                  "manifest-append", "manifest-sync", "mbox-append",     "mbox-sync",
                                  "checkpoint-write", "checkpoint-sync", "checkpoint-rename", "dir-sync",
                                  "truncate"};
// Checks the count only; the order has to follow IoStep, because a step's value is its index here.
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<int>(IoStep::kCount));

std::atomic<bool> s_armed{false};
std::atomic<int> s_step{0};
std::atomic<int> s_left{0};
std::atomic<int> s_err{0};
std::atomic<std::size_t> s_group_messages{0};
std::atomic<Temporaries> s_temporaries{Temporaries::kAsProbed};
std::atomic<bool> s_file_stage{true};
std::atomic<std::size_t> s_fold_lines{0};

}  // namespace

const char *io_step_name(IoStep step) { return kNames[static_cast<int>(step)]; }

IoStep io_step_named(std::string_view name) {
  for (int i = 0; i < static_cast<int>(IoStep::kCount); i++)
    if (name == kNames[i]) return static_cast<IoStep>(i);
  return IoStep::kCount;
}

void fault_arm(IoStep step, int nth, int err) {
  s_step = static_cast<int>(step);
  s_left = nth;
  s_err = err;
  // Set last, so that a step running meanwhile does not count against the previous fault's values.
  s_armed = true;
}

void fault_disarm() { s_armed = false; }

int fault_before(IoStep step) {
  if (!s_armed.load(std::memory_order_relaxed) || s_step != static_cast<int>(step) || s_err == 0) return 0;
  // Armed with nth 3, the countdown goes 2, 1, 0 and the third call fails. The atomic decrement
  // lets one thread alone reach 0.
  if (--s_left != 0) return 0;
  // Disarmed before returning, so the fault strikes once and a retry of the step goes through.
  s_armed = false;
  return s_err;
}

void fault_after(IoStep step) {
  if (!s_armed.load(std::memory_order_relaxed) || s_step != static_cast<int>(step) || s_err != 0) return;
  if (--s_left != 0) return;
  // SIGKILL cannot be caught, so no destructor or exit handler runs and the files stay as the step
  // left them.
  kill(getpid(), SIGKILL);
}

void fault_set_group_messages(std::size_t n) { s_group_messages = n; }

std::size_t fault_group_messages() { return s_group_messages.load(std::memory_order_relaxed); }

void fault_set_fold_lines(std::size_t n) { s_fold_lines = n; }

std::size_t fault_fold_lines() { return s_fold_lines.load(std::memory_order_relaxed); }

void fault_set_temporaries(Temporaries t) { s_temporaries = t; }

Temporaries fault_temporaries() { return s_temporaries.load(std::memory_order_relaxed); }

void fault_set_file_stage(bool on) { s_file_stage = on; }

bool fault_file_stage() { return s_file_stage.load(std::memory_order_relaxed); }

}  // namespace ej::exporter
