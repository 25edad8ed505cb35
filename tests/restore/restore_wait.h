// Waiting in tests until the restore has released the connection, and
// reading its status text.
#pragma once

#include <yyjson.h>

#include <chrono>
#include <string>
#include <thread>

#include <ej.h>

#include "restore/job.h"

namespace ej::test {

// The restore's final state, once its worker has released it (or after
// the timeout).
inline int wait_restore_end(int seconds = 120) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ej::restore::s_restore.running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ej_restore_status();
}

// A number of the status text ("proof.identical" reaches into the proof);
// -1 when absent.
inline long long restore_number(const std::string &json, const std::string &path) {
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  if (!d) return -1;
  yyjson_val *v = yyjson_doc_get_root(d);
  std::size_t at = 0;
  while (v && at <= path.size()) {
    std::size_t dot = path.find('.', at);
    std::string key = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    v = yyjson_obj_get(v, key.c_str());
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  long long n = yyjson_is_num(v) ? static_cast<long long>(yyjson_get_num(v)) : -1;
  yyjson_doc_free(d);
  return n;
}

}  // namespace ej::test
