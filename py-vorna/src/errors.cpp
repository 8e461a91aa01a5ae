/*
 * Builds the module's exception classes from one table and turns a C++ `Error` into a Python
 * exception: the kind picks the class, the text becomes the message, then attributes are set on
 * the new instance. `create_error_classes` has to fill the module state first, because the other
 * functions look their class up there. `raise` goes through `to_py_err`, while `raise_plain` and
 * `raise_internal` carry a message and no attributes. These three return nullptr with an exception
 * set, so a caller can return their result directly.
 */
#include "errors.hpp"

#include <optional>
#include <string>

namespace vorna::py {

namespace {

// One row per class. `which` also serves as the index of the slot in `ModuleState::errors` that
// will hold the class.
struct ClassSpec {
    ErrorClass which;
    const char* dotted;
    const char* doc;
    std::optional<ErrorClass> base;  // none: Exception
};

// In creation order: every base comes before its subclasses.
constexpr ClassSpec kClasses[kErrorClassCount] = {
    {ErrorClass::Vorna, "vorna.VornaError", "Base class of every vorna error.", std::nullopt},
    {ErrorClass::Network, "vorna.NetworkError", "DNS, TLS, reset, read timeout.", ErrorClass::Vorna},
    {ErrorClass::Http, "vorna.HttpError", "A 4xx/5xx; `status_code` says which.", ErrorClass::Vorna},
    {ErrorClass::WafBlocked, "vorna.WafBlockedError", "A firewall answered instead of the app.", ErrorClass::Http},
    {ErrorClass::RateLimit, "vorna.RateLimitError", "429; `retry_after` in seconds, or None.", ErrorClass::Http},
    {ErrorClass::Auth, "vorna.AuthError", "The Nordel / Azure / SAML sign-in failed.", ErrorClass::Vorna},
    {ErrorClass::SessionExpired, "vorna.SessionExpiredError", "A cached session is past its expiry.", ErrorClass::Auth},
    {ErrorClass::BookingRequired, "vorna.BookingRequiredError", "The desktop needs a booking.", ErrorClass::Vorna},
    {ErrorClass::ApiUnavailable, "vorna.ApiUnavailableError", "An /api/ call got the web UI.", ErrorClass::Vorna},
    {ErrorClass::Installer, "vorna.InstallerError", "virt-viewer / WireGuard install failed.", ErrorClass::Vorna},
    {ErrorClass::Timeout, "vorna.VornaTimeoutError", "A polling deadline expired.", ErrorClass::Vorna},
};

// Several kinds share a class: a rejected SAML answer and too many redirects both become
// AuthError, and only the message still tells them apart.
ErrorClass class_for(Error::Kind kind) {
    using K = Error::Kind;
    switch (kind) {
        case K::Network: return ErrorClass::Network;
        case K::Http: return ErrorClass::Http;
        case K::WafBlocked: return ErrorClass::WafBlocked;
        case K::RateLimited: return ErrorClass::RateLimit;
        case K::Auth:
        case K::LoginPage:
        case K::LoginFlow:
        case K::SamlRejected:
        case K::Acs:
        case K::SamlParse:
        case K::TooManyRedirects: return ErrorClass::Auth;
        case K::SessionExpired: return ErrorClass::SessionExpired;
        case K::BookingRequired: return ErrorClass::BookingRequired;
        case K::ApiUnavailable: return ErrorClass::ApiUnavailable;
        case K::Installer:
        case K::UnsupportedPlatform: return ErrorClass::Installer;
        case K::Timeout: return ErrorClass::Timeout;
        case K::Other: return ErrorClass::Vorna;
    }
    // For a value outside the listed kinds; the switch has no default, so without this line the
    // function would end with no result.
    return ErrorClass::Vorna;
}

// Sets an attribute, ignoring a failure: the exception is still worth raising.
void set_attr(PyObject* obj, const char* name, PyObject* owned_value) {
    // A null value means that making it failed and left an exception set. It is cleared, or it
    // would surface later beside a valid result.
    if (!owned_value) {
        PyErr_Clear();
        return;
    }
    if (PyObject_SetAttrString(obj, name, owned_value) < 0) PyErr_Clear();
    // Setting an attribute takes a reference of its own, so the caller's is dropped here whether
    // or not the setting worked.
    Py_DECREF(owned_value);
}

// Gives a new reference, which `set_attr` can release like that of any other value.
PyObject* new_none() { Py_RETURN_NONE; }

}  // namespace

int create_error_classes(ModuleState& state) {
    // Made before the table's classes, because `raise_internal` needs it to report a failure in
    // the loop below.
    state.internal_fault = PyErr_NewExceptionWithDoc(
        "vorna.InternalFault", "A broken invariant inside the module (never a platform or user error).",
        PyExc_BaseException, nullptr);
    if (!state.internal_fault) return -1;
    for (const ClassSpec& c : kClasses) {
        // Reads a slot that an earlier turn filled: WafBlocked finds the Http class there. With a
        // row placed ahead of its base the slot would still be null, and CPython would silently
        // derive the class from Exception.
        PyObject* base = c.base ? state.errors[static_cast<std::size_t>(*c.base)] : PyExc_Exception;
        PyObject* cls = PyErr_NewExceptionWithDoc(c.dotted, c.doc, base, nullptr);
        if (!cls) {
            PyErr_Clear();
            raise_internal(state, std::string("Failed to initialize new exception type. (") + c.dotted + ")");
            return -1;
        }
        // The state now owns the reference; the module's `clear` gives it up.
        state.errors[static_cast<std::size_t>(c.which)] = cls;
    }
    return 0;
}

PyObject* to_py_err(const ModuleState& state, const Error& error) {
    PyObject* result = nullptr;
    if (PyObject* cls = state.error(class_for(error.kind()))) {
        Ref message(str(error.fmt()));
        if (message) result = PyObject_CallOneArg(cls, message.get());
    }
    // Reached with an exception already set, whether the class was gone, the text could not be
    // made or the constructor failed.
    if (!result) return nullptr;
    using K = Error::Kind;
    // Every kind gets `status_code`, so a handler can read it without testing for it: an Http
    // error with status 503 gives 503, a Timeout gives None.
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
    return result;
}

PyObject* raise(const ModuleState& state, const Error& error) {
    PyObject* exc = to_py_err(state, error);
    if (exc) {
        // `exc` is already an instance of the class passed with it, so it is raised as it is and
        // keeps its attributes. The error state holds its own reference, hence the release that
        // follows.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

PyObject* raise_plain(PyObject* cls, std::string_view message) {
    // The class usually comes straight from `ModuleState::error`, which sets a RuntimeError when
    // it returns null; that exception is left in place.
    if (!cls) return nullptr;
    Ref text(str(message));
    if (text) PyErr_SetObject(cls, text.get());
    return nullptr;
}

PyObject* raise_internal(const ModuleState& state, std::string_view message) {
    // The slot is null once the module's `clear` has run, so a built-in class has to stand in.
    if (!state.internal_fault) {
        PyErr_SetString(PyExc_RuntimeError, "the _vorna module has been torn down");
        return nullptr;
    }
    return raise_plain(state.internal_fault, message);
}

}  // namespace vorna::py
