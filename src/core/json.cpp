// JSON input helpers over yyjson.
#include "core/json.h"

#include "core/error.h"

#include <climits>
#include <cmath>
#include <string_view>

#include "core/text.h"

#if YYJSON_VERSION_HEX < 0x000A00
#error "yyjson 0.10 or newer is required"
#endif

namespace ej::core {

// Parses a JSON text and reads single keys of its root object under fixed type rules. The document
// returned here owns the values, so it must outlive every yyjson_val taken from it. Most readers
// look a key up through root_key, where a root that is no object counts as having no keys.
// json_int narrows what json_int64 returns, so both share the same conversions.
JsonDoc json_parse(const char *text, std::size_t len) {
  return JsonDoc(yyjson_read(text, len, 0));
}

static yyjson_val *root_key(yyjson_val *root, const char *key) {
  if (!root || !yyjson_is_obj(root)) return nullptr;
  return yyjson_obj_get(root, key);
}

int64_t json_int64(yyjson_val *root, const char *key, int64_t dflt, bool *present) {
  yyjson_val *v = root_key(root, key);
  if (present) *present = v != nullptr;
  if (!v) return dflt;
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (yyjson_is_sint(v)) return yyjson_get_sint(v);
  if (yyjson_is_real(v)) {
    // Out-of-range reals saturate: converting them directly would be
    // undefined behaviour.
    double d = std::trunc(yyjson_get_real(v));
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, one more than INT64_MAX, so >= is needed: each
    // value that passes both tests fits the cast.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

int json_int(yyjson_val *root, const char *key, int dflt) {
  int64_t v = json_int64(root, key, dflt);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool json_str(yyjson_val *root, const char *key, char *dst, std::size_t cap) {
  yyjson_val *v = root_key(root, key);
  if (!v || !yyjson_is_str(v)) return false;
  copy_cut(dst, cap, std::string_view(yyjson_get_str(v), yyjson_get_len(v)));
  return true;
}

bool json_switch(yyjson_val *root, const char *key, int *out) {
  yyjson_val *v = yyjson_is_obj(root) ? yyjson_obj_get(root, key) : nullptr;
  if (!v || yyjson_is_null(v)) return true;
  if (yyjson_is_bool(v)) {
    *out = yyjson_get_bool(v) ? 1 : 0;
  } else if (yyjson_is_num(v)) {
    *out = yyjson_get_num(v) != 0 ? 1 : 0;
  } else {
    set_err("config key %s must be true, false or a number", key);
    return false;
  }
  return true;
}

bool json_flag(yyjson_val *root, const char *key) {
  yyjson_val *v = yyjson_is_obj(root) ? yyjson_obj_get(root, key) : nullptr;
  // The number goes through json_int and loses its fraction, so 0.5 is off here, while json_switch
  // compares the untruncated number and takes 0.5 as on.
  return yyjson_is_true(v) || (yyjson_is_num(v) && json_int(root, key, 0) != 0);
}

}  // namespace ej::core
