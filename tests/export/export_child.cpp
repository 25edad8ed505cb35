// A process that runs one export with the writer's fault seam armed, for
// tests that kill an export at a named point of its commit protocol and
// then check what the next run makes of the directory.
//
// Usage: export_child CONFIG_JSON FOLDER EXPORT_JSON STEP NTH GROUP
// Kills itself (SIGKILL) right after the NTH call of STEP, with groups of at
// most GROUP messages. Exits 0 when the export ended without reaching the
// point, 1 on a failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <ej.h>

#include "export/fault.h"

using namespace ej::exporter;

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CONFIG_JSON FOLDER EXPORT_JSON STEP NTH GROUP\n", argv[0]);
    return 2;
  }
  IoStep step = io_step_named(argv[4]);
  if (step == IoStep::kCount) {
    std::fprintf(stderr, "unknown step %s\n", argv[4]);
    return 2;
  }
  fault_set_group_messages(std::strtoul(argv[6], nullptr, 10));
  if (ej_connect(argv[1]) != 0 || ej_search(argv[2], nullptr) != 0) {
    std::fprintf(stderr, "%s\n", ej_last_error());
    return 1;
  }
  fault_arm(step, std::atoi(argv[5]), 0);
  if (ej_export_start(argv[3]) != 0) {
    std::fprintf(stderr, "%s\n", ej_last_error());
    return 1;
  }
  int state;
  while ((state = ej_export_status()) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::printf("state %d: %s\n", state, ej_last_error());
  return state == 2 ? 0 : 1;
}
