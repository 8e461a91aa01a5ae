// What the module keeps: its three classes, its exception classes and the classes of
// the standard library that its conversions use, made or taken by the initialisation
// of each module object and kept in that module's own state. Every
// interpreter that imports the module gets a module object of its own, so nothing of
// one interpreter is ever handed to another, and nothing outlives the interpreter
// that made it.
#pragma once

#include <array>
#include <cstddef>

#include "py.hpp"

namespace vorna::py {

// The exception classes, in the order the module adds them.
enum class ErrorClass : std::size_t {
    Vorna,
    Network,
    Http,
    WafBlocked,
    RateLimit,
    Auth,
    SessionExpired,
    BookingRequired,
    ApiUnavailable,
    Installer,
    Timeout,
};
inline constexpr std::size_t kErrorClassCount = 11;

// The state of one module object (zeroed by CPython before the initialisation
// fills it; cleared again when the module goes away).
struct ModuleState {
    PyObject* session_type;
    PyObject* client_type;
    PyObject* remote_type;
    std::array<PyObject*, kErrorClassCount> errors;
    PyObject* internal_fault;
    // Taken once, while the module is set up: a call made while the interpreter
    // finalises (from a __del__ run at exit) can import nothing any more.
    PyObject* datetime_type;  // datetime.datetime
    PyObject* utc;            // datetime.timezone.utc
    PyObject* sequence_abc;   // collections.abc.Sequence
    PyObject* mapping_abc;    // collections.abc.Mapping

    // A class of the module. Once the module has been torn down (late in the
    // interpreter's shutdown) RuntimeError is raised and nullptr returned.
    PyObject* error(ErrorClass which) const;
    PyTypeObject* session() const { return live(session_type); }
    PyTypeObject* client() const { return live(client_type); }
    PyTypeObject* remote() const { return live(remote_type); }
    // One of the standard library's objects above, or nullptr with RuntimeError raised
    // once the module has been torn down.
    static PyObject* kept(PyObject* obj);

private:
    static PyTypeObject* live(PyObject* type);
};

// The definition of the module, shared by every module object made from it.
extern PyModuleDef module_definition;

// The state of the module object the function was bound to.
ModuleState& module_state(PyObject* module);
// The state of the module that made the class of `obj` (one of the three classes).
ModuleState& object_state(PyObject* obj);
ModuleState& type_state(PyTypeObject* type);

}  // namespace vorna::py
