#include "kernels/jit/categorical_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "kernels/categorical_kernel.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/py_array_view.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::jit::categorical_args {

namespace {

constexpr std::int64_t kMaxLevels = std::numeric_limits<std::int32_t>::max();
constexpr std::string_view kKinds[] = {"gd", "cr", "ehh", "hh", "fe"};

Status refuse(std::string_view function, const std::string& what) {
    return Status::error(std::string(function) + ": " + what);
}

// "[3, 0]": the index of flat element `e` of an array of `shape`.
std::string element_index(std::int64_t e, const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (shape[d] > 0) {
            index[d] = e % shape[d];
            e /= shape[d];
        }
    }
    std::string text = "[";
    for (std::size_t d = 0; d < index.size(); ++d)
        text += (d ? ", " : "") + std::to_string(index[d]);
    return text + "]";
}

constexpr std::string_view kEntryForm = "{\"levels\": L, \"kernel_type\": K}";

// A failed conversion of `what`, prefixed with the function and `what`; a
// failure carrying the caller's own exception (Ctrl-C) passes unchanged.
Status named(std::string_view function, const std::string& what, const Status& failure) {
    if (failure.ok() || failure.cause() != nullptr) return failure;
    return refuse(function, what + ": " + failure.message());
}

// Item `key` of the mapping `entry` (entry j of categorical_spec, `where`).
Result<PyRef> spec_item(PyObject* entry, const char* key, std::string_view function,
                        const std::string& where) {
    PyRef value = PyRef::steal(PyMapping_GetItemString(entry, key));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return refuse(function, where + " has no \"" + key + "\" key; expected " +
                                    std::string(kEntryForm));
    }
    return named(function, where + "[\"" + key + "\"]", status_from_python_error());
}

// num_cat_vars of a (points, num_cat_vars) code matrix of `points` rows: entry
// 1 of its `shape` (a nested list is measured as numpy reads it), at most
// 2^31 - 1. Another number of rows or dimensions is refused first: a
// transposed matrix would be read as that many variables.
Result<std::int64_t> code_columns(PyObject* codes, std::int64_t points,
                                  std::string_view points_name, std::string_view function,
                                  std::string_view what) {
    Result<std::vector<std::int64_t>> shape = binding_args::array_shape(codes);
    if (!shape.ok()) return named(function, std::string(what), shape.status());
    NORVANE_TRY(binding_args::require_form(
        *shape,
        binding_args::Form{{points, -1},
                           "(" + std::string(points_name) + ", V) with " +
                               std::string(points_name) + " = " + std::to_string(points) +
                               ": a row per point, a column per categorical variable"},
        std::string(function) + ": " + std::string(what)));
    const std::int64_t columns = (*shape)[1];
    if (columns > kMaxLevels) return refuse(function, std::string(what) + " has too many columns");
    return columns;
}

// A non-integral code in its shortest round-trip form ("2.9999", "-0.5").
std::string show_value(double v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

}  // namespace

Result<Py_ssize_t> spec_entries(PyObject* spec, std::string_view function,
                                std::string_view what) {
    if (!binding_args::is_list_like(spec))
        return refuse(function, std::string(what) + " must be a list of mappings " +
                                    std::string(kEntryForm) +
                                    ", one per categorical variable, got " +
                                    Py_TYPE(spec)->tp_name);
    const Py_ssize_t size = PySequence_Size(spec);
    if (size < 0) return named(function, std::string(what), status_from_python_error());
    return size;
}

