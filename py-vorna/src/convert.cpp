/*
 * Converts between Python objects and C++ values in both directions, using the Python C API
 * throughout, so a caller must hold the interpreter lock. Argument readers return an empty
 * optional with a Python exception already set, and the note naming the argument is added after
 * that exception exists. Record and JSON builders return a new reference, or nullptr with the
 * exception pending. Python to JSON works differently inside: the recursive helpers turn a failure
 * into a text with no exception left pending, and only the outermost call raises it. The time
 * functions split a UTC time point by flooring, so the fractions stay non-negative before 1970
 * too.
 */
#include "convert.hpp"

#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace vorna::py {

// Raises first and adds the note second, since the note belongs to the exception that is pending.
// `obj` must not be nullptr here: callers replace an omitted argument with Py_None, and so get the
// 'None' wording for it.
void wrong_type(PyObject* obj, const char* expected, const char* name) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(obj)->tp_name, expected);
    }
    add_argument_note(name);
}

namespace {

// Copies by explicit size, so a NUL inside the text survives and can be found later. Text with a
// lone surrogate has no UTF-8 form: the result is then empty and Python's UnicodeEncodeError stays
// pending.
std::optional<std::string> utf8_of(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// A text that reaches a C string, a path or a command line would be cut at a NUL
// there: such text is refused, in the words of Python's own functions.
std::optional<std::string> without_nul(std::optional<std::string> text, const char* name) {
    // An already empty `text` passes straight through, leaving the exception that its failed
    // conversion set.
    if (text && text->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        add_argument_note(name);
        return std::nullopt;
    }
    return text;
}

// The text of a str argument (no NUL in it); the note names the argument on failure.
std::optional<std::string> text_of(PyObject* obj, const char* name) {
    auto text = utf8_of(obj);
    if (!text) {
        add_argument_note(name);
        return std::nullopt;
    }
    return without_nul(std::move(text), name);
}

// The int of an integer argument: an int, or what the object's __index__ gives.
Ref index_of(PyObject* obj, const char* name) {
    // The check comes first so that a float such as 3.0 gets the usual wrong-type message. A bool
    // passes, being an int subclass, and counts as 0 or 1.
    if (!obj || !PyIndex_Check(obj)) {
        wrong_type(obj ? obj : Py_None, "int", name);
        return Ref();
    }
    Ref value(PyNumber_Index(obj));
    // An exception raised by the object's own __index__ is kept as it is and only gains the note.
    if (!value) add_argument_note(name);
    return value;
}

// Matches by type name, so numpy need not be imported or linked. Both spellings are accepted
// because the scalar's type name differs between numpy releases.
bool is_numpy_bool(PyObject* obj) {
    const char* tn = Py_TYPE(obj)->tp_name;
    return std::string_view(tn) == "numpy.bool_" || std::string_view(tn) == "numpy.bool";
}

}  // namespace

std::optional<std::string> arg_str(PyObject* obj, const char* name) {
    if (!obj || !PyUnicode_Check(obj)) {
        wrong_type(obj ? obj : Py_None, "str", name);
        return std::nullopt;
    }
    return text_of(obj, name);
}

std::optional<std::optional<std::string>> arg_opt_str(PyObject* obj, const char* name) {
    // The inner type is spelled out on purpose: a bare std::nullopt here would make the outer
    // optional empty, which callers read as a failure with an exception set.
    if (!obj || obj == Py_None) return std::optional<std::string>{};
    auto text = arg_str(obj, name);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

std::optional<bool> arg_bool(PyObject* obj, const char* name) {
    // Only True and False themselves and numpy's scalar are taken. An int such as 1, or any other
    // object with a truth value, is refused instead of being tested for truth.
    if (obj && PyBool_Check(obj)) return obj == Py_True;
    if (obj && is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) {
            add_argument_note(name);
            return std::nullopt;
        }
        return truth == 1;
    }
    wrong_type(obj ? obj : Py_None, "bool", name);
    return std::nullopt;
}

std::optional<std::int64_t> arg_i64(PyObject* obj, const char* name) {
    Ref number = index_of(obj, name);
    if (!number) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // On overflow the C API reports through the flag alone and sets no exception, so one has to be
    // raised here. For example, 2**63 sets the flag to 1 and ends as OverflowError.
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        add_argument_note(name);
        return std::nullopt;
    }
    // -1 is both a valid argument and the API's error value; only a pending exception tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) {
        add_argument_note(name);
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// Reads through 64 bits and then narrows, so the range test sees the true value: 4294967295
// passes, while 4294967296 and -1 raise OverflowError instead of wrapping round.
std::optional<std::uint32_t> arg_u32(PyObject* obj, const char* name) {
    Ref number = index_of(obj, name);
    if (!number) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (overflow != 0 || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        // A conversion error also arrives here, as v == -1. Its own exception is kept, and the
        // range message is set only when nothing is pending.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        add_argument_note(name);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<double> arg_f64(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) {
        wrong_type(Py_None, "float", name);
        return std::nullopt;
    }
    // Takes ints and objects with __float__ or __index__ as well as floats. NaN and infinities
    // pass through, so a caller that needs a finite number must check for it afterwards. As with
    // integers, -1.0 means failure only when an exception is pending.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        add_argument_note(name);
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> arg_path(PyObject* obj, const char* name) {
    // PyOS_FSPath is not called for an omitted argument. Three failures then share the branch
    // below: an omitted argument, an object that is no path (its exception is already set), and a
    // path given as bytes, for which the TypeError is raised there.
    Ref path(obj ? PyOS_FSPath(obj) : nullptr);
    if (!path || !PyUnicode_Check(path.get())) {
        if (!obj) {
            wrong_type(Py_None, "str", name);
            return std::nullopt;
        }
        if (path) PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(path.get())->tp_name);
        add_argument_note(name);
        return std::nullopt;
    }
    // Uses the file-system encoding and its error handler, not strict UTF-8. On POSIX, a file name
    // with undecodable bytes, which Python carries as surrogates, thus turns back into its
    // original bytes where `text_of` would refuse it.
    Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) {
        add_argument_note(name);
        return std::nullopt;
    }
    return without_nul(std::optional<std::string>(std::in_place, PyBytes_AS_STRING(encoded.get()),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))),
                       name);
}

