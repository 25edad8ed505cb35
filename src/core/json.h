// Reading JSON inputs with the library's type rules: a number key accepts any
// JSON number truncated toward zero (another type stores 0), a string key is
// taken only when its value is a string.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ej::core {

struct JsonDocFree {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using JsonDoc = std::unique_ptr<yyjson_doc, JsonDocFree>;

// Parses text as one standard JSON document (no extensions); null when the
// text is not JSON.
JsonDoc json_parse(const char *text, std::size_t len);

// Number key of the root object: absent gives dflt; a number is truncated
// toward zero (saturated to the int range); any other type gives 0.
// A root that is not an object has no keys.
int json_int(yyjson_val *root, const char *key, int dflt);
// The same rules with a 64-bit result; *present (when given) tells whether
// the key was there at all, whatever its type.
int64_t json_int64(yyjson_val *root, const char *key, int64_t dflt, bool *present = nullptr);

// String key of the root object: when present and a string, its bytes go
// into dst cut to cap - 1; otherwise dst is left as it is. Returns whether
// the key was taken.
bool json_str(yyjson_val *root, const char *key, char *dst, std::size_t cap);

// A switch key of the root object: true/false, or a number (0 off, any
// other on), stored in *out as 0 or 1; absent or null leaves *out as it is.
// False with "config key <key> must be true, false or a number" set for a
// value of another type.
bool json_switch(yyjson_val *root, const char *key, int *out);

// A switch key read leniently: true, or a number that truncates to other
// than 0, is on; anything else (absent, false, another type) is off.
bool json_flag(yyjson_val *root, const char *key);

template <std::size_t N>
inline bool json_str(yyjson_val *root, const char *key, char (&dst)[N]) {
  return json_str(root, key, dst, N);
}

}  // namespace ej::core
