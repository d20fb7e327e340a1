// The five methods of the plug-in class, in the order they enter the class namespace.
#pragma once

#include "function.hpp"

namespace korvane {

extern const MethodSpec init_spec;                    // __init__(self, **kwargs)
extern const MethodSpec is_valid_transformation_spec; // is_valid_transformation(self)
extern const MethodSpec get_exception_message_spec;   // get_exception_message(self, exception)
extern const MethodSpec render_spec;                  // render(self)
extern const MethodSpec get_code_spec;                // get_code(self)

// Parameter lists shared by the specs.
extern PyObject* const* const params_self[1];
extern PyObject* const* const params_self_exception[2];

} // namespace korvane