// `v` must be the float already converted from `given`; `given` itself is consulted only when it
// is an int. False always comes with an exception set, either the ValueError below or one from the
// exact comparison.
bool representable_seconds(PyObject* given, double v, const char* name, double limit) {
    // NaN and every negative value, minus infinity included, count as 0 in a wait.
    if (std::isnan(v) || v < 0) return true;
    // An int is compared as it is, not as the float it rounds to (2**64 - 1 becomes
    // 2.0**64 as a float).
    bool below = v < limit;
    // With a limit of 2**64, the int 2**64 - 1 converts to exactly 2.0**64, so `v < limit` is
    // false although the int does fit. Comparing the two as Python ints gives true, and the value
    // is accepted.
    if (given && PyLong_Check(given) && !std::isinf(v)) {
        Ref bound(PyLong_FromDouble(limit));
        const int r = bound ? PyObject_RichCompareBool(given, bound.get(), Py_LT) : -1;
        if (r < 0) return false;
        below = r == 1;
    }
    // The limit itself is refused: with 9.0e9, a value of 9.0e9 fails and 8999999999 passes.
    if (std::isinf(v) || !below) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number of seconds that a deadline can hold", name);
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> arg_str_list(PyObject* obj, const char* name) {
    // A str is itself a sequence of one-character strings, so without this test "ab" would be read
    // as the list "a", "b". Sets and generators fail the sequence check and are refused as well.
    if (!obj || PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        if (obj && PyUnicode_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
            add_argument_note(name);
        } else {
            wrong_type(obj ? obj : Py_None, "Sequence", name);
        }
        return std::nullopt;
    }
    // A list or tuple comes back as itself with a new reference, and another sequence is copied
    // into a list. The items read below are borrowed from `fast`, which must therefore outlive the
    // loop.
    Ref fast(PySequence_Fast(obj, "expected a sequence"));
    if (!fast) {
        add_argument_note(name);
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyUnicode_Check(item)) {
            // One bad item refuses the whole list. The note names the argument, not the position
            // of the item.
            wrong_type(item, "str", name);
            return std::nullopt;
        }
        auto text = text_of(item, name);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

std::optional<std::optional<std::vector<std::string>>> arg_opt_str_list(PyObject* obj, const char* name) {
    // An absent list and an empty one stay distinct: None gives no list, while [] gives a list
    // with no items.
    if (!obj || obj == Py_None) return std::optional<std::vector<std::string>>{};
    auto list = arg_str_list(obj, name);
    if (!list) return std::nullopt;
    return std::optional<std::vector<std::string>>(std::move(*list));
}

// ---- records ---------------------------------------------------------------------

namespace {

PyObject* none() { Py_RETURN_NONE; }
// Both `opt` forms return a new reference, None included, so their results can be handed to
// `pairs_to_dict`, which releases each value.
PyObject* opt(const std::optional<std::string>& v) { return v ? str(*v) : none(); }
PyObject* opt(const std::optional<std::int64_t>& v) { return v ? PyLong_FromLongLong(*v) : none(); }
PyObject* boolean(bool v) { return PyBool_FromLong(v ? 1 : 0); }

}  // namespace

// A nullptr value means that its builder failed with an exception set. This lets callers nest
// builder calls without checking each one: the failure surfaces here as a nullptr result.
PyObject* pairs_to_dict(std::vector<std::pair<const char*, PyObject*>> pairs) {
    Ref dict(PyDict_New());
    bool ok = static_cast<bool>(dict);
    for (auto& [key, value] : pairs) {
        // Ownership is taken before `ok` is looked at, and the loop runs on after a failure, so
        // the remaining values are still released. Leaving the loop early would leak them.
        // PyDict_SetItemString adds its own reference, so dropping `owned` is right on success
        // too.
        Ref owned(value);
        if (!ok) continue;
        if (!owned || PyDict_SetItemString(dict.get(), key, owned.get()) < 0) ok = false;
    }
    return ok ? dict.release() : nullptr;
}

PyObject* to_py_str_list(const std::vector<std::string>& items) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = str(items[i]);
        // The list may be dropped half filled, because its unset slots are null and deallocation
        // skips them.
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to `item`, so it must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Absent fields remain in the dict with the value None, so Python code can read each key without
// testing for it. The same holds for the optional fields of the other records.
PyObject* to_py(const Desktop& d) {
    return pairs_to_dict({{"id", str(d.id)},
                          {"name", str(d.name)},
                          {"state", str(d.state)},
                          {"ip", opt(d.ip)},
                          {"description", opt(d.description)},
                          {"os", opt(d.os)},
                          {"image", opt(d.image)},
                          {"template_id", opt(d.template_id)},
                          {"vcpus", opt(d.vcpus)},
                          {"memory_mb", opt(d.memory_mb)},
                          {"status_reason", opt(d.status_reason)}});
}

PyObject* to_py(const Template& t) {
    return pairs_to_dict({{"id", str(t.id)},
                          {"name", str(t.name)},
                          {"description", opt(t.description)},
                          {"os", opt(t.os)},
                          {"category", opt(t.category)},
                          {"category_name", opt(t.category_name)},
                          {"enabled", boolean(t.enabled)},
                          {"vcpus", opt(t.vcpus)},
                          {"memory_mb", opt(t.memory_mb)},
                          {"disk_size_gb", opt(t.disk_size_gb)}});
}

PyObject* to_py(const Media& m) {
    return pairs_to_dict({{"id", str(m.id)},
                          {"name", str(m.name)},
                          {"description", opt(m.description)},
                          {"status", opt(m.status)},
                          {"kind", opt(m.kind)},
                          {"size", opt(m.size)},
                          {"progress", opt(m.progress)},
                          {"owned", boolean(m.owned)}});
}

PyObject* to_py(const InstallProfile& p) { return pairs_to_dict({{"id", str(p.id)}, {"name", str(p.name)}}); }

PyObject* to_py(const ReadyStorage& r) {
    return pairs_to_dict({{"id", str(r.id)}, {"domain_ids", to_py_str_list(r.domain_ids)}});
}

PyObject* to_py(const VpnConfig& v) {
    return pairs_to_dict({{"content", str(v.content)}, {"name", str(v.name)}, {"ext", str(v.ext)}});
}

// The expiry goes out as text, not as a datetime: a whole second gives the form
// "2030-01-02T03:04:05Z", and an absent expiry gives None.
PyObject* to_py(const ApiKeyStatus& s) {
    return pairs_to_dict({{"exists", boolean(s.exists)},
                          {"expires", s.expires ? str(rfc3339(*s.expires, "Z")) : none()}});
}

// The nested dicts are built first and their references pass to the outer call. If either one is
// nullptr, the outer `pairs_to_dict` releases the rest and returns nullptr.
PyObject* to_py(const BastionTarget& b) {
    PyObject* ssh = pairs_to_dict({{"enabled", boolean(b.ssh.enabled)},
                                   {"port", PyLong_FromLongLong(b.ssh.port)},
                                   {"authorized_keys", to_py_str_list(b.ssh.authorized_keys)}});
    PyObject* http = pairs_to_dict({{"enabled", boolean(b.http.enabled)},
                                    {"http_port", PyLong_FromLongLong(b.http.http_port)},
                                    {"https_port", PyLong_FromLongLong(b.http.https_port)},
                                    {"proxy_protocol", boolean(b.http.proxy_protocol)}});
    return pairs_to_dict({{"id", str(b.id)},
                          {"desktop_id", str(b.desktop_id)},
                          {"user_id", str(b.user_id)},
                          {"ssh", ssh},
                          {"http", http},
                          {"domains", to_py_str_list(b.domains)}});
}

// ---- JSON ------------------------------------------------------------------------

PyObject* json_to_py(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return none();
        case Json::value_t::boolean: return boolean(value.get<bool>());
        case Json::value_t::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
        // Unsigned numbers need their own branch: a value from 2**63 up to 2**64 - 1 would turn
        // negative if read as a signed 64-bit integer.
        case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
        case Json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
        case Json::value_t::string: return str(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& item : value) {
                // Recursion follows the nesting of the value, with no depth limit of its own. A
                // failure at any level drops the containers built so far and returns nullptr with
                // the exception pending.
                PyObject* converted = json_to_py(item);
                if (!converted) return nullptr;
                PyList_SET_ITEM(list.get(), i++, converted);
            }
            return list.release();
        }
        case Json::value_t::object: {
            Ref dict(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& [key, item] : value.items()) {
                // PyDict_SetItem does not take over references, unlike PyList_SET_ITEM above, so
                // key and value are held in Refs and released after each turn.
                Ref k(str(key));
                Ref v(json_to_py(item));
                if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
            }
            return dict.release();
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return none();
    }
    return none();
}

namespace {

// Python to JSON; on refusal `error` holds the message and nothing is returned.
// A Python exception met on the way (a failing iterator, say) is turned into the
// message of that exception.
std::optional<Json> convert(const ModuleState& st, PyObject* obj, std::string& error, int depth);

// Must be called with an exception pending. It consumes that exception, so the converters below
// can go on reporting by text alone.
std::string pending_exception_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The exception is taken out before str() runs on it, since Python code must not be called
    // while one is pending. Normalizing makes `value` a real exception instance, whose str() is
    // the message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "conversion failed";
    if (value) {
        Ref s(PyObject_Str(value));
        if (s) {
            if (auto t = utf8_of(s.get())) text = *t;
        }
    }
    // Clears an error raised by str() itself or by decoding its result; the text then stays
    // "conversion failed".
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// Serves lists, tuples, sets and other sequences alike through the iterator protocol. A set thus
// becomes an array in its iteration order.
std::optional<Json> convert_items(const ModuleState& st, PyObject* iterable, std::string& error, int depth) {
    Ref it(PyObject_GetIter(iterable));
    if (!it) {
        error = pending_exception_text();
        return std::nullopt;
    }
    Json array = Json::array();
    while (Ref item{PyIter_Next(it.get())}) {
        auto v = convert(st, item.get(), error, depth + 1);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
    }
    // PyIter_Next returns nullptr both at the end and on an error. Without this test, an iterator
    // that raised halfway would yield a shortened array as if it were complete.
    if (PyErr_Occurred()) {
        error = pending_exception_text();
        return std::nullopt;
    }
    return array;
}

std::optional<Json> convert_mapping(const ModuleState& st, PyObject* mapping, std::string& error, int depth) {
    Ref items(PyMapping_Items(mapping));
    if (!items) {
        error = pending_exception_text();
        return std::nullopt;
    }
    Json object = Json::object();
    // The list is the mapping's own answer: a list of our own, but its items are
    // whatever the mapping's items() yielded.
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        // A custom mapping can yield anything from items(), and the unchecked tuple macros below
        // would read out of bounds on another shape.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            error = "mapping items must be (key, value) pairs";
            return std::nullopt;
        }
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        // Keys are not converted to text: {1: "a"} is refused, not turned into {"1": "a"}.
        if (!PyUnicode_Check(key)) {
            error = "dict keys must have type str";
            return std::nullopt;
        }
        auto k = utf8_of(key);
        if (!k) {
            error = pending_exception_text();
            return std::nullopt;
        }
        auto v = convert(st, PyTuple_GET_ITEM(pair, 1), error, depth + 1);
        if (!v) return std::nullopt;
        // When items() yields the same key twice, the later value replaces the earlier one.
        object[*k] = std::move(*v);
    }
    return object;
}

