// The connection functions of the C interface: connect and log in, log out,
// status and last error, over the one process-wide connection.
#include "core/conn.h"

#include <cstdio>
#include <cstring>

#include <ej.h>

#include "core/auth.h"
#include "core/boundary.h"
#include "core/command.h"
#include "core/config.h"
#include "core/error.h"
#include "core/tls.h"
#include "core/trace.h"
#include "core/transport.h"

namespace ej::core {

EjCfg s_cfg;
EjConn s_conn;
std::atomic<int> s_authed{0};
std::atomic<int> s_conn_reserved{0};
thread_local bool t_conn_batch_owner = false;
thread_local bool t_conn_restore_owner = false;
std::atomic<void (*)()> s_conn_release{nullptr};

namespace {

constexpr const char *kAuthFailed =
    "IMAP authentication failed (bad credentials or provider rejected mechanism)";

// CAPABILITY, its answer taken as the connection's capabilities. 0, or -1
// with the error set.
int ask_capabilities(EjCmd *cmd) {
  int cap = cmd_exec(cmd, "CAPABILITY");
  if (cap != 0) {
    // A stall or a cut is named after the command.
    if (cap > 0) {
      set_err("CAPABILITY failed");
    } else {
      char why[kErrCap];
      std::snprintf(why, sizeof why, "%s", s_last_error);
      set_err("CAPABILITY failed: %s", why);
    }
    return -1;
  }
  for (int i = 0; i < cmd->n; i++)
    if (std::strncmp(cmd->lines[i], "* CAPABILITY ", 13) == 0) conn_note_capabilities(&s_conn, cmd->lines[i]);
  return 0;
}

// STARTTLS, the handshake, and the capabilities asked again over TLS (what
// was said in clear may have been forged). Never falls back to clear text.
int upgrade_with_starttls(EjCmd *cmd) {
  if (!conn_has_capability(&s_conn, "STARTTLS")) {
    set_err("%s: the server does not offer STARTTLS", kStarttlsFailed);
    return -1;
  }
  int rc = cmd_exec(cmd, "STARTTLS");
  if (rc < 0) {
    char why[kErrCap];
    std::snprintf(why, sizeof why, "%s", s_last_error);
    set_err("%s: %s", kStarttlsFailed, why);
    return -1;
  }
  if (rc > 0) {
    set_err("%s: the server refused: %s", kStarttlsFailed, server_text(cmd->completion).c_str());
    return -1;
  }
  // Bytes after the OK came before TLS protects anything: someone on the
  // path may have put them there, so they are not taken as the server's.
  if (s_conn.reader.len > s_conn.reader.pos) {
    set_err("%s: the server sent data after its answer, before the TLS handshake", kStarttlsFailed);
    return -1;
  }
  if (tls_setup(&s_conn, s_cfg.host, s_cfg.ca_file) != 0) return -1;
  s_conn.caps.clear();
  return ask_capabilities(cmd);
}

// Steps after the TCP connect: TLS (at once, or by STARTTLS after the
// capabilities), greeting, CAPABILITY (unless the greeting gave them),
// login. Every failure closes the
// connection again.
int open_session() {
  bool starttls = cfg_uses_starttls(s_cfg);
  if (s_cfg.ssl && !starttls && tls_setup(&s_conn, s_cfg.host, s_cfg.ca_file) != 0) {
    conn_reset(&s_conn);
    return -1;
  }
  CmdPtr cmd = cmd_new(&s_conn);
  if (!cmd) {
    set_err("oom");
    conn_reset(&s_conn);
    return -1;
  }
  int got = conn_read_greeting(&s_conn);
  if (got == kGreetingTls) {
    set_err("unexpected greeting: %s", kTlsOnPlain);
  } else if (got == kGreetingBinary) {
    set_err("unexpected greeting: binary data, not an IMAP greeting");
  } else if (got != 0) {
    if (s_conn.too_slow) {
      set_err("no greeting from server: no complete line in %d s", s_conn.recv_timeout_s);
    } else if (s_conn.timed_out) {
      set_err("no greeting from server: nothing received for %d s", s_conn.recv_timeout_s);
    } else {
      set_err("no greeting from server");
    }
  } else if (s_conn.line[0] != '*') {
    set_err("unexpected greeting: %.80s", s_conn.line);
    got = -1;
  } else if (std::strstr(s_conn.line, "[CAPABILITY ")) {
    // Only a response code says what the server offers, not words that
    // happen to hold the name.
    conn_note_capabilities(&s_conn, s_conn.line);
  }
  if (got != 0) {
    cmd.reset();
    conn_reset(&s_conn);
    return -1;
  }
  // A greeting that says what the server offers (as most do) spares the
  // CAPABILITY round trip. Over STARTTLS they are asked again once TLS
  // protects the answer, whatever the greeting said in clear.
  bool greeted = !s_conn.caps.empty();
  // Bytes after the greeting stay in the connection's reader for the
  // commands that follow.
  if ((!greeted && ask_capabilities(cmd.get()) != 0) || (starttls && upgrade_with_starttls(cmd.get()) != 0)) {
    cmd.reset();
    conn_reset(&s_conn);
    return -1;
  }
  int logged = imap_login(cmd.get(), s_cfg);
  // Servers often say what they offer once logged in in the login's
  // answer: an untagged CAPABILITY, or a code of its completion.
  if (logged > 0) {
    for (int i = 0; i < cmd->n; i++)
      if (std::strncmp(cmd->lines[i], "* CAPABILITY ", 13) == 0) conn_note_capabilities(&s_conn, cmd->lines[i]);
    conn_note_capabilities(&s_conn, cmd->completion);
  }
  // Nothing needs the secret after the login, whatever its outcome.
  cfg_wipe_secrets(&s_cfg);
  if (logged == 0) {
    // The server's own words say whether the password, the account or the
    // mechanism was refused.
    if (cmd->completion[0])
      set_err("%s: the server said: %s", kAuthFailed, server_text(cmd->completion).c_str());
    else
      set_err("%s", kAuthFailed);
  }
  cmd.reset();
  if (logged <= 0) {
    conn_reset(&s_conn);
    return -1;
  }
  s_authed = 1;
  return 0;
}

}  // namespace

}  // namespace ej::core

