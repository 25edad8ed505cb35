// The connection configuration: defaults, reading the JSON text, validation.
#pragma once

#include "core/conn.h"

namespace ej::core {

// How long the connection waits for the server, sending or receiving, when
// the configuration does not say.
inline constexpr int kDefaultTimeoutS = 120;
inline constexpr int kImapPort = 143;
inline constexpr int kImapsPort = 993;

// Resets cfg to its defaults (everything empty, port 993, TLS on, 120 s,
// STARTTLS as the port decides).
void cfg_defaults(EjCfg *cfg);

// Wipes the password and the token (the login no longer needs them).
void cfg_wipe_secrets(EjCfg *cfg);

// Whether TLS is to come by STARTTLS on a plain connection: asked for, or
// TLS asked for on the IMAP port 143, where servers do not speak TLS at once.
inline bool cfg_uses_starttls(const EjCfg &cfg) {
  return cfg.ssl && (cfg.starttls == 1 || (cfg.starttls < 0 && cfg.port == kImapPort));
}

// Reads the JSON text into cfg (after cfg_defaults) and validates it.
// 0 when usable; -1 with the last error set.
int cfg_from_json(EjCfg *cfg, const char *json);

}  // namespace ej::core
