// The module's state: its classes and its internal-failure exception. Each
// import of the module (a re-import after `del sys.modules["_vantu"]`, or one
// per sub-interpreter) has its own; objects reach theirs through their type,
// so objects of an earlier import keep working beside those of a later one.
#pragma once

#include "python/binding.hpp"

namespace vantu::py {

struct ModuleState {
    PyObject* internal_error;
    PyTypeObject* scope_type;
    PyTypeObject* tracer_type;
    PyTypeObject* method_type;  // not a module attribute
    PyTypeObject* program_type;
    PyTypeObject* dispatch_type;
};

inline ModuleState& module_state(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The class `which` of the module that made `type`, one of the module's own
// classes (not a subclass of one). At interpreter exit the module's state
// may be cleared before the last objects go: RuntimeError then.
inline PyTypeObject* module_class(PyTypeObject* type, PyTypeObject* ModuleState::*which) {
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (!state) raise();
    PyTypeObject* cls = state->*which;
    if (!cls) raise(PyExc_RuntimeError, "the _vantu module has been cleared");
    return cls;
}

}  // namespace vantu::py
