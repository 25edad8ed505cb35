// The MIME reader's module: the two jobs that need GMime and libxml2 (a
// message's structure, HTML laid out as text) are built into a module of
// their own, libej-mime.so, which the library loads at the first message it
// reads. A process that only exports, verifies or restores never loads
// those libraries and the twenty-odd they bring (GLib, GIO, ICU, gpgme,
// ...): loading and relocating them took most of the start of a run.
//
// read_message (entity.h) and html_to_text (html.h) go through the table
// the module hands out. A build that links the module's objects in (the
// internals' static library the tests use) takes its own table instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mime/entity.h"

namespace ej::mime {

// Raised whenever the table or a type it passes changes shape.
inline constexpr int kModuleAbi = 1;

struct ModuleTable {
  int abi;
  // The shapes the two sides must agree on, checked on loading.
  std::size_t entity_size, string_size;
  Entity (*read_message)(std::string_view msg);
  std::string (*html_to_text)(std::string_view html);
};

// The module's side (entity.cpp, html.cpp).
Entity gmime_read_message(std::string_view msg);
std::string libxml_html_to_text(std::string_view html);

// The table of the module's objects when they are linked into this
// program, else null (module_linked.cpp, module_none.cpp).
const ModuleTable *linked_module();

// Loads the module once (later calls give the first answer at once);
// false, with the error text set, when it cannot be loaded.
bool mime_reader_ready();

}  // namespace ej::mime

// The module's one exported symbol.
extern "C" const ej::mime::ModuleTable *ejm_table();
