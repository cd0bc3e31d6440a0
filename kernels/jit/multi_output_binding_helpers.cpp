#include "kernels/jit/multi_output_binding_helpers.h"

#include <optional>

#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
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

Result<MatrixShape> matrix_shape(PyObject* object, std::string_view function,
                                 std::string_view what) {
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape, binding_args::array_shape(object));
    if (shape.size() != 2)
        return Status::error(std::string(function) + ": " + std::string(what) +
                             " must be a two-dimensional array, got shape " + shape_text(shape));
    return MatrixShape{shape[0], shape[1]};
}

Result<std::int64_t> size_product(std::int64_t a, std::int64_t b, std::string_view function) {
    std::optional<std::int64_t> p = binding_transfers::checked_product(a, b);
    if (!p) return Status::error(std::string(function) + ": sizes too large");
    return *p;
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

}  // namespace norvane::kernels::jit::multi_output_binding_helpers
