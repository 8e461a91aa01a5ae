// The extension module `_vorna`: its one exported symbol, the attributes it adds and
// the state each module object keeps.
#include <cstdlib>
#include <mutex>

#include "client.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "remote.hpp"
#include "session.hpp"
#include "state.hpp"
#include "http/tls.hpp"
#include "util/settings.hpp"

namespace vorna::py {

PyObject* ModuleState::kept(PyObject* obj) {
    if (!obj) PyErr_SetString(PyExc_RuntimeError, "the _vorna module has been torn down");
    return obj;
}

PyObject* ModuleState::error(ErrorClass which) const { return kept(errors[static_cast<std::size_t>(which)]); }

PyTypeObject* ModuleState::live(PyObject* type) { return reinterpret_cast<PyTypeObject*>(kept(type)); }

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState& type_state(PyTypeObject* type) {
    // Only the module's own classes get here, and they cannot be subclassed, so the
    // type is always one that a module object of ours made.
    return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

ModuleState& object_state(PyObject* obj) { return type_state(Py_TYPE(obj)); }

namespace {

template <class Visit>
int each_object(ModuleState& st, Visit visit) {
    for (PyObject** slot : {&st.session_type, &st.client_type, &st.remote_type, &st.internal_fault, &st.datetime_type,
                            &st.utc, &st.sequence_abc, &st.mapping_abc}) {
        if (int r = visit(slot)) return r;
    }
    for (PyObject*& cls : st.errors) {
        if (int r = visit(&cls)) return r;
    }
    return 0;
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!st) return 0;
    return each_object(*st, [&](PyObject** slot) {
        Py_VISIT(*slot);
        return 0;
    });
}

int clear(PyObject* module) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!st) return 0;
    return each_object(*st, [](PyObject** slot) {
        Py_CLEAR(*slot);
        return 0;
    });
}

void free_state(void* module) { clear(static_cast<PyObject*>(module)); }

int add(PyObject* module, const char* name, PyObject* borrowed_or_new, bool owned) {
    if (!borrowed_or_new) return -1;
    if (!owned) Py_INCREF(borrowed_or_new);
    if (PyModule_AddObject(module, name, borrowed_or_new) < 0) {
        Py_DECREF(borrowed_or_new);
        return -1;
    }
    return 0;
}

// The end of the interpreter, when nothing of Python runs any more and the exit of
// the process comes next: requests of daemon threads are stopped out of the way of
// OpenSSL's clean-up at exit.
void before_process_exit() { http::stop_tls_work(); }

// The standard library's classes the conversions use. From the modules that define
// them, which cost least to import: `_datetime` (what `datetime` re-exports, when
// the interpreter has it) and `_collections_abc` (what `collections.abc` re-exports,
// loaded at every start of the interpreter).
int take_library_classes(ModuleState& st) {
    Ref datetime_module(PyImport_ImportModule("_datetime"));
    if (!datetime_module) {
        PyErr_Clear();
        datetime_module = Ref(PyImport_ImportModule("datetime"));
        if (!datetime_module) return -1;
    }
    st.datetime_type = PyObject_GetAttrString(datetime_module.get(), "datetime");
    if (!st.datetime_type) return -1;
    Ref timezone(PyObject_GetAttrString(datetime_module.get(), "timezone"));
    if (!timezone) return -1;
    st.utc = PyObject_GetAttrString(timezone.get(), "utc");
    if (!st.utc) return -1;
    Ref abc(PyImport_ImportModule("_collections_abc"));
    if (!abc) return -1;
    st.sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");
    if (!st.sequence_abc) return -1;
    st.mapping_abc = PyObject_GetAttrString(abc.get(), "Mapping");
    return st.mapping_abc ? 0 : -1;
}

int init_module(PyObject* module) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
        if (Py_AtExit(before_process_exit) != 0) std::atexit(before_process_exit);
    });
    ModuleState& st = module_state(module);
    st.session_type = make_session_type(module);
    if (!st.session_type) return -1;
    st.client_type = make_client_type(module);
    if (!st.client_type) return -1;
    st.remote_type = make_remote_type(module);
    if (!st.remote_type) return -1;
    if (create_error_classes(st) < 0) return -1;
    if (take_library_classes(st) < 0) return -1;

    if (add(module, "__version__", str(VORNA_VERSION), true) < 0) return -1;
    // The platform the module's calls reach by default, as the command line would
    // reach it from here: the .env files count, as they do at its start.
    load_env_files();
    if (add(module, "DEFAULT_BASE_URL", str(settings::base_url()), true) < 0) return -1;
    if (add(module, "Session", st.session_type, false) < 0) return -1;
    if (add(module, "Client", st.client_type, false) < 0) return -1;
    if (add(module, "Remote", st.remote_type, false) < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    constexpr const char* names[kErrorClassCount] = {
        "VornaError",         "NetworkError",        "HttpError",          "WafBlockedError",
        "RateLimitError",     "AuthError",           "SessionExpiredError", "BookingRequiredError",
        "ApiUnavailableError", "InstallerError",     "VornaTimeoutError",
    };
    for (std::size_t i = 0; i < kErrorClassCount; ++i) {
        if (add(module, names[i], st.errors[i], false) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_vorna", "", sizeof(ModuleState), nullptr, slots, traverse, clear, free_state,
};

}  // namespace vorna::py

extern "C" PyMODINIT_FUNC PyInit__vorna() { return PyModuleDef_Init(&vorna::py::module_definition); }
