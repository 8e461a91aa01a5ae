// Python values in and out: argument conversion with the module's rules, records
// as dicts, and JSON values to and from Python objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py.hpp"
#include "state.hpp"
#include "types/types.hpp"

namespace vorna::py {

// Raises TypeError "'{}' object is not an instance of '{}'" (the type of `obj`, then
// `expected`), or "'None' is not an instance of '{}'" for None, with the note
// "while processing '{name}'".
void wrong_type(PyObject* obj, const char* expected, const char* name);

// Each converter reads the argument named `name`; on failure it raises (TypeError,
// OverflowError, ValueError) with the note "while processing '{name}'" and returns
// nothing. `obj` nullptr means the argument was omitted; the optional forms then,
// and for None, give std::nullopt wrapped in a present result. Every text (str
// arguments, the items of string lists, paths) is refused with ValueError
// "embedded null character" when it holds a NUL, which would cut it short where it
// becomes a C string, a path or a command. Integers are ints or objects with
// __index__.
std::optional<std::string> arg_str(PyObject* obj, const char* name);
std::optional<std::optional<std::string>> arg_opt_str(PyObject* obj, const char* name);
std::optional<bool> arg_bool(PyObject* obj, const char* name);
std::optional<std::int64_t> arg_i64(PyObject* obj, const char* name);
std::optional<std::uint32_t> arg_u32(PyObject* obj, const char* name);
std::optional<double> arg_f64(PyObject* obj, const char* name);
// A sequence of str (never a str itself); None gives an absent list.
std::optional<std::optional<std::vector<std::string>>> arg_opt_str_list(PyObject* obj, const char* name);
std::optional<std::vector<std::string>> arg_str_list(PyObject* obj, const char* name);

// A path argument: a str or an object whose os.fspath is a str (never bytes), in
// the file-system encoding.
std::optional<std::string> arg_path(PyObject* obj, const char* name);

// Whether a seconds value `v`, converted from the argument `given`, fits what a
// deadline or a pause can hold: below `limit` (an int argument compared exactly).
// NaN and negative values, minus infinity included, pass (the core counts them as
// 0). Otherwise ValueError naming the parameter is raised.
bool representable_seconds(PyObject* given, double v, const char* name, double limit);
inline constexpr double kDeadlineLimit = 9.0e9;                // seconds; the steady clock counts int64 nanoseconds
inline constexpr double kPollLimit = 18446744073709551616.0;  // 2^64

// The converted argument, or `fallback` when it was omitted (an explicit None still
// goes to the converter, which refuses it where None is not allowed).
template <class T, class Convert>
std::optional<T> arg_or(PyObject* obj, const char* name, T fallback, Convert convert) {
    if (!obj) return fallback;
    return convert(obj, name);
}

// Record dictionaries, keys in their fixed order.
PyObject* to_py(const Desktop& d);
PyObject* to_py(const Template& t);
PyObject* to_py(const Media& m);
PyObject* to_py(const InstallProfile& p);
PyObject* to_py(const ReadyStorage& r);
PyObject* to_py(const VpnConfig& v);
PyObject* to_py(const ApiKeyStatus& s);
PyObject* to_py(const BastionTarget& b);
template <class T>
PyObject* to_py_list(const std::vector<T>& items) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_py(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
PyObject* to_py_str_list(const std::vector<std::string>& items);

// A dict from (key, value) pairs in order; the values are taken over.
PyObject* pairs_to_dict(std::vector<std::pair<const char*, PyObject*>> pairs);

PyObject* json_to_py(const Json& value);
// The JSON value of `obj`; on refusal a VornaError carrying the converter's message
// is raised (no status_code) and nothing is returned.
std::optional<Json> to_json_value(const ModuleState& st, PyObject* obj);

// RFC 3339 in UTC: the fraction only when not zero (3, 6 or 9 digits, the fewest
// that show it), then `suffix` ("Z" or "+00:00").
std::string rfc3339(DateTime t, std::string_view suffix);

// A timezone-aware datetime in UTC, to the microsecond, of the module's interpreter.
PyObject* to_py_datetime(const ModuleState& st, DateTime t);

}  // namespace vorna::py
