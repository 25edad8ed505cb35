// Waiting in tests until the export job or the batch has released the
// connection.
#pragma once

#include <chrono>
#include <thread>

#include <ej.h>

#include "export/batch.h"
#include "export/job.h"

namespace ej::test {

// The job's final state, once its worker has released it (or after the
// timeout).
inline int wait_job_end(int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ej::exporter::s_job.running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ej_export_status();
}

// The batch's final state, once its thread has ended (or after the timeout).
inline int wait_batch_end(int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ej::exporter::s_batch.running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ej::exporter::s_batch.state;
}

}  // namespace ej::test
