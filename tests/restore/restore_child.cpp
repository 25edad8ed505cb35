// A process that runs one restore and kills itself (SIGKILL) right after
// the NTH APPEND command was answered, before a checkpoint records it, for
// tests of what the next run makes of it.
//
// Usage: restore_child CONFIG_JSON RESTORE_JSON NTH
// Exits 0 when the restore ended without reaching the point, 1 on a failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <ej.h>

#include "restore/job.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONFIG_JSON RESTORE_JSON NTH\n", argv[0]);
    return 2;
  }
  if (ej_connect(argv[1]) != 0) {
    std::fprintf(stderr, "%s\n", ej_last_error());
    return 1;
  }
  ej::restore::restore_fault_kill_after(std::atoi(argv[3]));
  if (ej_restore_start(argv[2]) != 0) {
    std::fprintf(stderr, "%s\n", ej_last_error());
    return 1;
  }
  int state;
  while ((state = ej_restore_status()) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::printf("state %d: %s\n", state, ej_last_error());
  return state == 2 ? 0 : 1;
}
