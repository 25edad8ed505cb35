// The C boundary: no exception leaves an exported function. guarded runs the
// body and turns an escaping exception into the function's failure value.
#pragma once

#include <new>

#include "core/error.h"

namespace ej::core {

template <class R, class F>
R guarded(R fail, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    set_err("oom");
  } catch (...) {
    set_err("internal error");
  }
  return fail;
}

}  // namespace ej::core
