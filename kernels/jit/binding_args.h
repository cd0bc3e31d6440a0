// Reading the positional arguments of a binding: opening a call (the count,
// numpy), settings by table, numpy array conversions, and ArrayArgs, the
// checked reader of array arguments (shape, size, finiteness) shared by the
// bindings.
// Every failure is a Status carrying the interpreter's text (or the binding's
// own message); the interpreter is left with no exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::binding_args {

// How an array argument is laid out after numpy.ascontiguousarray.
enum class Reshape { none, flatten, ravel };

// How a refusal names an argument: "argument 13 (variance_method)" for the
// positional arguments of a call, counted from 1; "fields[10] (max_cg_iter)"
// for the items of the one field sequence a function takes (`train_mixed`).
enum class Label { argument, field };

// Argument `index` into `to`, by int(), float() or the truth test.
struct Setting {
    Py_ssize_t index;
    std::variant<std::int64_t*, float*, bool*> to;
};

// The positional tuple of one call. Items are borrowed from the tuple, which
// the entry adapter (or, for a field sequence, the binding) holds for the
// whole call.
class PositionalArgs {
public:
    // With the function's label and its positional arguments' names (in
    // order), a failed conversion names the argument and its position:
    // "predict: argument 13 (variance_method): invalid literal for int() ...".
    PositionalArgs(PyObject* args, std::string_view function,
                   std::span<const std::string_view> names, Label label = Label::argument)
        : args_(args),
          size_(PyTuple_GET_SIZE(args)),
          function_(function),
          names_(names),
          label_(label) {}

    // The tuple's length when it lies in [min_count, max_count], else an
    // error carrying `count_message`.
    Result<Py_ssize_t> count(Py_ssize_t min_count, Py_ssize_t max_count,
                             std::string_view count_message) const;

    Py_ssize_t size() const { return size_; }
    bool has(Py_ssize_t index) const { return index < size_; }

    // Borrowed item `index`; the tuple is known to hold it after count().
    PyObject* at(Py_ssize_t index) const { return PyTuple_GET_ITEM(args_, index); }

    // Plain integer settings: Python's int() conversion.
    Result<std::int64_t> int_at(Py_ssize_t index) const;
    // Addresses and handles: the integer protocol only (see
    // py_index_to_int64); `what` names the argument in the refusal.
    Result<std::int64_t> index_at(Py_ssize_t index, std::string_view what) const;
    Result<float> float_at(Py_ssize_t index) const;
    Result<bool> truth_at(Py_ssize_t index) const;

    // The settings in the order given; a setting the call does not pass (an
    // optional trailing one) keeps its destination's value, the default.
    Status read(std::initializer_list<Setting> settings) const;

    // A trainer's progress callback at `index` (borrowed; None when not
    // passed: `has` is false, as for an explicit None), its interval after it.
    // An object that cannot be called is refused naming the argument.
    Status read_progress(Py_ssize_t index, PyObject*& callback, std::int64_t& interval,
                         bool& has) const;

    // "<function>: argument <index + 1> (<name>)" (or "<function>:
    // fields[<index>] (<name>)"), or "argument <index + 1>" without names:
    // the label of an argument in a refusal.
    std::string label(Py_ssize_t index) const;

    // A failed conversion of argument `index`, prefixed with its label; a
    // failure carrying the caller's own exception (Ctrl-C) passes unchanged.
    Status named(Py_ssize_t index, const Status& failure) const;

    // "<label>[<entry>]": entry `entry` of a per-latent argument.
    std::string entry_label(Py_ssize_t index, Py_ssize_t entry) const;

private:
    PyObject* args_;
    Py_ssize_t size_;
    std::string_view function_;
    std::span<const std::string_view> names_;
    Label label_ = Label::argument;
};

// `import numpy`.
Result<PyRef> import_numpy();

// numpy.ascontiguousarray(object, dtype=numpy.float32), then flatten() or
// ravel() when asked.
Result<PyRef> as_float32_array(PyObject* numpy, PyObject* object, Reshape reshape);

// Element count (`size`) and `shape` of an array; the `shape` of an object
// without one (a list) is that of numpy.asarray(object).
Result<std::int64_t> array_size(PyObject* array);
Result<std::vector<std::int64_t>> array_shape(PyObject* array);

// A sequence with one entry per item (a list, a tuple, an array), not a
// string: the form of the per-latent and per-variable list arguments.
inline bool is_list_like(PyObject* o) {
    return PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o);
}

// Refuses an array that does not hold exactly `expected` values, naming the
// argument: "<what> has 7 values, expected 8 (<reason>)".
Status require_size(std::int64_t actual, std::int64_t expected, std::string_view what,
                    std::string_view reason);

// A setting that must be a finite number: "<what> must be a finite number,
// got nan".
Status require_finite(float value, std::string_view what);

