#include "errors.hpp"

#include <string>

namespace vorna::py {

namespace {

// One cell per class, filled once per process. Every getter runs with the
// interpreter lock held and PyErr_NewExceptionWithDoc does not give it up, so two
// threads can never both create a class.
struct ClassCell {
    const char* dotted;
    const char* doc;
    PyObject* (*base)();
    PyObject* cls = nullptr;
};

PyObject* exception_base() { return PyExc_Exception; }

PyObject* get(ClassCell& cell) {
    if (cell.cls) return cell.cls;
    PyObject* base = cell.base();
    if (!base) return nullptr;
    PyObject* cls = PyErr_NewExceptionWithDoc(cell.dotted, cell.doc, base, nullptr);
    if (!cls) {
        PyErr_Clear();
        const std::string text = std::string("Failed to initialize new exception type. (") + cell.dotted + ")";
        raise_internal(text);
        return nullptr;
    }
    cell.cls = cls;  // kept for the life of the process
    return cls;
}

ClassCell c_vorna{"vorna.VornaError", "Base class of every vorna error.", exception_base};
ClassCell c_network{"vorna.NetworkError", "DNS, TLS, reset, read timeout.", vorna_error};
ClassCell c_http{"vorna.HttpError", "A 4xx/5xx; `status_code` says which.", vorna_error};
ClassCell c_waf{"vorna.WafBlockedError", "A firewall answered instead of the app.", http_error};
ClassCell c_rate{"vorna.RateLimitError", "429; `retry_after` in seconds, or None.", http_error};
ClassCell c_auth{"vorna.AuthError", "The Nordel / Azure / SAML sign-in failed.", vorna_error};
ClassCell c_expired{"vorna.SessionExpiredError", "A cached session is past its expiry.", auth_error};
ClassCell c_booking{"vorna.BookingRequiredError", "The desktop needs a booking.", vorna_error};
ClassCell c_api{"vorna.ApiUnavailableError", "An /api/ call got the web UI.", vorna_error};
ClassCell c_installer{"vorna.InstallerError", "virt-viewer / WireGuard install failed.", vorna_error};
ClassCell c_timeout{"vorna.VornaTimeoutError", "A polling deadline expired.", vorna_error};

PyObject* internal_fault_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("vorna.InternalFault",
                                        "A broken invariant inside the module (never a platform or user error).",
                                        PyExc_BaseException, nullptr);
    }
    return cls;
}

PyObject* class_for(Error::Kind kind) {
    using K = Error::Kind;
    switch (kind) {
        case K::Network: return network_error();
        case K::Http: return http_error();
        case K::WafBlocked: return waf_blocked_error();
        case K::RateLimited: return rate_limit_error();
        case K::Auth:
        case K::LoginPage:
        case K::LoginFlow:
        case K::SamlRejected:
        case K::Acs:
        case K::SamlParse:
        case K::TooManyRedirects: return auth_error();
        case K::SessionExpired: return session_expired_error();
        case K::BookingRequired: return booking_required_error();
        case K::ApiUnavailable: return api_unavailable_error();
        case K::Installer:
        case K::UnsupportedPlatform: return installer_error();
        case K::Timeout: return timeout_error();
        case K::Other: return vorna_error();
    }
    return vorna_error();
}

// Sets an attribute, ignoring a failure: the exception is still worth raising.
void set_attr(PyObject* obj, const char* name, PyObject* owned_value) {
    if (!owned_value) {
        PyErr_Clear();
        return;
    }
    if (PyObject_SetAttrString(obj, name, owned_value) < 0) PyErr_Clear();
    Py_DECREF(owned_value);
}

PyObject* new_none() { Py_RETURN_NONE; }

}  // namespace

PyObject* vorna_error() { return get(c_vorna); }
PyObject* network_error() { return get(c_network); }
PyObject* http_error() { return get(c_http); }
PyObject* waf_blocked_error() { return get(c_waf); }
PyObject* rate_limit_error() { return get(c_rate); }
PyObject* auth_error() { return get(c_auth); }
PyObject* session_expired_error() { return get(c_expired); }
PyObject* booking_required_error() { return get(c_booking); }
PyObject* api_unavailable_error() { return get(c_api); }
PyObject* installer_error() { return get(c_installer); }
PyObject* timeout_error() { return get(c_timeout); }

PyObject* to_py_err(const Error& error) {
    // Every caller holds the interpreter lock; take it anyway when one does not.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = nullptr;
    if (PyObject* cls = class_for(error.kind())) {
        Ref message(str(error.fmt()));
        if (message) result = PyObject_CallOneArg(cls, message.get());
    }
    if (result) {
        using K = Error::Kind;
        switch (error.kind()) {
            case K::Http:
            case K::WafBlocked: set_attr(result, "status_code", PyLong_FromLong(error.status())); break;
            case K::RateLimited: set_attr(result, "status_code", PyLong_FromLong(429)); break;
            default: set_attr(result, "status_code", new_none()); break;
        }
        if (error.is(K::RateLimited)) {
            const auto after = error.retry_after();
            set_attr(result, "retry_after", after ? PyLong_FromUnsignedLongLong(*after) : new_none());
        }
        if (error.is(K::BookingRequired)) set_attr(result, "desktop_id", str(error.desktop_id()));
    }
    PyGILState_Release(gil);
    return result;
}

PyObject* raise(const Error& error) {
    PyObject* exc = to_py_err(error);
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

PyObject* raise_plain(PyObject* cls, std::string_view message) {
    if (!cls) return nullptr;
    Ref text(str(message));
    if (text) PyErr_SetObject(cls, text.get());
    return nullptr;
}

PyObject* raise_internal(std::string_view message) {
    PyObject* cls = internal_fault_class();
    if (!cls) return nullptr;
    return raise_plain(cls, message);
}

}  // namespace vorna::py
