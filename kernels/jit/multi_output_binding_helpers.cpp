#include "kernels/jit/multi_output_binding_helpers.h"

#include <algorithm>
#include <cmath>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/prediction_args.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

namespace {

// The values of a converted (C-contiguous float32) array, for host-side checks.
class FloatView {
public:
    static Result<FloatView> of(PyObject* array) {
        FloatView v;
        if (PyObject_GetBuffer(array, &v.view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            return status_from_python_error();
        v.held_ = true;
        if (v.view_.itemsize != sizeof(float))
            return Status::error("expected a float32 array");
        return v;
    }
    FloatView(FloatView&& other) noexcept : view_(other.view_), held_(other.held_) {
        other.held_ = false;
    }
    FloatView& operator=(FloatView&&) = delete;
    ~FloatView() {
        if (held_) PyBuffer_Release(&view_);
    }
    const float* data() const { return static_cast<const float*>(view_.buf); }

private:
    FloatView() = default;
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

std::string ArrayArgs::what(std::string_view name) const {
    return std::string(function_) + ": " + std::string(name);
}

Result<PyRef> ArrayArgs::converted(Py_ssize_t index, binding_args::Reshape reshape) const {
    Result<PyRef> array = binding_args::as_float32_array(numpy_, args_.at(index), reshape);
    if (!array.ok()) return args_.named(index, array.status());
    return array;
}

Result<MatrixShape> ArrayArgs::matrix(Py_ssize_t index, std::string_view name) const {
    Result<std::vector<std::int64_t>> shape = binding_args::array_shape(args_.at(index));
    if (!shape.ok()) return args_.named(index, shape.status());
    if (shape->size() != 2)
        return Status::error(what(name) + " must be a two-dimensional array, got shape " +
                             shape_text(*shape));
    return MatrixShape{(*shape)[0], (*shape)[1]};
}

Result<MatrixShape> ArrayArgs::test_inputs(PyObject* info, Py_ssize_t index) const {
    // An object without a shape is named like any failed conversion.
    if (Result<std::vector<std::int64_t>> probe = binding_args::array_shape(args_.at(index));
        !probe.ok())
        return args_.named(index, probe.status());
    NORVANE_ASSIGN_OR_RETURN(const prediction_args::TestShape shape,
                             prediction_args::read_test_shape(args_.at(index), function_));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t dim, argument_checks::described_dim(info, function_));
    NORVANE_TRY(argument_checks::require_input_width(shape.dim, dim, function_, "test_inputs"));
    return MatrixShape{shape.n_test, shape.dim};
}

Result<PyRef> ArrayArgs::floats(Py_ssize_t index, std::string_view name,
                                binding_args::Reshape reshape, std::int64_t expected,
                                std::string_view reason, binding_args::ValueBound bound) const {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, converted(index, reshape));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t size, binding_args::array_size(array.get()));
    NORVANE_TRY(binding_args::require_size(size, expected, what(name), reason));
    NORVANE_TRY(binding_args::require_finite_values(array.get(), what(name), bound));
    return array;
}

Result<PyRef> ArrayArgs::any_floats(Py_ssize_t index, std::string_view name,
                                    binding_args::Reshape reshape) const {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, converted(index, reshape));
    NORVANE_TRY(binding_args::require_finite_values(array.get(), what(name)));
    return array;
}

Result<PyRef> ArrayArgs::parameters(Py_ssize_t index, std::string_view name,
                                    binding_args::Reshape reshape, std::int64_t described,
                                    binding_args::ValueBound bound) const {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, converted(index, reshape));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t size, binding_args::array_size(array.get()));
    NORVANE_TRY(argument_checks::require_parameter_count(size, described, function_, name));
    NORVANE_TRY(binding_args::require_finite_values(array.get(), what(name), bound));
    return array;
}

Result<PyRef> ArrayArgs::task_matrix(Py_ssize_t index, std::string_view name,
                                     std::int64_t T) const {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t count,
                             argument_checks::checked_product(T, T, function_, "T * T"));
    NORVANE_ASSIGN_OR_RETURN(PyRef array, floats(index, name, binding_args::Reshape::ravel, count,
                                                 "T * T, T the columns of pathwise_rhs"));
    NORVANE_ASSIGN_OR_RETURN(FloatView values, FloatView::of(array.get()));
    NORVANE_TRY(argument_checks::require_task_matrix(values.data(), T, function_, name));
    return array;
}

Result<PyRef> float32_matrix(const device::HostStagingBuffer<float>& values, std::int64_t rows,
                             std::int64_t cols) {
    NORVANE_ASSIGN_OR_RETURN(PyRef flat,
                             py_conversion::bulk_copy_from_host_buffer(values, rows * cols));
    PyRef shaped = PyRef::steal(PyObject_CallMethod(
        flat.get(), "reshape", "LL", static_cast<long long>(rows), static_cast<long long>(cols)));
    if (!shaped) return status_from_python_error();
    return shaped;
}

Result<PyRef> pathwise_correction(device::GpuContext& ctx, const float* task_matrix,
                                  const float* u, std::int64_t n_test, std::int64_t num_tasks) {
    const std::int64_t T = num_tasks;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(n_test * T, 1));
    NORVANE_ASSIGN_OR_RETURN(auto correction,
                             binding_transfers::at_site(ctx.alloc_host<float>(count)));
    NORVANE_TRY(binding_transfers::at_site(ctx.synchronize()));
    for (std::int64_t j = 0; j < n_test; ++j)
        for (std::int64_t t = 0; t < T; ++t) {
            float z = 0.0f;
            for (std::int64_t s = 0; s < T; ++s)
                z = std::fma(task_matrix[t * T + s], u[s * n_test + j], z);
            correction.data()[j * T + t] = z;
        }
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, py_result::new_dict());
    NORVANE_ASSIGN_OR_RETURN(PyRef array, float32_matrix(correction, n_test, T));
    NORVANE_TRY(py_result::set_item(dict.get(), "correction", std::move(array)));
    return dict;
}

void add_direction(float* out, const float* values, const float* mixing, std::int64_t num_tasks,
                   std::int64_t t, float scale, bool squared, std::int64_t n_test) {
    const std::int64_t T = num_tasks;
    for (std::int64_t k = 0; k < T; ++k) {
        const float m = mixing[k * T + t];
        const float coef = (squared ? m * m : m) * scale;
        for (std::int64_t i = 0; i < n_test; ++i) {
            float& acc = out[i * T + k];
            acc = std::fma(coef, values[i], acc);
        }
    }
}

}  // namespace norvane::kernels::jit::multi_output_binding_helpers