Result<CategoricalSpec> read_categorical_spec(PyObject* spec, std::int64_t num_cat_vars,
                                              std::string_view function,
                                              std::string_view what) {
    CategoricalSpec out;
    NORVANE_ASSIGN_OR_RETURN(const Py_ssize_t available, spec_entries(spec, function, what));
    // One entry per code column: a longer spec would describe variables
    // without codes, a shorter one leave code columns without a kernel.
    if (available != num_cat_vars)
        return refuse(function, std::string(what) + " has " + std::to_string(available) +
                                    " entries for " + std::to_string(num_cat_vars) +
                                    " categorical code columns");
    std::int64_t total = 0;
    for (std::int64_t j = 0; j < num_cat_vars; ++j) {
        PyRef entry = PyRef::steal(PySequence_GetItem(spec, static_cast<Py_ssize_t>(j)));
        if (!entry) return named(function, std::string(what), status_from_python_error());
        const std::string where = std::string(what) + "[" + std::to_string(j) + "]";
        // A (kind, levels) pair or any other sequence is no variable
        // description: its items would be read by position, not by name.
        PyObject* e = entry.get();
        if (PyTuple_Check(e) || PyList_Check(e) || PyUnicode_Check(e) || PyBytes_Check(e) ||
            !PyMapping_Check(e))
            return refuse(function, where + " must be a mapping " + std::string(kEntryForm) +
                                        ", got " + Py_TYPE(entry.get())->tp_name);
        // A level count converts as Python's int() does (3.0 and numpy
        // integers are counts); it is no description address.
        NORVANE_ASSIGN_OR_RETURN(PyRef levels_obj, spec_item(entry.get(), "levels", function, where));
        Result<std::int64_t> levels_read = py_to_int64(levels_obj.get());
        if (!levels_read.ok())
            return named(function, where + "[\"levels\"]", levels_read.status());
        const std::int64_t levels = *levels_read;
        if (levels < 1)
            return refuse(function, where + "[\"levels\"] must be at least 1, got " +
                                        std::to_string(levels));
        if (levels > kMaxLevels)
            return refuse(function, where + "[\"levels\"] is " + std::to_string(levels) +
                                        ", more than the " + std::to_string(kMaxLevels) +
                                        " levels that 32-bit level codes can index");
        NORVANE_ASSIGN_OR_RETURN(PyRef kind, spec_item(entry.get(), "kernel_type", function, where));
        PyRef text = PyRef::steal(PyObject_Str(kind.get()));
        if (!text) return status_from_python_error();
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        if (!utf8) return status_from_python_error();
        std::int64_t code = -1;
        for (std::int64_t c = 0; c < 5; ++c)
            if (kKinds[c] == utf8) code = c;
        // An unknown type is refused, not read as one of the five: its share
        // of the flat parameters would be wrong, and with it the slice of
        // every later variable.
        if (code < 0)
            return refuse(function, "categorical variable " + std::to_string(j) +
                                        " has the unknown kernel_type '" + utf8 + "' (" + where +
                                        "[\"kernel_type\"]); expected 'gd', 'cr', 'ehh', 'hh' "
                                        "or 'fe'");
        // L <= 2^31 - 1: one variable's count, at most L(L+1)/2, fits; the
        // sum over the variables may not.
        NORVANE_ASSIGN_OR_RETURN(
            total, argument_checks::checked_sum(
                       total, categorical_kernel::param_count(levels, code), function,
                       "total_cat_params"));
        out.levels.push_back(levels);
        out.kernel_types.push_back(code);
    }
    return out;
}

Result<PyRef> integer_array(PyObject* numpy, PyObject* object, std::string_view function,
                            std::string_view what) {
    NORVANE_ASSIGN_OR_RETURN(PyRef asarray, py_attribute(numpy, "asarray"));
    PyRef array = PyRef::steal(PyObject_CallOneArg(asarray.get(), object));
    if (!array) return named(function, std::string(what), status_from_python_error());
    NORVANE_ASSIGN_OR_RETURN(PyRef dtype, py_attribute(array.get(), "dtype"));
    NORVANE_ASSIGN_OR_RETURN(PyRef kind, py_attribute(dtype.get(), "kind"));
    const char* kind_text = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (kind_text == nullptr && PyErr_Occurred()) return status_from_python_error();
    // Labels ("a", "b") or objects are no level codes: int() would read "12"
    // as a level and fail on "b" with the interpreter's bare text.
    if (kind_text == nullptr || std::string_view("biuf").find(kind_text) == std::string_view::npos) {
        PyRef dtype_text = PyRef::steal(PyObject_Str(dtype.get()));
        const char* shown = dtype_text ? PyUnicode_AsUTF8(dtype_text.get()) : nullptr;
        if (shown == nullptr) PyErr_Clear();
        std::string text = std::string(what) + " must hold integers, got an array of dtype " +
                           (shown ? shown : "?");
        if (what.find("codes") != std::string_view::npos)
            text += ": categorical codes are integer levels in [0, levels) of each variable "
                    "(map labels to codes first, for example with "
                    "numpy.unique(labels, return_inverse=True))";
        return refuse(function, text);
    }
    if (kind_text != nullptr && std::string_view(kind_text) == "f") {
        // A NaN or infinity has no integer value: numpy's conversion gives
        // an arbitrary one (the most negative 64-bit integer).
        NORVANE_ASSIGN_OR_RETURN(PyRef values, contiguous_array(numpy, array.get(), "float64"));
        NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                                 binding_args::array_shape(values.get()));
        NORVANE_ASSIGN_OR_RETURN(auto view, ArrayValues<double>::of(values.get()));
        const std::span<const double> v = view.values();
        for (std::size_t e = 0; e < v.size(); ++e) {
            if (!std::isfinite(v[e]))
                return refuse(function, std::string(what) +
                                            element_index(static_cast<std::int64_t>(e), shape) +
                                            " is " + (std::isnan(v[e]) ? "nan" : v[e] > 0 ? "inf" : "-inf") +
                                            ", expected an integer level");
            // The integer conversion truncates: 2.9999 would read as level 2
            // and -0.5 as level 0.
            if (v[e] != std::trunc(v[e]))
                return refuse(function, std::string(what) +
                                            element_index(static_cast<std::int64_t>(e), shape) +
                                            " is " + show_value(v[e]) +
                                            ", expected an integer level");
        }
    }
    Result<PyRef> codes = contiguous_array(numpy, array.get(), "int64");
    if (!codes.ok()) return named(function, std::string(what), codes.status());
    return codes;
}

