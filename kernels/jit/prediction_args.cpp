#include "kernels/jit/prediction_args.h"

#include <optional>
#include <string>

#include "device/clock.h"
#include "device/machine_memory.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/lanczos_inv_root.h"

namespace norvane::kernels::jit::prediction_args {

namespace {

Result<PredictSettings> read_predict_settings(const binding_args::PositionalArgs& a,
                                              Py_ssize_t first, bool block_cols) {
    PredictSettings s;
    const Py_ssize_t f = first;
    NORVANE_TRY(a.read({{f, &s.noise}, {f + 1, &s.mean_offset}, {f + 2, &s.variance_method},
                        {f + 3, &s.max_cg_iter}, {f + 4, &s.cg_tol}, {f + 5, &s.exact_precond_rank},
                        {f + 6, &s.rank_override}, {f + 7, &s.skip_update}}));
    if (block_cols) NORVANE_TRY(a.read({{f + 8, &s.block_cols_override}}));
    return s;
}

Status check_predict_settings(const PredictSettings& s, std::string_view function) {
    const std::string f(function);
    if (s.variance_method < 0 || s.variance_method > 2)
        return Status::error(f + ": variance_method must be 0 (none), 1 (LOVE) or 2 (exact), got " +
                             std::to_string(s.variance_method));
    NORVANE_TRY(binding_args::require_finite_non_negative(s.noise, f + ": noise"));
    NORVANE_TRY(binding_args::require_finite(s.mean_offset, f + ": mean_offset"));
    NORVANE_TRY(binding_args::require_finite_non_negative(s.cg_tol, f + ": cg_tol"));
    return argument_checks::require_at_least(s.max_cg_iter, 1, function, "max_cg_iter");
}

Result<DescribedSizes> read_described_sizes(PyObject* info, std::int64_t rank_override) {
    namespace h = jit_engine_binding_helpers;
    DescribedSizes z;
    NORVANE_ASSIGN_OR_RETURN(z.n, h::info_int(info, "n"));
    NORVANE_ASSIGN_OR_RETURN(z.num_params, h::info_int(info, "num_gradient_params"));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t mode, h::_info_materialization_mode(info));
    z.materialized = mode != 0;
    NORVANE_ASSIGN_OR_RETURN(
        z.rank, h::_resolve_exact_predict_lanczos_rank(info, rank_override, false, z.materialized));
    z.rank = argument_checks::lanczos_rank_within(z.rank, z.n);
    return z;
}

}  // namespace

Result<PredictionFrame> read_prediction_frame(const binding_args::PositionalArgs& a, PyObject* info,
                                              std::string_view function, Py_ssize_t first,
                                              bool block_cols) {
    PredictionFrame f;
    NORVANE_ASSIGN_OR_RETURN(f.settings, read_predict_settings(a, first, block_cols));
    NORVANE_TRY(check_predict_settings(f.settings, function));
    NORVANE_ASSIGN_OR_RETURN(f.sizes, read_described_sizes(info, f.settings.rank_override));
    return f;
}

Status check_love_root_fits(std::int64_t n, std::int64_t rank, std::string_view function) {
    // Float counts of the build: the basis and the root on the host and the
    // device (4 x n x rank), the rank x rank transform and its work copies
    // (5 x rank x rank).
    if (rank < 1 || n < 1) return Status();
    std::int64_t blocks = 0, squares = 0, floats = 0, bytes = 0;
    const bool counted = !__builtin_mul_overflow(n, rank, &blocks) &&
                         !__builtin_mul_overflow(blocks, 4, &blocks) &&
                         !__builtin_mul_overflow(rank, rank, &squares) &&
                         !__builtin_mul_overflow(squares, 5, &squares) &&
                         !__builtin_add_overflow(blocks, squares, &floats) &&
                         !__builtin_mul_overflow(floats, 4, &bytes);
    if (device::fits_in_machine_memory(counted ? bytes : -1)) return Status();
    return Status::error(std::string(function) + ": a Lanczos root of rank " +
                         std::to_string(rank) + " over " + std::to_string(n) +
                         " points does not fit in this machine's memory (" +
                         std::to_string(device::machine_memory_bytes() >> 20) +
                         " MiB); choose a smaller lanczos_rank_override");
}

Status check_prediction_description(PyObject* info, const ProviderDescription& train_desc,
                                    std::int64_t dim, std::string_view function) {
    NORVANE_TRY(argument_checks::require_at_least(
        train_desc.parts.n, 1, function, "the provider description's 'n' (training points)"));
    if (train_desc.parts.cross_matvec == nullptr)
        return Status::error(std::string(function) +
                             ": the provider description needs both 'cross_matvec' and "
                             "'extract_diagonal_test' to predict");
    return argument_checks::require_described_width(info, dim, function);
}

