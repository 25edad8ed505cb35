// Settings and login: the configuration file is read through a pool that is
// wiped afterwards, the connection JSON is built in storage reserved once
// (so no copy of the secret is left in freed memory) and wiped after
// ej_connect.
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ej.h>

#include "output.h"

namespace ej::cli {

namespace {

// A byte vector wiped before it is freed.
struct WipedBytes {
  // Sized once in the constructor and not to be grown afterwards: a reallocation would free the
  // old block without passing through the wipe.
  std::vector<char> bytes;
  explicit WipedBytes(std::size_t n) : bytes(n) {}
  ~WipedBytes() {
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// Closes a file descriptor on every way out.
struct FdCloser {
  // A negative value means nothing to close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Follows links, and any stat error counts as absent, not only a missing file. A directory counts
// as present and is then refused by load_config_file.
bool exists(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// An unset variable and one set to the empty string come out the same.
std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string default_config_path() {
  std::string base = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask: with XDG_CONFIG_HOME=conf and
  // HOME=/home/u the result is /home/u/.config/ej/config.json.
  if (base.empty() || base[0] != '/') {
    std::string home = env("HOME");
    if (home.empty()) return "";
    base = home + "/.config";
  }
  return base + "/ej/config.json";
}

// Keys found overwrite what s holds and absent keys leave it alone, so flags must be applied after
// this call. A Failure part way through leaves the keys already read in s.
void load_config_file(const std::string &path, Settings *s) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot read configuration file " + path + ": " + std::strerror(errno));
  FdCloser closer{fd};
  struct stat st{};
  // The checks are made on the open descriptor, so they concern the very file that is read below,
  // even if the path is replaced meanwhile. Exactly 1048576 bytes still pass.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    throw Failure("configuration file " + path + " is not a regular file of at most 1 MB");
  }
  std::size_t len = static_cast<std::size_t>(st.st_size);
  // The extra byte keeps the buffer from being empty for an empty file, which then fails below as
  // invalid JSON.
  WipedBytes text(len + 1);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, text.bytes.data() + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    // A file that became shorter since fstat ends the loop early; only the got bytes that arrived
    // are parsed.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // yyjson puts the document and its decoded strings in this pool, so wiping the pool covers the
  // parser's copies of a secret. There is no yyjson_doc_free for the same reason, and no value may
  // be used once this function returns.
  WipedBytes pool(yyjson_read_max_memory_usage(got, 0) + 64);
  yyjson_alc alc;
  yyjson_alc_pool_init(&alc, pool.bytes.data(), pool.bytes.size());
  yyjson_read_err err{};
  yyjson_doc *doc = yyjson_read_opts(text.bytes.data(), got, 0, &alc, &err);
  if (!doc) {
    throw Failure("configuration file " + path + ": invalid JSON at byte " + std::to_string(err.pos) + ": " +
                  (err.msg ? err.msg : ""));
  }
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    throw Failure("configuration file " + path + ": not a JSON object");
  }
  // Throws every time, so the code after a call to it can rely on the type it checked.
  auto bad = [&](const char *key, const char *type) {
    throw Failure("configuration file " + path + ": \"" + key + "\" must be " + type);
  };
  bool holds_secret = false;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  yyjson_val *k;
  // yyjson keeps duplicate keys, so each is visited and the last "host" of several wins.
  while ((k = yyjson_obj_iter_next(&it))) {
    std::string key = yyjson_get_str(k);
    yyjson_val *v = yyjson_obj_iter_get_val(k);
    if (key == "host" || key == "user" || key == "ca_file" || key == "pass_cmd") {
      if (!yyjson_is_str(v)) bad(key.c_str(), "a string");
      std::string val = yyjson_get_str(v);
      (key == "host" ? s->host : key == "user" ? s->user : key == "ca_file" ? s->ca_file : s->pass_cmd) = val;
    } else if (key == "pass" || key == "oauth_token") {
      if (!yyjson_is_str(v)) bad(key.c_str(), "a string");
      Secret &dst = key == "pass" ? s->pass : s->token;
      // The length is passed along, so a NUL byte inside the secret does not cut it here. A
      // refusal reads as: "pass" must be shorter.
      if (!dst.set(std::string_view(yyjson_get_str(v), yyjson_get_len(v)))) bad(key.c_str(), "shorter");
      holds_secret = true;
    } else if (key == "port" || key == "timeout_s") {
      // 993.0 is a real number to yyjson and is refused. 0 passes here; the port's real range is
      // left to ej_connect.
      if (!yyjson_is_int(v) || yyjson_get_sint(v) < 0) bad(key.c_str(), "a whole number");
      (key == "port" ? s->port : s->timeout) = yyjson_get_sint(v);
    } else if (key == "starttls") {
      if (!yyjson_is_bool(v)) bad("starttls", "true or false");
      s->starttls = yyjson_get_bool(v) ? 1 : 0;
    } else if (key == "trace_file") {
      if (!yyjson_is_str(v)) bad(key.c_str(), "a string");
      s->trace = yyjson_get_str(v);
    } else if (key == "ssl") {
      // The library's form is a number; true and false are taken as 1 and 0
      // here so that "ssl": true does not silently mean plain TCP.
      if (yyjson_is_bool(v))
        s->ssl = yyjson_get_bool(v) ? 1 : 0;
      else if (yyjson_is_num(v))
        s->ssl = yyjson_get_num(v) != 0 ? 1 : 0;
      else
        bad("ssl", "a number (1 TLS, 0 plain TCP)");
    } else {
      std::fprintf(stderr, "ej: warning: %s: unknown key \"%s\" ignored\n", path.c_str(), terminal_safe(key).c_str());
    }
  }
  // Waits for the whole object to be read, so a file without a secret may be readable by others
  // with no warning. A "pass_cmd" does not count as a secret.
  if (holds_secret) warn_if_shared(fd, path, "a password or token");
  if (s->pass_cmd && !s->pass.empty())
    throw Failure("configuration file " + path + ": give either \"pass\" or \"pass_cmd\", not both");
}

void resolve_settings(const Options &o, Settings *s) {
  std::string path = o.config ? *o.config : default_config_path();
  // A file named by the flag is loaded even when it does not exist, so that a mistyped path fails;
  // a missing default file is simply passed over.
  if (o.config || (!path.empty() && exists(path))) load_config_file(path, s);

  if (o.host) s->host = *o.host;
  if (o.user) s->user = *o.user;
  if (o.port) s->port = *o.port;
  if (o.ssl) s->ssl = *o.ssl;
  // TLS is switched on as well, because ej_connect refuses "starttls": true together with "ssl":
  // false, which a file may have set.
  if (o.starttls) {
    s->ssl = 1;
    s->starttls = 1;
  }
  // --no-tls over a file's "starttls": the flag says plain.
  if (o.ssl == 0) s->starttls.reset();
  if (o.trace) s->trace = *o.trace;
  if (o.ca_file) s->ca_file = *o.ca_file;
  if (o.timeout) s->timeout = *o.timeout;
  if (!s->host || s->host->empty())
    throw UsageError("no server given: use --host HOST or \"host\" in the configuration file", o.command);
  if (!s->user || s->user->empty())
    throw UsageError("no user given: use --user NAME or \"user\" in the configuration file", o.command);

  // The secret: a file or command flag, else the environment, else the
  // configuration file, else the prompt. A higher source replaces a lower
  // one whole.
  std::string error;
  // Filled first and moved into s only after success, so a failing source does not disturb what
  // the file gave.
  Secret found;
  if (o.password_command) {
    if (!run_secret_command(*o.password_command, &found, &error)) throw Failure(error);
    s->pass.wipe();
    s->token.wipe();
    s->pass.take(found);
    return;
  }
  if (o.password_file || o.token_file) {
    if (!read_secret_file(o.password_file ? *o.password_file : *o.token_file, &found, &error)) throw Failure(error);
    s->pass.wipe();
    s->token.wipe();
    (o.password_file ? s->pass : s->token).take(found);
    return;
  }
  // These views point into the environment itself, so no extra copy is made; they must not be read
  // after the wipe below.
  std::string_view env_pass = std::getenv("EJ_PASSWORD") ? std::getenv("EJ_PASSWORD") : "";
  std::string_view env_token = std::getenv("EJ_OAUTH_TOKEN") ? std::getenv("EJ_OAUTH_TOKEN") : "";
  if (!env_pass.empty() && !env_token.empty())
    throw Failure("both EJ_PASSWORD and EJ_OAUTH_TOKEN are set; unset one of them");
  if (!env_pass.empty() || !env_token.empty()) {
    s->pass.wipe();
    s->token.wipe();
    // The result is kept and checked only after the loop, so a secret that is too long is wiped
    // from the environment too.
    bool fits = env_pass.empty() ? s->token.set(env_token) : s->pass.set(env_pass);
    // Once read, the secret leaves the environment: its text is wiped where
    // the process keeps it, and the variable goes.
    for (const char *name : {"EJ_PASSWORD", "EJ_OAUTH_TOKEN"}) {
      if (char *v = std::getenv(name)) explicit_bzero(v, std::strlen(v));
      unsetenv(name);
    }
    if (!fits) throw Failure("the secret in the environment is too long");
    return;
  }
  // With both set, neither is preferred here; ej_connect refuses the pair.
  if (!s->pass.empty() || !s->token.empty()) return;
  if (s->pass_cmd) {
    if (!run_secret_command(*s->pass_cmd, &s->pass, &error)) throw Failure(error);
    return;
  }
  if (!prompt_secret("Password for " + *s->user + "@" + *s->host + ": ", &s->pass))
    throw Failure(
        "no password: set EJ_PASSWORD, use --password-file FILE (or --token-file, EJ_OAUTH_TOKEN for a "
        "token), put \"pass\" in the configuration file, or run on a terminal to be asked");
  if (s->pass.empty()) throw Failure("no password given");
}

std::string connect_hint(const std::string &error, const Settings &s) {
  auto has = [&](const char *part) { return error.find(part) != std::string::npos; };
  auto starts = [&](const char *start) { return error.rfind(start, 0) == 0; };
  // An unset "ssl" means TLS, the same default connect_account uses.
  bool plain = s.ssl.value_or(1) == 0;
  if (has("issued by an unknown authority"))
    return "if you trust this server, give the certificate of its authority with --ca-file FILE";
  if (has("is for another name"))
    return "connect with --host set to a name the certificate holds";
  if (has("answered in plain text, not TLS"))
    return "this port speaks plain IMAP: use --starttls (port 143), or TLS on port 993, or --no-tls";
  // A TLS server met in plain text often waits silently for a handshake, so the missing greeting
  // counts as a sign only when plain TCP was used.
  if (has("speaks TLS on this port") || (plain && starts("no greeting from server: nothing received")))
    return "the port may expect TLS: leave out --no-tls (TLS on port 993)";
  if (has("takes no password without TLS"))
    return "leave out --no-tls: use --starttls (port 143) or TLS (port 993)";
  if (has("does not offer STARTTLS")) return "use TLS on port 993 (--port 993 without --starttls)";
  if (starts("cannot resolve host")) return "check the server name given with --host";
  if (starts("connect to ") && has("Connection refused"))
    return "check --host and --port (993 for TLS, 143 for plain IMAP or --starttls)";
  return "";
}

void connect_account(const Options &o) {
  Settings s;
  resolve_settings(o, &s);
  int ssl = s.ssl.value_or(1);
  // TLS at once gives 993; "ssl" 0 or "starttls" 1 gives 143. An explicit port wins over both.
  long long port = s.port.value_or(ssl && s.starttls.value_or(0) != 1 ? 993 : 143);
  // Secret holds up to 4096 bytes, so a longer one than ej_connect takes can get this far.
  for (const Secret *sec : {&s.pass, &s.token})
    if (sec->view().size() > 511) throw Failure("the password or token is longer than the 511 bytes the library takes");

  // Every member is bounded (the secret by 511 bytes, six bytes per escaped
  // byte at worst), so the reserved capacity is never outgrown and the
  // string is never moved, leaving no copy of the secret behind.
  std::string json;
  json.reserve(64 * 1024);
  if (s.host->size() > 4096 || s.user->size() > 4096 || (s.ca_file && s.ca_file->size() > 4096) ||
      (s.trace && s.trace->size() > 4096))
    throw Failure("a host, user, CA or trace file name that long is not usable");
  JsonObject obj(&json);
  obj.str("host", *s.host).num("port", port).num("ssl", ssl).str("user", *s.user);
  if (!s.pass.empty()) obj.str("pass", s.pass.view());
  if (!s.token.empty()) obj.str("oauth_token", s.token.view());
  if (s.ca_file) obj.str("ca_file", *s.ca_file);
  if (s.timeout) obj.num("timeout_s", *s.timeout);
  // Left out when unset, so the library's own default holds: port 143 with TLS and no "starttls"
  // key means STARTTLS.
  if (s.starttls) obj.num("starttls", *s.starttls);
  if (s.trace) obj.str("trace_file", *s.trace);
  // The warning before a password goes in clear to a server that could
  // have taken it over TLS.
  obj.num("warn_stderr", 1);
  obj.close();
  int rc = ej_connect(json.c_str());
  // The library does not keep its argument, so the text can go at once. The wipes come before rc
  // is looked at, so that a failed login leaves nothing either.
  wipe_string(&json);
  s.pass.wipe();
  s.token.wipe();
  if (rc != 0) {
    // Copied because the library's text changes with the next failure.
    std::string error = ej_last_error();
    throw Failure(error, connect_hint(error, s));
  }
}

}  // namespace ej::cli
