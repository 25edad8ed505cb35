// The entry point of libej-mime.so: the table of its functions.
#include "mime/module.h"

extern "C" __attribute__((visibility("default"))) const ej::mime::ModuleTable *ejm_table() {
  static const ej::mime::ModuleTable table{ej::mime::kModuleAbi, sizeof(ej::mime::Entity), sizeof(std::string),
                                           &ej::mime::gmime_read_message, &ej::mime::libxml_html_to_text};
  return &table;
}
