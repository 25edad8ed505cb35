// Connection settings of the ej program: the configuration file (given or
// the XDG default), the flags over it, the secret's sources, and the login.
#pragma once

#include <optional>
#include <string>

#include "args.h"
#include "secret.h"

namespace ej::cli {

struct Settings {
  std::optional<std::string> host, user, ca_file;
  // "pass_cmd": a command that prints the password (not itself a secret).
  std::optional<std::string> pass_cmd;
  std::optional<long long> port, timeout;
  std::optional<int> ssl, starttls;
  std::optional<std::string> trace;
  Secret pass, token;
};

// The default configuration file: $XDG_CONFIG_HOME/ej/config.json, or
// ~/.config/ej/config.json; "" when neither variable leads anywhere.
std::string default_config_path();

// Reads a configuration file into s (the library's keys). Throws Failure.
void load_config_file(const std::string &path, Settings *s);

// Settings from the configuration file, then the flags, then the secret;
// throws UsageError when host or user is missing, Failure otherwise.
void resolve_settings(const Options &o, Settings *s);

// What to change after a failed connect, from the library's text and the
// settings used; "" when nothing useful can be said.
std::string connect_hint(const std::string &error, const Settings &s);

// Connects and logs in with the options; the secret is wiped from every
// buffer afterwards. Throws Failure with the library's text.
void connect_account(const Options &o);

}  // namespace ej::cli
