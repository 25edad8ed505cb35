// The connection configuration. Keys are read from the root object only, in
// a fixed order, each of its own type; validation runs before any network
// activity.
#include "core/config.h"

#include <string.h>

#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ej::core {

void cfg_wipe_secrets(EjCfg *cfg) {
  explicit_bzero(cfg->pass, sizeof cfg->pass);
  explicit_bzero(cfg->oauth, sizeof cfg->oauth);
}

void cfg_defaults(EjCfg *cfg) {
  // Clearing the whole record also wipes the previous password and token.
  cfg_wipe_secrets(cfg);
  std::memset(cfg, 0, sizeof *cfg);
  cfg->port = 993;
  cfg->ssl = 1;
  cfg->timeout_s = kDefaultTimeoutS;
  cfg->starttls = -1;
}

static bool has_line_break(const char *s) {
  return std::strpbrk(s, "\r\n") != nullptr;
}

namespace {

// The connection settings decide where a password goes, so a value of the
// wrong type, a NUL byte or a text too long for its field is refused rather
// than read as 0, cut short or passed over: "ssl": true must not mean plain
// TCP, and a cut host or password must not be used. null counts as absent.
bool read_str(yyjson_val *root, const char *key, char *dst, std::size_t cap) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (!v || yyjson_is_null(v)) return true;
  if (!yyjson_is_str(v)) {
    set_err("config key %s must be a string", key);
    return false;
  }
  std::size_t len = yyjson_get_len(v);
  const char *text = yyjson_get_str(v);
  if (std::memchr(text, '\0', len)) {
    set_err("config key %s contains a NUL byte", key);
    return false;
  }
  if (len >= cap) {
    set_err("config key %s is too long (at most %zu bytes)", key, cap - 1);
    return false;
  }
  std::memcpy(dst, text, len);
  dst[len] = '\0';
  return true;
}

bool read_int(yyjson_val *root, const char *key, int lo, int hi, int *out) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (!v || yyjson_is_null(v)) return true;
  if (!yyjson_is_num(v)) {
    set_err("config key %s must be a number", key);
    return false;
  }
  double d = yyjson_get_num(v);
  if (!(d >= lo && d <= hi)) {
    set_err("config key %s must be %d to %d", key, lo, hi);
    return false;
  }
  *out = static_cast<int>(d);
  return true;
}

}  // namespace

int cfg_from_json(EjCfg *cfg, const char *json) {
  if (!json || !json[0]) {
    set_err("empty config");
    return -1;
  }
  // Parsed in place in a copy of our own, so that the secrets the parse
  // unescapes can be wiped with it.
  std::size_t len = std::strlen(json);
  std::vector<char> text(len + YYJSON_PADDING_SIZE, '\0');
  std::memcpy(text.data(), json, len);
  struct Wipe {
    std::vector<char> &t;
    ~Wipe() { explicit_bzero(t.data(), t.size()); }
  } wipe{text};
  JsonDoc doc(yyjson_read_opts(text.data(), len, YYJSON_READ_INSITU, nullptr, nullptr));
  if (!doc) {
    set_err("invalid config JSON");
    return -1;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    set_err("config must be a JSON object");
    return -1;
  }
  bool ok = read_str(root, "host", cfg->host, sizeof cfg->host) && read_int(root, "port", 1, 65535, &cfg->port) &&
            json_switch(root, "ssl", &cfg->ssl) && read_str(root, "user", cfg->user, sizeof cfg->user) &&
            read_str(root, "pass", cfg->pass, sizeof cfg->pass) &&
            read_str(root, "oauth_token", cfg->oauth, sizeof cfg->oauth) &&
            read_str(root, "ca_file", cfg->ca_file, sizeof cfg->ca_file) &&
            read_int(root, "timeout_s", 0, 86400 * 365, &cfg->timeout_s) &&
            json_switch(root, "starttls", &cfg->starttls) &&
            read_str(root, "trace_file", cfg->trace_file, sizeof cfg->trace_file) &&
            json_switch(root, "warn_stderr", &cfg->warn_stderr);
  doc.reset();
  if (!ok) return -1;

  if (!cfg->host[0]) {
    set_err("config missing host");
    return -1;
  }
  if (!cfg->user[0]) {
    set_err("config missing user");
    return -1;
  }
  if (cfg->starttls == 1 && !cfg->ssl) {
    set_err("starttls needs TLS: ssl must not be false");
    return -1;
  }
  if (cfg->pass[0] && cfg->oauth[0]) {
    set_err("use either pass or oauth_token");
    return -1;
  }
  // LOGIN sends user and password as quoted strings, which cannot hold a
  // line break: one would end the command line and let the rest of the text
  // run as a command of its own.
  if (cfg->pass[0] && (has_line_break(cfg->user) || has_line_break(cfg->pass))) {
    set_err("user or password contains CR or LF");
    return -1;
  }
  return 0;
}

}  // namespace ej::core
