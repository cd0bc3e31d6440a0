#include "kernels/jit/binding_args.h"

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/py_array_view.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::jit::binding_args {

Result<Py_ssize_t> PositionalArgs::count(Py_ssize_t min_count, Py_ssize_t max_count,
                                         std::string_view count_message) const {
    if (size_ < min_count || size_ > max_count) return Status::error(std::string(count_message));
    return size_;
}

std::string PositionalArgs::label(Py_ssize_t index) const {
    std::string text;
    if (!function_.empty()) text = std::string(function_) + ": ";
    text += label_ == Label::field ? "fields[" + std::to_string(index) + "]"
                                   : "argument " + std::to_string(index + 1);
    if (index >= 0 && static_cast<std::size_t>(index) < names_.size())
        text += " (" + std::string(names_[static_cast<std::size_t>(index)]) + ")";
    return text;
}

Status PositionalArgs::named(Py_ssize_t index, const Status& failure) const {
    if (failure.ok() || failure.cause() != nullptr || names_.empty()) return failure;
    return Status::error(label(index) + ": " + failure.message());
}

std::string PositionalArgs::entry_label(Py_ssize_t index, Py_ssize_t entry) const {
    return label(index) + "[" + std::to_string(entry) + "]";
}

namespace {

template <class T>
Result<T> named_result(const PositionalArgs& a, Py_ssize_t index, Result<T> value) {
    if (value.ok()) return value;
    return a.named(index, value.status());
}

}  // namespace

Result<std::int64_t> PositionalArgs::int_at(Py_ssize_t index) const {
    return named_result(*this, index, py_to_int64(at(index)));
}

Result<std::int64_t> PositionalArgs::index_at(Py_ssize_t index, std::string_view what) const {
    return py_index_to_int64(at(index), what);
}

Result<float> PositionalArgs::float_at(Py_ssize_t index) const {
    return named_result(*this, index, py_to_float32(at(index)));
}

Result<bool> PositionalArgs::truth_at(Py_ssize_t index) const {
    return named_result(*this, index, py_truth(at(index)));
}

Status PositionalArgs::read(std::initializer_list<Setting> settings) const {
    for (const Setting& setting : settings) {
        if (!has(setting.index)) continue;
        const Py_ssize_t i = setting.index;
        Status st = std::visit(
            [&](auto* to) -> Status {
                using T = std::remove_pointer_t<decltype(to)>;
                Result<T> value = [&]() -> Result<T> {
                    if constexpr (std::is_same_v<T, bool>)
                        return truth_at(i);
                    else if constexpr (std::is_same_v<T, float>)
                        return float_at(i);
                    else
                        return int_at(i);
                }();
                if (!value.ok()) return value.status();
                *to = *value;
                return Status();
            },
            setting.to);
        NORVANE_TRY(st);
    }
    return Status();
}

Status PositionalArgs::read_progress(Py_ssize_t index, PyObject*& callback, std::int64_t& interval,
                                     bool& has) const {
    callback = this->has(index) ? at(index) : Py_None;
    has = callback != Py_None;
    // Refused here, before any device work, not at the first event.
    if (has && !PyCallable_Check(callback))
        return Status::error(label(index) + " must be callable or None, got " +
                             Py_TYPE(callback)->tp_name);
    interval = 1;
    return read({{index + 1, &interval}});
}

Result<PyRef> import_numpy() {
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return status_from_python_error();
    return numpy;
}

namespace {

Result<PyRef> call_method0(PyObject* object, const char* name) {
    PyRef result = PyRef::steal(PyObject_CallMethod(object, name, nullptr));
    if (!result) return status_from_python_error();
    return result;
}

}  // namespace

Result<PyRef> as_float32_array(PyObject* numpy, PyObject* object, Reshape reshape) {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, contiguous_array(numpy, object, "float32"));
    switch (reshape) {
        case Reshape::none: return array;
        case Reshape::flatten: return call_method0(array.get(), "flatten");
        case Reshape::ravel: return call_method0(array.get(), "ravel");
    }
    return array;
}

Result<std::int64_t> array_size(PyObject* array) {
    NORVANE_ASSIGN_OR_RETURN(PyRef size, py_attribute(array, "size"));
    return py_to_int64(size.get());
}

