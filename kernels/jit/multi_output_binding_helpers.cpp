#include "kernels/jit/multi_output_binding_helpers.h"

#include <algorithm>
#include <cmath>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/py_array_view.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

namespace ac = argument_checks;
using binding_transfers::as_count;
using binding_transfers::at_site;

Result<TrainSettings> read_train_settings(const binding_args::PositionalArgs& a,
                                          const TrainPositions& at) {
    TrainSettings s;
    const Py_ssize_t v = at.solver, e = at.stopping;
    NORVANE_TRY(a.read({{at.outputscale, &s.initial_outputscale}, {at.num_tasks, &s.num_tasks},
                        {v, &s.max_iter}, {v + 1, &s.lr}, {v + 2, &s.task_rank},
                        {v + 3, &s.verbose}, {v + 4, &s.num_probes}, {v + 5, &s.max_cg_iter},
                        {v + 6, &s.cg_tol}, {v + 7, &s.precond_rank}, {v + 8, &s.precond_method},
                        {v + 9, &s.precond_rebuild_threshold}}));
    if (at.route >= 0) {
        NORVANE_TRY(a.read({{at.route, &s.route_code}}));
        NORVANE_TRY(ac::require_public_route(s.route_code, a.label(at.route)));
    }
    NORVANE_TRY(a.read({{e, &s.max_tridiag_iter}, {e + 1, &s.early_stop_patience},
                        {e + 2, &s.early_stop_tol}, {e + 3, &s.use_cosine_lr}}));
    NORVANE_TRY(
        a.read_progress(at.callback, s.progress_callback, s.progress_interval, s.has_callback));
    return s;
}

Status check_train_settings(const TrainSettings& s, std::string_view function) {
    const std::string f = std::string(function) + ": ";
    NORVANE_TRY(ac::require_at_least(s.num_tasks, 1, function, "num_tasks"));
    if (s.task_rank > s.num_tasks)
        return Status::error(f + "task_rank " + std::to_string(s.task_rank) +
                             " exceeds num_tasks " + std::to_string(s.num_tasks) +
                             " (a negative rank means num_tasks)");
    NORVANE_TRY(
        binding_args::require_finite_positive(s.initial_outputscale, f + "initial_outputscale"));
    NORVANE_TRY(binding_args::require_finite_positive(s.lr, f + "lr"));
    NORVANE_TRY(ac::require_solver_settings(s.num_probes, s.max_cg_iter, s.cg_tol, function));
    // No Lanczos step would drop the log-determinant from the likelihood.
    NORVANE_TRY(ac::require_at_least(s.max_tridiag_iter, 1, function, "max_tridiag_iter"));
    // 0 trains without a preconditioner; a negative rank means nothing.
    NORVANE_TRY(ac::require_at_least(s.precond_rank, 0, function, "precond_rank"));
    NORVANE_TRY(
        binding_args::require_finite(s.precond_rebuild_threshold, f + "precond_rebuild_threshold"));
    return binding_args::require_finite(s.early_stop_tol, f + "early_stop_tol");
}

Status require_task_columns(const binding_args::MatrixShape& shape, std::int64_t T,
                            std::string_view function, std::string_view what) {
    return binding_args::require_shape({shape.rows, shape.cols}, {shape.rows, T},
                                       std::string(function) + ": " + std::string(what),
                                       "(n, num_tasks)");
}

Status require_described_rows(const binding_args::MatrixShape& shape, std::int64_t n,
                              std::string_view function, std::string_view what) {
    if (shape.rows == n) return Status();
    return Status::error(std::string(function) + ": " + std::string(what) + " has shape " +
                         binding_args::shape_text({shape.rows, shape.cols}) +
                         ", expected (n, T) with n = " + std::to_string(n) +
                         " of the provider description");
}

Result<device::HostStagingBuffer<float>> stage_task_major(device::GpuContext& ctx,
                                                          PyObject* rows, std::int64_t n,
                                                          std::int64_t T,
                                                          std::source_location where) {
    NORVANE_ASSIGN_OR_RETURN(device::HostStagingBuffer<float> staged,
                             binding_transfers::stage(ctx, rows, n * T, where));
    NORVANE_ASSIGN_OR_RETURN(auto out, at_site(ctx.alloc_host<float>(as_count(n * T)), where));
    NORVANE_TRY(at_site(ctx.synchronize(), where));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < n; ++i) out.data()[t * n + i] = staged.data()[i * T + t];
    return out;
}

