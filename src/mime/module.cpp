// Loading the MIME reader's module. It is looked for as ej/libej-mime.so in
// the directory the library itself was loaded from (found with dladdr), so
// an installed tree, a moved one and the build tree all find their own,
// never one of another build on the loader's search path.
#include "mime/module.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "core/error.h"
#include "mime/html.h"

namespace ej::mime {

namespace {

constexpr const char *kModuleFile = "ej/libej-mime.so";

struct Loaded {
  const ModuleTable *table = nullptr;
  std::string error;
};

std::string module_path() {
  Dl_info info{};
  std::string self;
  if (dladdr(reinterpret_cast<void *>(&module_path), &info) != 0 && info.dli_fname) self = info.dli_fname;
  std::size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kModuleFile;
}

Loaded load() {
  Loaded l;
  if ((l.table = linked_module())) return l;
  std::string path = module_path();
  // Kept for the life of the process: GLib cannot be unloaded.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    l.error = "cannot load the MIME reader: " + std::string(why ? why : path);
    return l;
  }
  auto entry = reinterpret_cast<const ModuleTable *(*)()>(dlsym(handle, "ejm_table"));
  const ModuleTable *t = entry ? entry() : nullptr;
  if (!t || t->abi != kModuleAbi || t->entity_size != sizeof(Entity) || t->string_size != sizeof(std::string)) {
    l.error = "cannot load the MIME reader: " + path + " belongs to another build of the library";
    return l;
  }
  l.table = t;
  return l;
}

const Loaded &loaded() {
  static const Loaded l = load();
  return l;
}

const ModuleTable &table() {
  const Loaded &l = loaded();
  if (!l.table) throw std::runtime_error(l.error);
  return *l.table;
}

}  // namespace

bool mime_reader_ready() {
  const Loaded &l = loaded();
  if (!l.table) ej::core::set_err("%s", l.error.c_str());
  return l.table != nullptr;
}

Entity read_message(std::string_view msg) { return table().read_message(msg); }

std::string html_to_text(std::string_view html) { return table().html_to_text(html); }

}  // namespace ej::mime