Result<std::vector<std::int64_t>> array_shape(PyObject* array) {
    // A list (or any object without a shape) is measured as numpy reads it:
    // its shape is that of numpy.asarray(object).
    PyRef converted;
    if (PyObject_HasAttrString(array, "shape") == 0) {
        NORVANE_ASSIGN_OR_RETURN(PyRef numpy, import_numpy());
        NORVANE_ASSIGN_OR_RETURN(PyRef asarray, py_attribute(numpy.get(), "asarray"));
        converted = PyRef::steal(PyObject_CallOneArg(asarray.get(), array));
        if (!converted) return status_from_python_error();
        array = converted.get();
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef shape, py_attribute(array, "shape"));
    PyRef items = PyRef::steal(PySequence_Tuple(shape.get()));
    if (!items) return status_from_python_error();
    std::vector<std::int64_t> dims;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        NORVANE_ASSIGN_OR_RETURN(std::int64_t d, py_to_int64(PyTuple_GET_ITEM(items.get(), i)));
        dims.push_back(d);
    }
    return dims;
}

Status require_size(std::int64_t actual, std::int64_t expected, std::string_view what,
                    std::string_view reason) {
    if (actual == expected) return Status();
    return Status::error(std::string(what) + " has " + std::to_string(actual) +
                         " values, expected " + std::to_string(expected) + " (" +
                         std::string(reason) + ")");
}

namespace {

std::string show_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::ostringstream s;
    s.precision(9);
    s << v;
    return s.str();
}

}  // namespace

Status require_finite(float value, std::string_view what) {
    if (std::isfinite(value)) return Status();
    return Status::error(std::string(what) + " must be a finite number, got " + show_float(value));
}

Status require_finite_non_negative(float value, std::string_view what) {
    if (std::isfinite(value) && value >= 0.0f) return Status();
    return Status::error(std::string(what) + " must be a finite number not below 0, got " +
                         show_float(value));
}

Status require_finite_positive(float value, std::string_view what) {
    if (std::isfinite(value) && value > 0.0f) return Status();
    return Status::error(std::string(what) + " must be a finite number above 0, got " +
                         show_float(value));
}

Status require_finite_values(PyObject* array, std::string_view what, ValueBound bound) {
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        return status_from_python_error();
    const std::string_view format = view.format ? view.format : "B";
    const char* kind = bound == ValueBound::non_negative ? "finite values not below 0"
                       : bound == ValueBound::positive   ? "finite values above 0"
                                                         : "finite values";
    Status st;
    if (view.itemsize != sizeof(float) || (format != "f" && format != "<f" && format != "=f")) {
        st = Status::error(std::string(what) + ": expected a float32 array");
    } else {
        const auto* values = static_cast<const float*>(view.buf);
        const Py_ssize_t count = view.len / view.itemsize;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const float v = values[i];
            const bool ok = std::isfinite(v) && (bound != ValueBound::non_negative || v >= 0.0f) &&
                            (bound != ValueBound::positive || v > 0.0f);
            if (ok) continue;
            st = Status::error(std::string(what) + " must hold " + kind + ", but value " +
                               std::to_string(i) + " is " + show_float(v));
            break;
        }
    }
    PyBuffer_Release(&view);
    return st;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

Status require_shape(const std::vector<std::int64_t>& shape,
                     const std::vector<std::int64_t>& expected, std::string_view what,
                     std::string_view names) {
    if (shape == expected) return Status();
    return Status::error(std::string(what) + " has shape " + shape_text(shape) + ", expected " +
                         std::string(names) + " = " + shape_text(expected));
}

Form vector_form(std::int64_t length, std::string_view length_name) {
    return Form{{length}, "(" + std::string(length_name) + ",)"};
}

Form matrix_form(std::int64_t rows, std::int64_t cols, std::string_view row_name,
                 std::string_view col_name) {
    return Form{{rows, cols}, "(" + std::string(row_name) + ", " + std::string(col_name) + ")"};
}

Form any_vector_form(std::string_view names) { return Form{{-1}, std::string(names)}; }

Status require_form(const std::vector<std::int64_t>& shape, const Form& form,
                    std::string_view what) {
    bool fits = shape.size() == form.dims.size();
    bool any = false;
    for (std::size_t i = 0; i < form.dims.size(); ++i) {
        any = any || form.dims[i] < 0;
        fits = fits && (form.dims[i] < 0 || shape[i] == form.dims[i]);
    }
    if (fits || (!form.alternative.empty() && shape == form.alternative)) return Status();
    if (!any && form.alternative.empty()) return require_shape(shape, form.dims, what, form.names);
    return Status::error(std::string(what) + " has shape " + shape_text(shape) + ", expected " +
                         form.names);
}

Result<std::int64_t> shape_entry(PyObject* array, std::size_t axis, std::string_view function,
                                 std::string_view what) {
    Result<std::vector<std::int64_t>> read = array_shape(array);
    if (!read.ok()) {
        if (read.status().cause() != nullptr) return read.status();
        return Status::error(std::string(function) + ": " + std::string(what) + ": " +
                             read.status().message());
    }
    const std::vector<std::int64_t>& shape = *read;
    if (shape.size() <= axis)
        return Status::error(std::string(function) + ": " + std::string(what) + " has " +
                             std::to_string(shape.size()) + " dimensions, expected at least " +
                             std::to_string(axis + 1));
    return shape[axis];
}

