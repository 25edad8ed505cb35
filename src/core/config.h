// The connection configuration: defaults, reading the JSON text, validation.
#pragma once

#include "core/conn.h"

namespace ej::core {

// How long the connection waits for the server, sending or receiving, when
// the configuration does not say.
inline constexpr int kDefaultTimeoutS = 120;

// Resets cfg to its defaults (everything empty, port 993, TLS on, 120 s).
void cfg_defaults(EjCfg *cfg);

// Wipes the password and the token (the login no longer needs them).
void cfg_wipe_secrets(EjCfg *cfg);

// Reads the JSON text into cfg (after cfg_defaults) and validates it.
// 0 when usable; -1 with the last error set.
int cfg_from_json(EjCfg *cfg, const char *json);

}  // namespace ej::core
