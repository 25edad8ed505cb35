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

inline constexpr const char *kLoginFailed = "IMAP authentication failed";

// Runs the login command on c. 1 logged in; 0 refused (the server's
// completion in c->completion) or not attempted (completion empty); -1 when
// the connection failed or stalled (its text in the last error), the
// XOAUTH2 response could not be encoded ("base64 encode failed"), or the
// login cannot go ahead: a token for a server without AUTH=XOAUTH2, a
// password in clear to a server that says LOGINDISABLED. Before a password
// goes in clear to a server that offers STARTTLS, a warning goes to stderr
// when cfg.warn_stderr is set.
int imap_login(EjCmd *c, const EjCfg &cfg);

}  // namespace ej::core