Result<TestShape> read_test_shape(PyObject* test_obj, std::string_view function) {
    Result<std::vector<std::int64_t>> read = array_shape(test_obj);
    if (!read.ok()) {
        if (read.status().cause() != nullptr) return read.status();
        return Status::error(std::string(function) + ": test_inputs: " + read.status().message());
    }
    const std::vector<std::int64_t>& shape = *read;
    std::int64_t count = 0;
    if (shape.size() != 2 || shape[0] < 1 || shape[1] < 1 ||
        __builtin_mul_overflow(shape[0], shape[1], &count)) {
        return Status::error(std::string(function) +
                             ": test_inputs must be a two-dimensional array of shape "
                             "(n_test, dim) with n_test >= 1 and dim >= 1, got shape " +
                             shape_text(shape));
    }
    return TestShape{shape[0], shape[1], count};
}

std::string ArrayArgs::what(ArraySlot slot, std::string_view name) const {
    if (naming_ == Naming::by_position)
        return slot.entry < 0 ? args_.label(slot.index) : args_.entry_label(slot.index, slot.entry);
    return std::string(function_) + ": " + std::string(name);
}

Result<PyRef> ArrayArgs::array(ArraySlot slot, Reshape reshape) const {
    if (slot.entry < 0) {
        Result<PyRef> array = as_float32_array(numpy_, args_.at(slot.index), reshape);
        if (!array.ok()) return args_.named(slot.index, array.status());
        return array;
    }
    PyRef entry = PyRef::steal(PySequence_GetItem(args_.at(slot.index), slot.entry));
    if (!entry) return status_from_python_error();
    Result<PyRef> array = as_float32_array(numpy_, entry.get(), reshape);
    if (array.ok() || array.status().cause() != nullptr) return array;
    return Status::error(args_.entry_label(slot.index, slot.entry) + ": " +
                         array.status().message());
}

Status ArrayArgs::require_finite(ArraySlot slot, std::string_view name, PyObject* array,
                                 ValueBound bound) const {
    return require_finite_values(array, what(slot, name), bound);
}

Result<MatrixShape> ArrayArgs::matrix(Py_ssize_t index, std::string_view name) const {
    Result<std::vector<std::int64_t>> shape = array_shape(args_.at(index));
    if (!shape.ok()) return args_.named(index, shape.status());
    if (shape->size() != 2)
        return Status::error(what(index, name) + " must be a two-dimensional array, got shape " +
                             shape_text(*shape));
    return MatrixShape{(*shape)[0], (*shape)[1]};
}

Result<MatrixShape> ArrayArgs::test_inputs(PyObject* info, Py_ssize_t index) const {
    // An object without a shape is named like any failed conversion.
    if (Result<std::vector<std::int64_t>> probe = array_shape(args_.at(index)); !probe.ok())
        return args_.named(index, probe.status());
    NORVANE_ASSIGN_OR_RETURN(const TestShape shape, read_test_shape(args_.at(index), function_));
    NORVANE_TRY(argument_checks::require_described_width(info, shape.dim, function_));
    return MatrixShape{shape.n_test, shape.dim};
}

