// Logging in on an open connection: SASL XOAUTH2 with an initial response
// when a token is configured, else LOGIN when a password is.
#pragma once

#include <cstddef>

#include "core/command.h"
#include "core/conn.h"

namespace ej::core {

inline constexpr std::size_t kXoauthRawCap = 1536;
inline constexpr std::size_t kXoauthB64Cap = 2048;

// The Base64 XOAUTH2 initial response for user and token into out[cap]
// (cap of kXoauthB64Cap). 0 on success, -1 when the encoder fails.
int xoauth2_response(const char *user, const char *token, char *out, std::size_t cap);

// Runs the login command on c. 1 logged in; 0 refused or not attempted;
// -1 when the connection failed or stalled (its text in the last error) or
// the XOAUTH2 response could not be encoded ("base64 encode failed").
int imap_login(EjCmd *c, const EjCfg &cfg);

}  // namespace ej::core
