// The connection configuration. Keys are read from the root object only, in
// a fixed order, with the number and string rules of json.h; validation runs
// before any network activity.
#include "core/config.h"

#include <cstring>

#include "core/error.h"
#include "core/json.h"

namespace ej::core {

void cfg_defaults(EjCfg *cfg) {
  // Clearing the whole record also wipes the previous password and token.
  std::memset(cfg, 0, sizeof *cfg);
  cfg->port = 993;
  cfg->ssl = 1;
  cfg->timeout_s = kDefaultTimeoutS;
}

static bool has_line_break(const char *s) {
  return std::strpbrk(s, "\r\n") != nullptr;
}

int cfg_from_json(EjCfg *cfg, const char *json) {
  if (!json || !json[0]) {
    set_err("empty config");
    return -1;
  }
  JsonDoc doc = json_parse(json, std::strlen(json));
  if (!doc) {
    set_err("invalid config JSON");
    return -1;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  json_str(root, "host", cfg->host);
  cfg->port = json_int(root, "port", 993);
  cfg->ssl = json_int(root, "ssl", 1);
  json_str(root, "user", cfg->user);
  json_str(root, "pass", cfg->pass);
  json_str(root, "oauth_token", cfg->oauth);
  json_str(root, "ca_file", cfg->ca_file);
  cfg->timeout_s = json_int(root, "timeout_s", kDefaultTimeoutS);
  doc.reset();

  if (!cfg->host[0]) {
    set_err("config missing host");
    return -1;
  }
  if (!cfg->user[0]) {
    set_err("config missing user");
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
