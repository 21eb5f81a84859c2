// Module entry: multi-phase initialisation with one exec step that makes the
// module's state and registers the classes and functions in the order of
// __all__.
#include "python/module.hpp"
#include "python/objects.hpp"
#include "python/program.hpp"

namespace vantu::py {
namespace {

// Docstring of the InternalError class that exec_module creates below. The class derives from
// BaseException, so a bare `except Exception` handler never catches it.
const char kInternalErrorDoc[] =
    "A broken internal invariant of vantu (or a tracing object used from another thread).\n"
    "Derives from BaseException, not Exception, so that ordinary error handling does not\n"
    "swallow it.";

// `_vantu.catalogue`: one (variant, text, arity, numpy ufunc or None) tuple
// per unary and binary operation, in catalogue order, so that the Python
// layer and the tests read the operations instead of retyping them.
void add_catalogue(PyObject* module) {
    // One slot for each row of the two tables. add fills the slots in order, unary rows first, so
    // with 3 unary and 2 binary rows the indices run from 0 to 4.
    Ref rows = check_new(PyTuple_New(kUnaryOps + kBinaryOps));
    Py_ssize_t i = 0;
    auto add = [&](const OpInfo& row) {
        // A row with an empty ufunc name stores None. Py_BuildValue's O takes its own reference,
        // so ufunc may drop its reference when the lambda returns.
        Ref ufunc = row.ufunc.empty()
                        ? Ref::borrow(Py_None)
                        : check_new(PyUnicode_FromStringAndSize(row.ufunc.data(), static_cast<Py_ssize_t>(row.ufunc.size())));
        Ref entry = check_new(Py_BuildValue("(s#s#iO)", row.variant.data(), static_cast<Py_ssize_t>(row.variant.size()),
                                            row.text.data(), static_cast<Py_ssize_t>(row.text.size()), int{row.arity},
                                            ufunc.get()));
        // PyTuple_SET_ITEM steals the reference and the slot is still empty from PyTuple_New, so
        // entry gives up its reference instead of dropping it.
        PyTuple_SET_ITEM(rows.get(), i++, entry.release());
    };
    for (const OpInfo& row : kUnaryTable) add(row);
    for (const OpInfo& row : kBinaryTable) add(row);
    // PyModule_AddObjectRef adds its own reference, so rows still drops its reference on return.
    if (PyModule_AddObjectRef(module, "catalogue", rows.get()) < 0) raise();
}

int exec_module(PyObject* module) {
    return guard_int(module, [&]() -> int {
        ModuleState& state = module_state(module);
        // The state owns this new reference and clear_module releases it. The module attribute set
        // below is a second, separate reference.
        state.internal_error = PyErr_NewExceptionWithDoc("_vantu.InternalError", kInternalErrorDoc,
                                                         PyExc_BaseException, nullptr);
        if (!state.internal_error) raise();
        if (PyModule_AddObjectRef(module, "InternalError", state.internal_error) < 0) raise();
        register_scope(module);
        register_tracer(module);
        register_method(module);
        register_program(module);
        register_dispatch(module);
        register_functions(module);
        add_catalogue(module);
        return 0;
    });
}

// Visits every object the state holds, so the cycle collector sees the module's references to its
// own classes. The fields are the same six that clear_module empties.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState& state = module_state(module);
    Py_VISIT(state.internal_error);
    Py_VISIT(state.scope_type);
    Py_VISIT(state.tracer_type);
    Py_VISIT(state.method_type);
    Py_VISIT(state.program_type);
    Py_VISIT(state.dispatch_type);
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState& state = module_state(module);
    Py_CLEAR(state.internal_error);
    Py_CLEAR(state.scope_type);
    Py_CLEAR(state.tracer_type);
    Py_CLEAR(state.method_type);
    Py_CLEAR(state.program_type);
    Py_CLEAR(state.dispatch_type);
    return 0;
}

// Py_CLEAR nulls each field as it goes, so running after an earlier clear_module releases nothing
// twice.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The m_size field makes Python allocate zeroed per-module state, so every ModuleState field stays
// null until exec_module fills it. Functions come from the registration steps, not from the method
// table.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vantu",
    "",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

// The exception class of an owner: a module, a type or an instance. When the module cannot be
// found or its state has been cleared, the lookup error is cleared and SystemError stands in.
PyObject* internal_error_of(PyObject* owner) {
    PyObject* module = owner;
    if (!PyModule_Check(owner)) {
        PyTypeObject* type = PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner) : Py_TYPE(owner);
        module = PyType_GetModuleByDef(type, &module_def);  // borrowed; walks a subclass's bases
    }
    PyObject* error = module ? module_state(module).internal_error : nullptr;
    if (!error) {
        PyErr_Clear();
        return PyExc_SystemError;
    }
    return error;
}

}  // namespace vantu::py

// PyModuleDef_Init returns the definition itself, so initialisation is multi-phase and exec_module
// runs later, once for each module object.
PyMODINIT_FUNC PyInit__vantu(void) { return PyModuleDef_Init(&vantu::py::module_def); }