Result<std::vector<std::int32_t>> checked_codes(PyObject* numpy, PyObject* codes, std::int64_t n,
                                                std::string_view points_name,
                                                const std::vector<std::int64_t>& levels,
                                                std::string_view function, std::string_view what) {
    // Read as 64-bit integers, so that no code wraps into range.
    NORVANE_ASSIGN_OR_RETURN(PyRef array, integer_array(numpy, codes, function, what));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                             binding_args::array_shape(array.get()));
    // Exactly one row per point and one column per variable: any other row
    // or column would be cut off unread.
    const auto num_vars = static_cast<std::int64_t>(levels.size());
    NORVANE_TRY(binding_args::require_form(
        shape,
        binding_args::matrix_form(n, num_vars, points_name, "V of categorical_spec"),
        std::string(function) + ": " + std::string(what)));
    NORVANE_ASSIGN_OR_RETURN(auto view, ArrayValues<std::int64_t>::of(array.get()));
    const std::span<const std::int64_t> values = view.values();
    std::vector<std::int32_t> out(static_cast<std::size_t>(n * num_vars));
    // A code outside its variable's levels would index past its matrix.
    for (std::int64_t v = 0; v < num_vars; ++v)
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t c = values[static_cast<std::size_t>(i * shape[1] + v)];
            const std::int64_t L = levels[static_cast<std::size_t>(v)];
            if (c < 0 || c >= L)
                return refuse(function, std::string(what) + "[" + std::to_string(i) + ", " +
                                            std::to_string(v) + "] = " + std::to_string(c) +
                                            " is outside [0, " + std::to_string(L) + ")");
            out[static_cast<std::size_t>(v * n + i)] = static_cast<std::int32_t>(c);
        }
    return out;
}

Result<device::HostStagingBuffer<std::int32_t>> stage_codes(
    device::GpuContext& ctx, const std::vector<std::int32_t>& codes) {
    NORVANE_ASSIGN_OR_RETURN(auto host,
                             ctx.alloc_host<std::int32_t>(std::max<std::size_t>(codes.size(), 1)));
    NORVANE_TRY(ctx.synchronize());
    std::copy(codes.begin(), codes.end(), host.data());
    return host;
}

std::int64_t total_cat_params(const CategoricalSpec& spec) {
    std::int64_t total = 0;
    for (std::size_t v = 0; v < spec.levels.size(); ++v)
        total += categorical_kernel::param_count(spec.levels[v], spec.kernel_types[v]);
    return total;
}

Result<CategoricalInputs> read_categorical(const binding_args::CallArgs& a,
                                           const CategoricalPositions& at, std::int64_t n,
                                           std::int64_t n_test, std::string_view function) {
    PyObject* numpy = a.numpy();
    CategoricalInputs c;
    NORVANE_ASSIGN_OR_RETURN(c.num_cat_vars, code_columns(a.at(at.codes), n, "n", function,
                                                          "categorical_codes"));
    NORVANE_ASSIGN_OR_RETURN(c.spec, read_categorical_spec(a.at(at.spec), c.num_cat_vars, function,
                                                           "categorical_spec"));
    c.total_cat_params = total_cat_params(c.spec);
    NORVANE_ASSIGN_OR_RETURN(c.train_codes, checked_codes(numpy, a.at(at.codes), n, "n",
                                                          c.spec.levels, function,
                                                          "categorical_codes"));
    if (at.test_codes >= 0) {
        NORVANE_ASSIGN_OR_RETURN(
            const std::int64_t test_vars,
            code_columns(a.at(at.test_codes), n_test, "n_test", function,
                         "test_categorical_codes"));
        if (test_vars != c.num_cat_vars)
            return refuse(function, "test_categorical_codes has " + std::to_string(test_vars) +
                                        " columns, categorical_codes " +
                                        std::to_string(c.num_cat_vars));
        NORVANE_ASSIGN_OR_RETURN(c.test_codes,
                                 checked_codes(numpy, a.at(at.test_codes), n_test, "n_test",
                                               c.spec.levels, function, "test_categorical_codes"));
    }
    NORVANE_ASSIGN_OR_RETURN(
        c.raw_params,
        a.arrays().counted(at.params, at.params_name, binding_args::Reshape::flatten,
                           c.total_cat_params, "its categorical variables take "));
    return c;
}

}  // namespace norvane::kernels::jit::categorical_args