// Whether `obj` is an instance of `abc` (one of the module's, so of the caller's
// interpreter); a failure of the test itself (a class whose __instancecheck__ raises,
// a module torn down) is an error with its own text, never a type left unsupported.
std::optional<bool> is_instance_of_abc(PyObject* obj, PyObject* abc, std::string& error) {
    // A null result from `kept` is treated like a failed instance test: both give -1 with an
    // exception pending, which becomes the error text.
    const int r = ModuleState::kept(abc) ? PyObject_IsInstance(obj, abc) : -1;
    if (r < 0) {
        error = pending_exception_text();
        return std::nullopt;
    }
    return r == 1;
}

// The order of the type tests matters. Exact built-in checks come first, being cheap and unable to
// run Python code, and the two abstract class tests come last, since they can run Python code and
// fail.
std::optional<Json> convert(const ModuleState& st, PyObject* obj, std::string& error, int depth) {
    // The outermost value has depth 0, so depth 512 is still converted and 513 is refused. This
    // also ends the recursion for a list that contains itself.
    if (depth > 512) {
        error = "recursion limit exceeded";
        return std::nullopt;
    }
    if (obj == Py_None) return Json(nullptr);
    // Must stand before the int test: bool is a subclass of int, and True would otherwise become
    // the number 1.
    if (PyBool_Check(obj)) return Json(obj == Py_True);
    if (PyLong_Check(obj)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) {
                error = pending_exception_text();
                return std::nullopt;
            }
            return Json(static_cast<std::int64_t>(v));
        }
        // Only positive overflow can still fit the unsigned type: 2**63 is stored as unsigned,
        // while 2**64 fails, has its exception cleared and goes on to the messages below. A
        // negative overflow goes there directly.
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                return Json(static_cast<std::uint64_t>(u));
            PyErr_Clear();
        }
        // Beyond a signed 128-bit integer the interpreter's own overflow message is
        // reported; between that and the 64-bit range, ours.
        if (_PyLong_NumBits(obj) > 127) {
            PyErr_SetString(PyExc_OverflowError, "int too big to convert");
            error = pending_exception_text();
        } else {
            error = "JSON number out of range";
        }
        return std::nullopt;
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_items(st, obj, error, depth);
    if (PyDict_Check(obj)) return convert_mapping(st, obj, error, depth);
    // Has to precede the sequence test, because str counts as a Sequence: each one-character
    // string would yield itself again until the depth limit.
    if (PyUnicode_Check(obj)) {
        auto text = utf8_of(obj);
        if (!text) {
            error = pending_exception_text();
            return std::nullopt;
        }
        return Json(std::move(*text));
    }
    // Bytes are sequences too, and would silently become arrays of numbers if they reached the
    // test below.
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        error = "invalid type: byte array, expected any valid JSON value";
        return std::nullopt;
    }
    if (PyFloat_Check(obj)) {
        const double v = PyFloat_AS_DOUBLE(obj);
        // JSON has no NaN or infinity, so these become null instead of an error.
        if (!std::isfinite(v)) return Json(nullptr);
        return Json(v);
    }
    // Sets are not Sequences, so the abstract class test below would not catch them.
    if (PyAnySet_Check(obj)) return convert_items(st, obj, error, depth);
    const auto sequence = is_instance_of_abc(obj, st.sequence_abc, error);
    if (!sequence) return std::nullopt;
    if (*sequence) return convert_items(st, obj, error, depth);
    const auto mapping = is_instance_of_abc(obj, st.mapping_abc, error);
    if (!mapping) return std::nullopt;
    if (*mapping) return convert_mapping(st, obj, error, depth);
    Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    std::string name = Py_TYPE(obj)->tp_name;
    if (qualname) {
        if (auto q = utf8_of(qualname.get())) name = *q;
    }
    // A failed lookup or decoding of the qualified name is dropped here, and the type's C-level
    // name is used instead.
    PyErr_Clear();
    error = fmt::format("unsupported type {}", name);
    return std::nullopt;
}

}  // namespace

