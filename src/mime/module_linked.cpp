// For a program that links the MIME reader's objects in: their own table.
#include "mime/module.h"

namespace ej::mime {

const ModuleTable *linked_module() { return ejm_table(); }

}  // namespace ej::mime