namespace {

using binding_args::Reshape;

// The sizes, before the call's own arrays are read.
Status read_sizes(TaskArgs& z, std::int64_t n, std::int64_t T,
                  const binding_args::MatrixShape& test_shape, std::int64_t num_params,
                  std::string_view function) {
    z.n = n;
    z.T = T;
    z.n_test = test_shape.rows;
    z.dim = test_shape.cols;
    z.num_params = num_params;
    NORVANE_TRY(ac::checked_product(n, T, function, "n * T").status());
    NORVANE_TRY(ac::checked_product(z.n_test, T, function, "n_test * T").status());
    NORVANE_TRY(ac::checked_product(T, T, function, "T * T").status());
    return ac::checked_product(z.n_test, z.dim, function, "n_test * dim").status();
}

// kernel_params and test_inputs, after the call's own arrays.
Status read_params_and_test(TaskArgs& z, const binding_args::ArrayArgs& arrays,
                            Py_ssize_t params_at, Py_ssize_t test_at) {
    NORVANE_ASSIGN_OR_RETURN(
        z.params, arrays.parameters(params_at, "kernel_params", Reshape::ravel, z.num_params,
                                    binding_args::ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(
        z.test_inputs, arrays.floats(test_at, "test_inputs",
                                     binding_args::matrix_form(z.n_test, z.dim, "n_test", "dim"),
                                     Reshape::ravel, z.n_test * z.dim, "n_test * dim"));
    return {};
}

Status stage_params_and_test(device::GpuContext& ctx, const TaskArgs& args, TaskHost& h) {
    NORVANE_ASSIGN_OR_RETURN(h.params,
                             binding_transfers::stage(ctx, args.params.get(), args.num_params));
    NORVANE_ASSIGN_OR_RETURN(h.x_test, binding_transfers::stage_and_upload(
                                           ctx, args.test_inputs.get(), args.n_test * args.dim));
    return {};
}

// A numpy float32 array of shape (rows, cols) holding the first rows * cols
// values of `values`.
Result<PyRef> float32_matrix(const device::HostStagingBuffer<float>& values, std::int64_t rows,
                             std::int64_t cols) {
    NORVANE_ASSIGN_OR_RETURN(PyRef flat,
                             py_conversion::bulk_copy_from_host_buffer(values, rows * cols));
    PyRef shaped = PyRef::steal(PyObject_CallMethod(
        flat.get(), "reshape", "LL", static_cast<long long>(rows), static_cast<long long>(cols)));
    if (!shaped) return status_from_python_error();
    return shaped;
}

}  // namespace

Result<LatentArgs> read_latent_args(const binding_args::ArrayArgs& arrays, std::int64_t n,
                                    std::int64_t T, const binding_args::MatrixShape& test_shape,
                                    std::int64_t num_params, std::string_view function) {
    LatentArgs l;
    NORVANE_TRY(read_sizes(l, n, T, test_shape, num_params, function));
    NORVANE_ASSIGN_OR_RETURN(
        l.weights, arrays.floats(1, "latent_weights", binding_args::matrix_form(n, T, "n", "T"),
                                 Reshape::ravel, n * T, "n * T"));
    NORVANE_ASSIGN_OR_RETURN(
        l.mixing, arrays.floats(2, "mixing_matrix", binding_args::matrix_form(T, T, "T", "T"),
                                Reshape::ravel, T * T, "T * T, T the columns of latent_weights"));
    NORVANE_ASSIGN_OR_RETURN(l.scales,
                             arrays.floats(3, "latent_scales", binding_args::vector_form(T, "T"),
                                           Reshape::ravel, T, "T, the columns of latent_weights"));
    NORVANE_TRY(read_params_and_test(l, arrays, 5, 4));
    return l;
}

Result<LatentHost> stage_latent(device::GpuContext& ctx, const LatentArgs& args) {
    using binding_transfers::stage;
    LatentHost h;
    NORVANE_ASSIGN_OR_RETURN(h.weights, stage(ctx, args.weights.get(), args.n * args.T));
    NORVANE_ASSIGN_OR_RETURN(h.mixing, stage(ctx, args.mixing.get(), args.T * args.T));
    NORVANE_ASSIGN_OR_RETURN(h.scales, stage(ctx, args.scales.get(), args.T));
    NORVANE_TRY(stage_params_and_test(ctx, args, h));
    return h;
}

Result<PyRef> directions_dict(std::string_view function, PyObject* numpy,
                              const DirectionSums& sums, std::int64_t n_test, std::int64_t T,
                              bool want_variance,
                              std::optional<std::int64_t> lanczos_rank_used) {
    namespace pr = py_result;
    NORVANE_TRY(
        ac::require_finite_result(sums.mean.data(), n_test * T, function, "predictive mean", T));
    if (want_variance)
        NORVANE_TRY(ac::require_finite_result(sums.variance.data(), n_test * T, function,
                                              "predictive variance", T));
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, float32_matrix(sums.mean, n_test, T));
    NORVANE_TRY(pr::set_item(dict.get(), "mean", std::move(mean)));
    if (lanczos_rank_used)
        NORVANE_TRY(pr::set_item(dict.get(), "lanczos_rank_used", pr::py_int(*lanczos_rank_used)));
    if (!want_variance) return dict;
    NORVANE_ASSIGN_OR_RETURN(PyRef variance, float32_matrix(sums.variance, n_test, T));
    NORVANE_ASSIGN_OR_RETURN(PyRef sqrt, py_attribute(numpy, "sqrt"));
    PyRef std_dev = PyRef::steal(PyObject_CallOneArg(sqrt.get(), variance.get()));
    NORVANE_TRY(pr::set_item(dict.get(), "variance", std::move(variance)));
    NORVANE_TRY(pr::set_item(dict.get(), "std", std::move(std_dev)));
    return dict;
}

Result<SampleArgs> read_sample_args(const binding_args::ArrayArgs& arrays, std::int64_t n,
                                    std::int64_t T, const binding_args::MatrixShape& test_shape,
                                    std::int64_t num_params, std::string_view function) {
    SampleArgs sa;
    NORVANE_TRY(read_sizes(sa, n, T, test_shape, num_params, function));
    NORVANE_ASSIGN_OR_RETURN(
        sa.rhs, arrays.floats(1, "pathwise_rhs", binding_args::matrix_form(n, T, "n", "T"),
                              Reshape::ravel, n * T, "n * T"));
    NORVANE_ASSIGN_OR_RETURN(sa.task_matrix, arrays.task_matrix(2, "task_matrix", T));
    NORVANE_ASSIGN_OR_RETURN(
        sa.task_noise,
        arrays.floats(5, "task_noise", binding_args::vector_form(T, "T"), Reshape::ravel, T,
                      "T, the columns of pathwise_rhs", binding_args::ValueBound::non_negative));
    {
        NORVANE_ASSIGN_OR_RETURN(auto B, ArrayValues<float>::of(sa.task_matrix.get()));
        NORVANE_ASSIGN_OR_RETURN(auto noise, ArrayValues<float>::of(sa.task_noise.get()));
        NORVANE_TRY(argument_checks::require_solvable_task_system(
            B.values().data(), noise.values().data(), T, 0.0, function));
    }
    NORVANE_TRY(read_params_and_test(sa, arrays, 4, 3));
    return sa;
}

Result<SampleHost> stage_sample(device::GpuContext& ctx, const SampleArgs& args) {
    using binding_transfers::stage;
    SampleHost h;
    NORVANE_ASSIGN_OR_RETURN(h.rhs, stage_task_major(ctx, args.rhs.get(), args.n, args.T));
    NORVANE_ASSIGN_OR_RETURN(h.task_matrix, stage(ctx, args.task_matrix.get(), args.T * args.T));
    NORVANE_ASSIGN_OR_RETURN(h.task_noise, stage(ctx, args.task_noise.get(), args.T));
    NORVANE_TRY(stage_params_and_test(ctx, args, h));
    return h;
}

Status require_solvable_sample(ErasedJITProvider& provider, device::GpuContext& ctx,
                               const SampleHost& host, std::int64_t n, std::int64_t T,
                               std::string_view function) {
    NORVANE_ASSIGN_OR_RETURN(auto diag_dev, at_site(ctx.alloc<float>(as_count(n))));
    NORVANE_ASSIGN_OR_RETURN(auto diag, at_site(ctx.alloc_host<float>(as_count(n))));
    NORVANE_TRY(provider.extract_diagonal(diag_dev.data()));
    NORVANE_TRY(at_site(ctx.copy_to_host(diag.data(), diag_dev.data(), as_count(n))));
    NORVANE_TRY(at_site(ctx.synchronize()));
    // The largest entry, not the mean: the operator's largest eigenvalue is at
    // least B[t, t] K[i, i] for every i, and along B's null space on the
    // zero-noise tasks it has one no larger than their noise, so a noise below
    // float32's epsilon times B[t, t] max K[i, i] leaves a condition above
    // 1 / epsilon.
    double kernel_diagonal = 0.0;
    for (std::int64_t i = 0; i < n; ++i)
        if (const double d = diag.data()[i]; std::isfinite(d))
            kernel_diagonal = std::max(kernel_diagonal, d);
    return ac::require_solvable_task_system(host.task_matrix.data(), host.task_noise.data(), T,
                                            kernel_diagonal, function);
}

Result<PyRef> pathwise_correction(device::GpuContext& ctx, const float* task_matrix,
                                  const float* u_device, std::int64_t n_test,
                                  std::int64_t num_tasks, std::string_view function) {
    const std::int64_t T = num_tasks;
    NORVANE_ASSIGN_OR_RETURN(auto u_host, at_site(ctx.alloc_host<float>(as_count(n_test * T))));
    NORVANE_TRY(at_site(ctx.copy_to_host(u_host.data(), u_device, as_count(n_test * T))));
    NORVANE_TRY(at_site(ctx.synchronize()));
    const float* u = u_host.data();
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
    NORVANE_TRY(argument_checks::require_finite_result(correction.data(), n_test * T, function,
                                                       "correction", T));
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