Status ArrayArgs::require_form(ArraySlot slot, std::string_view name, const Form& form) const {
    NORVANE_ASSIGN_OR_RETURN(PyRef converted, array(slot, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(const std::vector<std::int64_t> shape, array_shape(converted.get()));
    return binding_args::require_form(shape, form, what(slot, name));
}

Result<PyRef> ArrayArgs::checked(ArraySlot slot, std::string_view name, const Form& form,
                                 Reshape reshape, std::int64_t count, const std::string& shortfall,
                                 ValueBound bound, std::string_view count_refusal) const {
    NORVANE_ASSIGN_OR_RETURN(PyRef converted, array(slot, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t size, array_size(converted.get()));
    if (size != count && !count_refusal.empty()) return Status::error(std::string(count_refusal));
    if (size != count)
        return Status::error(what(slot, name) + " has " + std::to_string(size) + " values, " +
                             shortfall);
    NORVANE_ASSIGN_OR_RETURN(const std::vector<std::int64_t> shape, array_shape(converted.get()));
    NORVANE_TRY(binding_args::require_form(shape, form, what(slot, name)));
    if (reshape != Reshape::none) {
        PyRef reshaped = PyRef::steal(PyObject_CallMethod(
            converted.get(), reshape == Reshape::flatten ? "flatten" : "ravel", nullptr));
        if (!reshaped) return status_from_python_error();
        converted = std::move(reshaped);
    }
    NORVANE_TRY(require_finite(slot, name, converted.get(), bound));
    return converted;
}

Result<PyRef> ArrayArgs::floats(ArraySlot slot, std::string_view name, const Form& form,
                                Reshape reshape, std::int64_t expected, std::string_view reason,
                                ValueBound bound, std::string_view count_refusal) const {
    return checked(slot, name, form, reshape, expected,
                   "expected " + std::to_string(expected) + " (" + std::string(reason) + ")",
                   bound, count_refusal);
}

Result<PyRef> ArrayArgs::counted(ArraySlot slot, std::string_view name, Reshape reshape,
                                 std::int64_t count, std::string_view counted_by,
                                 ValueBound bound) const {
    return checked(slot, name, Form{{count}, "a one-dimensional array"}, reshape, count,
                   std::string(counted_by) + std::to_string(count), bound);
}

Result<PyRef> ArrayArgs::parameters(ArraySlot slot, std::string_view name, Reshape reshape,
                                    std::int64_t described, ValueBound bound,
                                    std::string_view count_refusal) const {
    return checked(slot, name, vector_form(described, "num_gradient_params"), reshape, described,
                   "the provider description has num_gradient_params=" + std::to_string(described),
                   bound, count_refusal);
}

Result<PyRef> ArrayArgs::task_matrix(Py_ssize_t index, std::string_view name,
                                     std::int64_t T) const {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t count,
                             argument_checks::checked_product(T, T, function_, "T * T"));
    NORVANE_ASSIGN_OR_RETURN(PyRef array,
                             floats(index, name, matrix_form(T, T, "T", "T"), Reshape::ravel, count,
                                    "T * T, T the columns of pathwise_rhs"));
    NORVANE_ASSIGN_OR_RETURN(auto values, ArrayValues<float>::of(array.get()));
    NORVANE_TRY(argument_checks::require_task_matrix(values.values().data(), T, function_, name));
    return array;
}

namespace {

bool is_mapping(PyObject* o) { return PyDict_Check(o) || (PyMapping_Check(o) && !is_list_like(o)); }

Status description_refusal(const std::string& label, PyObject* o) {
    std::string text = label + " must be a mapping (dict) of the provider description, got " +
                       Py_TYPE(o)->tp_name;
    // The covariance object itself, passed where its description belongs.
    if (PyObject_HasAttrString(o, "provider_info") == 1) text += ": pass its provider_info()";
    return Status::error(text);
}

}  // namespace

Status require_description_mappings(const PositionalArgs& a,
                                    std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto index = static_cast<Py_ssize_t>(i);
        if (!a.has(index)) break;
        const std::string_view name = names[i];
        PyObject* o = a.at(index);
        if (name == "provider_info" || name == "test_provider_info") {
            if (!is_mapping(o)) return description_refusal(a.label(index), o);
        } else if (name.ends_with("provider_infos") && is_list_like(o)) {
            const Py_ssize_t count = PySequence_Size(o);
            if (count < 0) return a.named(index, status_from_python_error());
            for (Py_ssize_t r = 0; r < count; ++r) {
                PyRef entry = PyRef::steal(PySequence_GetItem(o, r));
                if (!entry) return a.named(index, status_from_python_error());
                if (!is_mapping(entry.get()))
                    return description_refusal(a.entry_label(index, r), entry.get());
            }
        }
    }
    return Status();
}

Result<CallArgs> open_call(PyObject* args, const CallForm& form) {
    const PositionalArgs positional(args, form.function, form.names);
    NORVANE_TRY(positional.count(form.min_count, form.max_count, form.count_message).status());
    NORVANE_TRY(require_description_mappings(positional, form.names));
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, import_numpy());
    return CallArgs(positional, std::move(numpy), PyRef(), form);
}

Result<CallArgs> open_fields(PyObject* fields, const CallForm& form) {
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, import_numpy());
    const Py_ssize_t count = PyObject_Length(fields);
    if (count < 0) return status_from_python_error();
    if (count < form.min_count || count > form.max_count)
        return Status::error(std::string(form.count_message));
    PyRef items = PyRef::steal(PyTuple_New(count));
    if (!items) return status_from_python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(fields, i);
        if (item == nullptr) return status_from_python_error();
        PyTuple_SET_ITEM(items.get(), i, item);  // steals the new reference
    }
    const PositionalArgs positional(items.get(), form.function, form.names, Label::field);
    NORVANE_TRY(require_description_mappings(positional, form.names));
    return CallArgs(positional, std::move(numpy), std::move(items), form);
}

}  // namespace norvane::kernels::jit::binding_args