using namespace ej::core;

extern "C" {

EJ_EXPORT int ej_connect(const char *config_json) {
  if (conn_reserved_for_caller()) {
    // The export worker (or a restore) is using the connection; dropping
    // it would fail the work halfway.
    set_err("%s", conn_reserved_text());
    return -1;
  }
  int rc = guarded(-1, [&] {
    cfg_defaults(&s_cfg);
    // Every call drops the current connection first, even one that then
    // fails on its input.
    conn_reset(&s_conn);
    if (cfg_from_json(&s_cfg, config_json) != 0) return -1;
    if (s_cfg.trace_file[0] && trace_open(&s_conn, s_cfg.trace_file) != 0) return -1;
    int fd = ej_socket_connect(s_cfg.host, s_cfg.port, s_cfg.timeout_s);
    if (fd < 0) return -1;
    s_conn.fd = fd;
    s_conn.recv_timeout_s = s_cfg.timeout_s > 0 ? s_cfg.timeout_s : 0;
    s_conn.active = 1;
    return open_session();
  });
  // Every failure ends without a connection, also one cut short by an
  // exception; and no path keeps the secret.
  cfg_wipe_secrets(&s_cfg);
  if (rc != 0) conn_reset(&s_conn);
  return rc;
}

EJ_EXPORT int ej_disconnect(void) {
  return guarded(0, [] {
    void (*release)() = s_conn_release;
    if (s_conn_reserved && release) release();
    if (s_conn.active) {
      CmdPtr cmd = cmd_new(&s_conn);
      if (cmd) cmd_exec(cmd.get(), "LOGOUT");
    }
    conn_reset(&s_conn);
    return 0;
  });
}

EJ_EXPORT int ej_status(void) {
  if (s_conn.dead) return 0;
  if (!s_conn.active) return 0;
  return s_authed ? 2 : 1;
}

EJ_EXPORT const char *ej_last_error(void) {
  return s_last_error;
}

}  // extern "C"