Result<ProviderDescription> read_test_description(const binding_args::PositionalArgs& a,
                                                  Py_ssize_t index, std::int64_t n_test,
                                                  std::int64_t dim, std::int64_t num_params,
                                                  std::string_view function) {
    Result<ProviderDescription> read =
        read_provider_description(a.at(index), ProviderReader::prediction);
    if (!read.ok()) return a.named(index, read.status());
    ProviderDescription desc = std::move(read).value();
    const std::string stated = std::string(function) + ": the test-side provider description has ";
    if (desc.parts.n != n_test)
        return Status::error(stated + "n = " + std::to_string(desc.parts.n) +
                             ", but test_inputs holds " + std::to_string(n_test) + " points");
    // The call's params are loaded into the test-side object, which reads as
    // many values as it has hyperparameters.
    if (desc.parts.num_gradient_params != num_params)
        return Status::error(stated + "num_gradient_params = " +
                             std::to_string(desc.parts.num_gradient_params) + ", but params holds " +
                             std::to_string(num_params) +
                             " values (num_gradient_params of provider_info)");
    if (desc.input_dim && *desc.input_dim != dim)
        return Status::error(stated + "dim = " + std::to_string(*desc.input_dim) +
                             ", but test_inputs have " + std::to_string(dim) +
                             (dim == 1 ? " column" : " columns") + " per point");
    return desc;
}

Result<PredictionArrays> read_prediction_arrays(const binding_args::ArrayArgs& arrays,
                                                Py_ssize_t params_at, bool with_params,
                                                std::int64_t num_params, Py_ssize_t test_at,
                                                const binding_args::TestShape& test_shape) {
    using binding_args::Reshape;
    PredictionArrays out;
    if (with_params) {
        NORVANE_ASSIGN_OR_RETURN(
            out.params, arrays.floats(params_at, "params",
                                      binding_args::vector_form(num_params, "num_gradient_params"),
                                      Reshape::flatten, num_params,
                                      "num_gradient_params of the provider description",
                                      binding_args::ValueBound::positive));
    }
    NORVANE_ASSIGN_OR_RETURN(
        out.test_inputs,
        arrays.floats(test_at, "test_inputs",
                      binding_args::matrix_form(test_shape.n_test, test_shape.dim, "n_test", "dim"),
                      Reshape::ravel, test_shape.count, "n_test * dim of its shape"));
    return out;
}

Result<PyRef> read_weights(const binding_args::ArrayArgs& arrays, bool alpha_given,
                           Py_ssize_t alpha_at, Py_ssize_t targets_at, std::int64_t n) {
    using binding_args::Reshape;
    constexpr std::string_view kReason = "one per training point, n of the provider description";
    const binding_args::Form form = binding_args::vector_form(n, "n");
    if (alpha_given)
        return arrays.floats(alpha_at, "cached_alpha", form, Reshape::flatten, n, kReason);
    return arrays.floats(targets_at, "train_targets", form, Reshape::none, n, kReason);
}

Status apply_prediction_state(ProviderStateGuard& guard, ErasedJITProvider& train,
                              const ErasedJITProviderParts& train_parts, ErasedJITProvider& test,
                              const ErasedJITProviderParts* test_parts, const float* params,
                              const PredictSettings& s) {
    if (!s.skip_update) NORVANE_TRY(guard.load(train, train_parts, params, s.noise, false));
    if (test_parts != nullptr) NORVANE_TRY(guard.load(test, *test_parts, params, s.noise, false));
    return Status();
}

Result<ErasedJITProvider> test_side_provider(const device::GpuContext& ctx,
                                             const ErasedJITProvider& train_provider,
                                             const std::optional<ProviderDescription>& test_desc) {
    if (test_desc) return ErasedJITProvider::create(ctx, test_desc->parts);
    return train_provider.clone();
}

Result<SuppliedRoot> read_supplied_root(const binding_args::CallArgs& a, Py_ssize_t index,
                                        std::int64_t root_len, std::string_view what) {
    SuppliedRoot out;
    if (!a.has(index)) return out;
    const std::int64_t start = device::monotonic_ns();
    // One-dimensional as a result returns it: another layout of n * rank
    // values would be another matrix.
    NORVANE_TRY(a.arrays().require_form(index, "cached_lanczos_root",
                                        binding_args::any_vector_form("(n * rank,)")));
    NORVANE_ASSIGN_OR_RETURN(out.array, a.arrays().array(index, binding_args::Reshape::flatten));
    NORVANE_ASSIGN_OR_RETURN(std::int64_t size, binding_args::array_size(out.array.get()));
    out.usable = size == root_len;
    if (out.usable) NORVANE_TRY(binding_args::require_finite_values(out.array.get(), what));
    out.conversion_ns = device::monotonic_ns() - start;
    return out;
}

Result<LoveRoot> supplied_or_built_love_root(device::GpuContext& ctx, const SuppliedRoot& supplied,
                                             ErasedJITProvider& provider, std::int64_t rank,
                                             std::int64_t root_len, std::source_location where) {
    LoveRoot out;
    const std::int64_t start = device::monotonic_ns();
    out.supplied = supplied.usable;
    if (out.supplied) {
        NORVANE_ASSIGN_OR_RETURN(
            out.root,
            binding_transfers::stage_and_upload(ctx, supplied.array.get(), root_len, where));
    } else {
        NORVANE_ASSIGN_OR_RETURN(device::HostStagingBuffer<float> root_host,
                                 compute_lanczos_inv_root_jit(provider, rank));
        NORVANE_ASSIGN_OR_RETURN(out.root,
                                 binding_transfers::upload(ctx, root_host, root_len, where));
    }
    out.ns = device::monotonic_ns() - start + supplied.conversion_ns;
    return out;
}

}  // namespace norvane::kernels::jit::prediction_args
