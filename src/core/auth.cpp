// Login. XOAUTH2 sends "user=<user>^Aauth=Bearer <token>^A^A" in Base64 as
// the initial response; LOGIN sends user and password as quoted strings.
#include "core/auth.h"

#include <mbedtls/base64.h>

#include <string.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"

namespace ej::core {

int xoauth2_response(const char *user, const char *token, char *out, std::size_t cap) {
  char raw[kXoauthRawCap];
  int n = std::snprintf(raw, sizeof raw, "user=%s\x01" "auth=Bearer %s\x01\x01", user, token);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof raw || cap == 0) return -1;
  std::size_t olen = 0;
  // The encoder is given one byte less than the buffer, leaving room for
  // the terminating NUL it writes.
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), cap - 1, &olen,
                            reinterpret_cast<const unsigned char *>(raw), static_cast<std::size_t>(n)) != 0)
    return -1;
  out[olen] = '\0';
  explicit_bzero(raw, sizeof raw);
  return 0;
}

int imap_login(EjCmd *c, const EjCfg &cfg) {
  EjConn *conn = c->c;
  if (cfg.oauth[0]) {
    // Sending the token to a server that cannot take it would only earn a
    // refusal that reads like a bad token.
    if (!conn_has_capability(conn, "AUTH=XOAUTH2")) {
      set_err("%s: the server does not offer XOAUTH2", kLoginFailed);
      return -1;
    }
    char b64[kXoauthB64Cap];
    if (xoauth2_response(cfg.user, cfg.oauth, b64, sizeof b64) != 0) {
      set_err("base64 encode failed");
      return -1;
    }
    std::string text = "AUTHENTICATE XOAUTH2 ";
    text += b64;
    // A refused token makes the server send an error challenge as a
    // continuation request; the empty answer lets it finish with NO at once.
    CmdOptions opt;
    opt.cancel_continuations = true;
    int rc = cmd_run(c, text, opt);
    explicit_bzero(text.data(), text.size());
    explicit_bzero(b64, sizeof b64);
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
  }
  if (cfg.pass[0]) {
    if (!conn->use_tls && conn_has_capability(conn, "LOGINDISABLED")) {
      set_err("%s: the server takes no password without TLS (LOGINDISABLED)", kLoginFailed);
      return -1;
    }
    if (!conn->use_tls && cfg.warn_stderr && conn_has_capability(conn, "STARTTLS"))
      std::fprintf(stderr, "ej: warning: the server offers STARTTLS but TLS is off: the password goes in clear\n");
    std::string quoted = imap_quote(cfg.pass);
    std::string text = "LOGIN \"" + imap_quote(cfg.user) + "\" \"" + quoted + "\"";
    explicit_bzero(quoted.data(), quoted.size());
    int rc = cmd_exec2(c, text.c_str());
    // The texts held the secret; do not leave it behind in freed memory.
    explicit_bzero(text.data(), text.size());
    // A lost or stalled connection is not a refusal: its own text stays.
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
  }
  c->completion[0] = '\0';
  return 0;
}

}  // namespace ej::core
