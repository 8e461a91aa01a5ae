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

Session& record(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->session; }

PyObject* alloc(PyTypeObject* type, Session session) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<SessionObject*>(self)->session = new (std::nothrow) Session(std::move(session));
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
    auto t = arg_str(token, "token");
    if (!t) return nullptr;
    auto u = arg_str(username, "username");
    if (!u) return nullptr;
    return alloc(type, Session::make(std::move(*t), std::move(*u)));
}

void session_dealloc(PyObject* self) {
    delete reinterpret_cast<SessionObject*>(self)->session;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* session_repr(PyObject* self) {
    const Session& s = record(self);
    return str(fmt::format("Session(username={}, expires_at={})", debug_quoted(s.username),
                           debug_quoted(rfc3339(s.expires_at, "+00:00"))));
}

PyObject* get_token(PyObject* self, void*) { return str(record(self).token); }
PyObject* get_username(PyObject* self, void*) { return str(record(self).username); }
PyObject* get_expires_at(PyObject* self, void*) { return to_py_datetime(record(self).expires_at); }

PyObject* to_dict(PyObject* self, PyObject*) { return json_to_py(record(self).to_json()); }

PyObject* is_valid(PyObject* self, PyObject*) { return PyBool_FromLong(record(self).is_valid() ? 1 : 0); }

PyObject* from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_dict", const_cast<char**>(kw), &data)) return nullptr;
    auto json = to_json_value(data);
    if (!json) return nullptr;
    auto session = Session::from_json(*json);
    if (!session) return raise(session.error());
    return new_session(std::move(*session));
}

PyMethodDef methods[] = {
    {"to_dict", to_dict, METH_NOARGS, "to_dict($self)\n--\n\nThe JSON the CLI caches, as a dict."},
    {"is_valid", is_valid, METH_NOARGS, "is_valid($self)\n--\n\nTrue while `expires_at` is in the future."},
    {"from_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_dict)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_dict(data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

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

PyType_Spec spec = {"vorna.Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

}  // namespace

PyObject* session_type() {
    static PyObject* type = nullptr;
    if (!type) type = PyType_FromSpec(&spec);
    return type;
}

PyObject* new_session(Session session) {
    PyObject* type = session_type();
    if (!type) return nullptr;
    return alloc(reinterpret_cast<PyTypeObject*>(type), std::move(session));
}

const Session* session_of(PyObject* obj) {
    PyObject* type = session_type();
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
    return reinterpret_cast<SessionObject*>(obj)->session;
}

}  // namespace vorna::py
