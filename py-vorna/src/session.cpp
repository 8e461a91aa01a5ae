/*
 * Wraps a platform session record in a read-only Python object and converts it to and from a dict.
 * Objects come from the constructor, from `from_dict` or from C++ through `new_session`; these
 * paths meet in `alloc`, which moves the record to the heap and gives it to the object. The
 * accessors build a new Python value from that record on each use. C++ callers reach the record
 * through `session_of` and `arg_session`, which lend a pointer that is good for as long as the
 * object lives.
 */
#include "session.hpp"

#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "convert.hpp"
#include "errors.hpp"

namespace vorna::py {

namespace {

struct SessionObject {
    PyObject_HEAD
    Session* session;
};

// Does not check `self`: it must be a Session object, and `alloc` hands out none without a record.
Session& record(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->session; }

PyObject* alloc(PyTypeObject* type, Session session) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<SessionObject*>(self)->session = new (std::nothrow) Session(std::move(session));
    // The object was zeroed by tp_alloc, so after a failed allocation its deallocator deletes a
    // null pointer, which does nothing.
    if (!reinterpret_cast<SessionObject*>(self)->session) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"token", "username", nullptr};
    PyObject *token = nullptr, *username = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Session", const_cast<char**>(kw), &token, &username))
        return nullptr;
    // The arguments are converted one after the other, so when both are wrong the caller sees the
    // error about `token`.
    auto t = arg_str(token, "token");
    if (!t) return nullptr;
    auto u = arg_str(username, "username");
    if (!u) return nullptr;
    return alloc(type, Session::make(std::move(*t), std::move(*u)));
}

void session_dealloc(PyObject* self) {
    delete reinterpret_cast<SessionObject*>(self)->session;
    // Kept in a local because the object's memory goes first; the reference to the class that
    // tp_alloc took for the object is given back after that.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* session_repr(PyObject* self) {
    // The token is left out, so printing an object shows the user and the expiry but not the
    // credential.
    const Session& s = record(self);
    return str(fmt::format("Session(username={}, expires_at={})", debug_quoted(s.username),
                           debug_quoted(rfc3339(s.expires_at, "+00:00"))));
}

PyObject* get_token(PyObject* self, void*) { return str(record(self).token); }
PyObject* get_username(PyObject* self, void*) { return str(record(self).username); }
PyObject* get_expires_at(PyObject* self, void*) { return to_py_datetime(object_state(self), record(self).expires_at); }

PyObject* to_dict(PyObject* self, PyObject*) { return json_to_py(record(self).to_json()); }

PyObject* is_valid(PyObject* self, PyObject*) { return PyBool_FromLong(record(self).is_valid() ? 1 : 0); }

// A static method whose bound object is the class itself (see make_session_type),
// through which it finds the state of its module.
PyObject* from_dict(PyObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_dict", const_cast<char**>(kw), &data)) return nullptr;
    const ModuleState& st = type_state(reinterpret_cast<PyTypeObject*>(type));
    auto json = to_json_value(st, data);
    // The two failures differ: here the exception is already raised, while an error from from_json
    // is only returned and has to be raised below.
    if (!json) return nullptr;
    auto session = Session::from_json(*json);
    if (!session) return raise(st, session.error());
    return new_session(st, std::move(*session));
}

PyMethodDef methods[] = {
    {"to_dict", to_dict, METH_NOARGS, "to_dict($self)\n--\n\nThe JSON the CLI caches, as a dict."},
    {"is_valid", is_valid, METH_NOARGS, "is_valid($self)\n--\n\nTrue while `expires_at` is in the future."},
    {nullptr, nullptr, 0, nullptr},
};

// The cast is needed because a function with keyword arguments takes three parameters and
// PyCFunction two; the flags make the interpreter pass all three. It has to be static, as the
// function object keeps a pointer to it.
PyMethodDef from_dict_def = {"from_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_dict)),
                             METH_VARARGS | METH_KEYWORDS, "from_dict(data)\n--\n\n"};

// The null setters make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef getset[] = {
    {"token", get_token, nullptr, nullptr, nullptr},
    {"username", get_username, nullptr, nullptr, nullptr},
    {"expires_at", get_expires_at, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(session_repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("Session(token, username)\n--\n\n"
                                  "The VornaVDI JWT — what `~/.config/vorna/vornavdi.json` holds.")},
    {0, nullptr},
};

// Leaves out the base-type flag, so there are no Python subclasses, whose deallocator would differ
// from the one `session_of` looks for.
PyType_Spec spec = {"vorna.Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

}  // namespace

PyObject* make_session_type(PyObject* module) {
    Ref type(PyType_FromModuleAndSpec(module, &spec, nullptr));
    if (!type) return nullptr;
    // `from_dict` is a static method, but one that is handed its class (a plain
    // METH_STATIC function is handed nothing), so that it can reach the module's
    // state: the class's module is the one whose classes and errors it uses.
    Ref function(PyCFunction_NewEx(&from_dict_def, type.get(), nullptr));
    if (!function) return nullptr;
    Ref method(PyStaticMethod_New(function.get()));
    if (!method) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    // Written straight into the class's dictionary, because the immutable flag makes ordinary
    // attribute assignment on the class fail. PyType_Modified then has to follow, to drop any
    // cached attribute lookups.
    if (PyDict_SetItemString(tp->tp_dict, "from_dict", method.get()) < 0) return nullptr;
    PyType_Modified(tp);
    // Ownership passes to the caller only here; on the earlier returns the Ref releases the class.
    return type.release();
}

PyObject* new_session(const ModuleState& st, Session session) {
    PyTypeObject* type = st.session();
    if (!type) return nullptr;
    return alloc(type, std::move(session));
}

const Session* session_of(PyObject* obj) {
    // A Session of any module object (each interpreter has its own class).
    if (Py_TYPE(obj)->tp_dealloc != session_dealloc) return nullptr;
    // The pointer is borrowed: the object still owns the record and deletes it when it is
    // deallocated.
    return reinterpret_cast<SessionObject*>(obj)->session;
}

const Session* arg_session(PyObject* obj, const char* name) {
    const Session* session = session_of(obj);
    if (!session) wrong_type(obj, "Session", name);
    return session;
}

}  // namespace vorna::py