std::optional<Json> to_json_value(const ModuleState& st, PyObject* obj) {
    std::string error;
    auto value = convert(st, obj, error, 0);
    // No exception is pending at this point, as the converters have consumed any they met; `error`
    // alone carries the reason.
    if (!value) raise_plain(st.error(ErrorClass::Vorna), error);
    return value;
}

// ---- times -------------------------------------------------------------------------

std::string rfc3339(DateTime t, std::string_view suffix) {
    // Flooring, unlike truncation, keeps the fraction non-negative before 1970: half a second
    // before the epoch gives 23:59:59 and a fraction of .500.
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos = (t - whole).count();
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", whole);
    if (nanos != 0) {
        // Tests the coarsest unit first to get the fewest digits: 120000000 gives ".120", 2000
        // gives ".000002" and 1500 gives ".000001500". The zero padding keeps the digits in their
        // decimal places.
        if (nanos % 1000000 == 0) text += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) text += fmt::format(".{:06}", nanos / 1000);
        else text += fmt::format(".{:09}", nanos);
    }
    text += suffix;
    return text;
}

PyObject* to_py_datetime(const ModuleState& st, DateTime t) {
    // Borrowed references, so they are not released here. A nullptr is returned at once with its
    // exception pending.
    PyObject* datetime_cls = ModuleState::kept(st.datetime_type);
    if (!datetime_cls) return nullptr;
    PyObject* utc = ModuleState::kept(st.utc);
    if (!utc) return nullptr;
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const date::year_month_day ymd{day};
    // Digits below a microsecond are cut, not rounded, so .999999999 becomes 999999 and never
    // carries into the next second.
    const date::hh_mm_ss hms{std::chrono::floor<std::chrono::microseconds>(t - day)};
    Ref args(Py_BuildValue("(iiiiiii)", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                           static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                           static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                           static_cast<int>(hms.subseconds().count())));
    if (!args) return nullptr;
    // tzinfo goes by keyword, while the seven positional values fill year to microsecond. Without
    // it the datetime would be naive, and Python refuses to order naive and aware ones.
    Ref kwargs(Py_BuildValue("{s:O}", "tzinfo", utc));
    if (!kwargs) return nullptr;
    return PyObject_Call(datetime_cls, args.get(), kwargs.get());
}

}  // namespace vorna::py