// A setting that must be finite and not below 0 (a noise, a tolerance, a
// learning rate): "<what> must be a finite number not below 0, got -0.1".
Status require_finite_non_negative(float value, std::string_view what);

// A setting that must be finite and above 0 (a scale, a positive
// hyperparameter): "<what> must be a finite number above 0, got 0".
Status require_finite_positive(float value, std::string_view what);

// What the values of an array must be besides finite.
enum class ValueBound { none, non_negative, positive };

// A converted float32 array (as from as_float32_array) whose values must all
// be finite (and, by `bound`, not below 0 or above 0), checked before they
// reach the device: "<what> must hold finite values, but value 3 is nan",
// "<what> must hold finite values not below 0, but value 1 is -0.5".
Status require_finite_values(PyObject* array, std::string_view what,
                             ValueBound bound = ValueBound::none);

// "(3, 4)", "(7,)": a shape as numpy prints it.
std::string shape_text(const std::vector<std::int64_t>& shape);

// Refuses an array whose shape is not `expected`, naming the argument and the
// form: "<what> has shape (13, 2), expected <names> = (12, 2)" (`names`
// "(n, T)").
Status require_shape(const std::vector<std::int64_t>& shape,
                     const std::vector<std::int64_t>& expected, std::string_view what,
                     std::string_view names);

// The shape an array argument must have, and how a refusal states it: dims
// {12, 2} named "(n, T)" refuse a (13, 2) array with "<what> has shape
// (13, 2), expected (n, T) = (12, 2)". A dim of -1 takes any length, and
// `alternative`, when not empty, is a second shape taken; the refusal then
// gives `names` alone.
struct Form {
    std::vector<std::int64_t> dims;
    std::string names;
    std::vector<std::int64_t> alternative = {};
};

// (length,), named "(<length_name>,)".
Form vector_form(std::int64_t length, std::string_view length_name);

// (rows, cols), named "(<row_name>, <col_name>)".
Form matrix_form(std::int64_t rows, std::int64_t cols, std::string_view row_name,
                 std::string_view col_name);

// A one-dimensional array of any length, named `names`.
Form any_vector_form(std::string_view names);

// Refuses a `shape` that is not `form`'s: "<what> has shape (200, 2),
// expected (n,) = (400,)".
Status require_form(const std::vector<std::int64_t>& shape, const Form& form,
                    std::string_view what);

// Entry `axis` of an array's `shape`, which must have that many dimensions:
// "<function>: <what> has 1 dimensions, expected at least 2".
Result<std::int64_t> shape_entry(PyObject* array, std::size_t axis, std::string_view function,
                                 std::string_view what);

// The (n_test, dim) of test inputs, the first two entries of their own
// `shape`, read before their values are converted; count = n_test * dim.
struct TestShape {
    std::int64_t n_test = 0;
    std::int64_t dim = 0;
    std::int64_t count = 0;
};

// The shape of `test_obj`, which must be two-dimensional with n_test >= 1,
// dim >= 1 and n_test * dim in the signed 64-bit range.
Result<TestShape> read_test_shape(PyObject* test_obj, std::string_view function);

// The (rows, columns) of a two-dimensional array argument.
struct MatrixShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
};

// Argument `index`, or entry `entry` of it when it holds one array per latent.
struct ArraySlot {
    ArraySlot(Py_ssize_t index, Py_ssize_t entry = -1) : index(index), entry(entry) {}
    Py_ssize_t index;
    Py_ssize_t entry;
};

// How refusals name an array: "train_multi_output: initial_noise_per_task"
// or "train_lmc: argument 2 (initial_params_per_latent)[1]".
enum class Naming { by_name, by_position };

// The array arguments of one call, read and checked before any device work.
// `name` is the argument's name as the messages give it ("latent_weights");
// a failed conversion names the argument and its position.
class ArrayArgs {
public:
    ArrayArgs(const PositionalArgs& args, PyObject* numpy, std::string_view function,
              Naming naming = Naming::by_name)
        : args_(args), numpy_(numpy), function_(function), naming_(naming) {}

    // The (rows, columns) of argument `index`, which must be two-dimensional.
    Result<MatrixShape> matrix(Py_ssize_t index, std::string_view name) const;

    // The (n_test, dim) of the test inputs at `index` (read_test_shape), dim
    // equal to the description's "dim" (argument_checks::require_described_width).
    Result<MatrixShape> test_inputs(PyObject* info, Py_ssize_t index) const;

    // The array at `slot` as float32 (reshaped), unchecked.
    Result<PyRef> array(ArraySlot slot, Reshape reshape) const;

    // The values of the converted `array` of `slot` must be finite (and bounded).
    Status require_finite(ArraySlot slot, std::string_view name, PyObject* array,
                          ValueBound bound = ValueBound::none) const;

