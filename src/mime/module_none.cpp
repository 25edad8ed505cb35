// For the shared library, which loads the MIME reader as a module.
#include "mime/module.h"

namespace ej::mime {

const ModuleTable *linked_module() { return nullptr; }

}  // namespace ej::mime
