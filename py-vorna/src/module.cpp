// The extension module `_vorna`: its one exported symbol and the attributes it adds.
#include "client.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "remote.hpp"
#include "session.hpp"
#include "util/settings.hpp"

namespace vorna::py {

namespace {

int add(PyObject* module, const char* name, PyObject* borrowed_or_new, bool owned) {
    if (!borrowed_or_new) return -1;
    if (!owned) Py_INCREF(borrowed_or_new);
    if (PyModule_AddObject(module, name, borrowed_or_new) < 0) {
        Py_DECREF(borrowed_or_new);
        return -1;
    }
    return 0;
}

int init_module(PyObject* module) {
    if (add(module, "__version__", str(VORNA_VERSION), true) < 0) return -1;
    if (add(module, "DEFAULT_BASE_URL", str(settings::base_url()), true) < 0) return -1;
    if (add(module, "Session", session_type(), false) < 0) return -1;
    if (add(module, "Client", client_type(), false) < 0) return -1;
    if (add(module, "Remote", remote_type(), false) < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    struct {
        const char* name;
        PyObject* (*get)();
    } const classes[] = {
        {"VornaError", vorna_error},
        {"NetworkError", network_error},
        {"HttpError", http_error},
        {"WafBlockedError", waf_blocked_error},
        {"RateLimitError", rate_limit_error},
        {"AuthError", auth_error},
        {"SessionExpiredError", session_expired_error},
        {"BookingRequiredError", booking_required_error},
        {"ApiUnavailableError", api_unavailable_error},
        {"InstallerError", installer_error},
        {"VornaTimeoutError", timeout_error},
    };
    for (const auto& c : classes) {
        if (add(module, c.name, c.get(), false) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_vorna", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace vorna::py

extern "C" PyMODINIT_FUNC PyInit__vorna() { return PyModuleDef_Init(&vorna::py::definition); }
