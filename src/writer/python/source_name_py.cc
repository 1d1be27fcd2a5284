/*
 * Reads source.name as UTF-8 text and applies check_source_name. A failed attribute read, a
 * non-str value and a name that is not one plain segment all come back as the failure.
 */
#include "module/errors.h"
#include "writer/python/python_inputs_py.h"
#include "writer/python/python_values_py.h"
#include "writer/source_name.h"

namespace brivane {

Result<std::string> read_source_name(PyObject* source) {
  BRV_ASSIGN_OR_RETURN(PyRef name_object, get_attribute(source, "name"));
  BRV_ASSIGN_OR_RETURN(std::string name, to_utf8(name_object.get()));
  BRV_TRY(check_source_name(name));
  return name;
}

}  // namespace brivane