    // The array at `slot` as float32 (reshaped), holding exactly `expected`
    // values ("<function>: <name> has 7 values, expected 8 (<reason>)", or
    // `count_refusal` when given: a function's own words for it) in the
    // shape of `form` (require_form), all finite (and bounded by `bound`).
    Result<PyRef> floats(ArraySlot slot, std::string_view name, const Form& form, Reshape reshape,
                         std::int64_t expected, std::string_view reason,
                         ValueBound bound = ValueBound::none,
                         std::string_view count_refusal = {}) const;

    // Exactly `count` values in `count` entries of one dimension, all finite
    // (and bounded): "<what> has 2 values, <counted_by>3" (`counted_by` "its
    // categorical variables take ").
    Result<PyRef> counted(ArraySlot slot, std::string_view name, Reshape reshape,
                          std::int64_t count, std::string_view counted_by,
                          ValueBound bound = ValueBound::none) const;

    // The shape of the array at `slot` (as numpy.ascontiguousarray reads it)
    // must be `form`'s.
    Status require_form(ArraySlot slot, std::string_view name, const Form& form) const;

    // How refusals name the array at `slot`: "train_multi_output:
    // initial_noise_per_task" or "train_lmc: argument 2
    // (initial_params_per_latent)[1]".
    std::string what(ArraySlot slot, std::string_view name) const;

    // Kernel hyperparameters: exactly the description's num_gradient_params
    // values, one-dimensional, all finite (and bounded by `bound`): "<function>: <name> has 5
    // values, the provider description has num_gradient_params=3", or
    // `count_refusal` when given.
    Result<PyRef> parameters(ArraySlot slot, std::string_view name, Reshape reshape,
                             std::int64_t described, ValueBound bound = ValueBound::none,
                             std::string_view count_refusal = {}) const;

    // A T x T task matrix: (T, T) finite values, symmetric and positive
    // semi-definite (argument_checks::require_task_matrix).
    Result<PyRef> task_matrix(Py_ssize_t index, std::string_view name, std::int64_t T) const;

private:
    // The array at `slot`, holding exactly `count` values, else refused with
    // "<what> has <size> values, <shortfall>" (or `count_refusal`, when not
    // empty); then its shape must be `form`'s, and its values finite (and
    // bounded by `bound`).
    Result<PyRef> checked(ArraySlot slot, std::string_view name, const Form& form, Reshape reshape,
                          std::int64_t count, const std::string& shortfall, ValueBound bound,
                          std::string_view count_refusal = {}) const;

    PositionalArgs args_;
    PyObject* numpy_;  // borrowed
    std::string_view function_;
    Naming naming_;
};

// Every provider description of the call (the arguments named provider_info
// and test_provider_info, and each entry of a per-latent list named
// ..._provider_infos) must be a mapping: anything else (the covariance object
// itself, None) is refused naming the argument before a key is read:
// "predict: argument 1 (provider_info) must be a mapping (dict) of the
// provider description, got ReferenceKernel: pass its provider_info()".
Status require_description_mappings(const PositionalArgs& a,
                                    std::span<const std::string_view> names);

// A function's name, its arguments' names, the counts it accepts (any other
// is refused with `count_message`) and how its refusals name an array.
struct CallForm {
    std::string_view function;
    std::span<const std::string_view> names;
    Py_ssize_t min_count, max_count;
    std::string_view count_message;
    Naming naming = Naming::by_name;
};

// One call's arguments as every binding opens them: the positional tuple,
// counted before anything is read, numpy, and the reader of its arrays.
class CallArgs : public PositionalArgs {
public:
    PyObject* numpy() const { return numpy_.get(); }
    const ArrayArgs& arrays() const { return arrays_; }

private:
    friend Result<CallArgs> open_call(PyObject* args, const CallForm& form);
    friend Result<CallArgs> open_fields(PyObject* fields, const CallForm& form);
    CallArgs(const PositionalArgs& args, PyRef numpy, PyRef items, const CallForm& form)
        : PositionalArgs(args),
          numpy_(std::move(numpy)),
          items_(std::move(items)),
          arrays_(args, numpy_.get(), form.function, form.naming) {}

    PyRef numpy_;
    PyRef items_;  // the field tuple of open_fields
    ArrayArgs arrays_;
};

// The tuple `args` of a call of `form`: the count first, then the provider
// descriptions (require_description_mappings), then numpy.
Result<CallArgs> open_call(PyObject* args, const CallForm& form);

// The same for arguments given as one field sequence (`train_mixed`):
// numpy first, then the count; each item read once; refusals name "fields[i]".
Result<CallArgs> open_fields(PyObject* fields, const CallForm& form);

}  // namespace norvane::kernels::jit::binding_args
