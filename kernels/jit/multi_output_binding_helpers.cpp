#include "kernels/jit/multi_output_binding_helpers.h"

#include <algorithm>
#include <cmath>

#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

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
