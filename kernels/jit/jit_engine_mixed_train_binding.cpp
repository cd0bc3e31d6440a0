#include "kernels/jit/jit_engine_mixed_train_binding.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "device/context.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/categorical_args.h"
#include "kernels/jit/jit_mixed.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/jit/training_console.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::jit_engine_mixed_train_binding {

namespace {

namespace pr = py_result;
using binding_args::PositionalArgs;
using binding_args::Reshape;
using binding_transfers::at_site;
using device::GpuContext;
using device::HostStagingBuffer;
using jit_mixed::MixedJITResult;
using jit_mixed::MixedTrainingSettings;


constexpr std::string_view kFunction = "train_mixed";

// The fields by position, for the messages of failed conversions.
constexpr std::string_view kFieldNames[] = {
    "provider_info",      "train_targets",  "initial_params",        "initial_noise",
    "categorical_codes",  "categorical_spec", "initial_cat_params",  "max_iter",
    "lr",                 "num_probes",     "max_cg_iter",           "cg_tol",
    "precond_rank",       "verbose",        "training_route_code",   "precond_method",
    "enable_early_stopping", "early_stop_patience", "early_stop_tol", "progress_callback",
    "progress_interval",
};
constexpr binding_args::CallForm kForm{
    kFunction, kFieldNames, 19, 21,
    "train_mixed expects 19 positional fields plus optional progress callback and interval"};

Status refuse(const std::string& what) { return Status::error("train_mixed: " + what); }

// The twelve keys of the description, by the shared reader, as the training
// record (without its context); `q` gets the parts read.
Result<jit::MixedTrainingProvider> read_provider(PyObject* info, ErasedJITProviderParts& q) {
    NORVANE_ASSIGN_OR_RETURN(
        const ProviderDescription d,
        read_provider_description(info, ProviderReader::mixed_single_output_training));
    q = d.parts;
    jit::MixedTrainingProvider p;
    p.provider_ptr = q.provider_ptr;
    p.n = q.n;
    p.x_ptr = q.x_ptr;
    p.extract_diagonal_fn = q.extract_diagonal;
    p.update_params_fn = q.update_params;
    p.update_noise_fn = q.update_noise;
    p.get_noise_fn = q.get_noise;
    p.get_diagonal_value_fn = q.get_diagonal_value;
    p.mixed_forward_matvec_fn = q.mixed_forward_matvec;
    p.mixed_fused_gradient_matvec_fn = q.mixed_fused_gradient_matvec;
    p.mixed_materialize_fn = q.mixed_materialize;
    return p;
}

// The settings into the trainer's record (the rest of it is filled after
// staging) and the training route code. The preconditioner needs at least
// one column: every training run is preconditioned.
Status read_settings(const PositionalArgs& a, MixedTrainingSettings& s, std::int64_t& route_code) {
    NORVANE_TRY(a.read({{3, &s.initial_noise}, {7, &s.max_iter}, {8, &s.lr}, {9, &s.num_probes},
                        {10, &s.max_cg_iter}, {11, &s.cg_tol}, {12, &s.precond_rank},
                        {13, &s.verbose}, {14, &route_code}, {15, &s.precond_method},
                        {16, &s.enable_early_stopping}, {17, &s.early_stop_patience},
                        {18, &s.early_stop_tol}}));
    NORVANE_TRY(a.read_progress(19, s.progress_callback, s.progress_interval, s.has_callback));
    NORVANE_TRY(
        argument_checks::require_solver_settings(s.num_probes, s.max_cg_iter, s.cg_tol, kFunction));
    NORVANE_TRY(argument_checks::require_at_least(s.precond_rank, 1, kFunction, "precond_rank"));
    // The noise is learned through softplus: from 0 its raw value starts at
    // the clamp and never recovers.
    NORVANE_TRY(
        binding_args::require_finite_positive(s.initial_noise, "train_mixed: initial_noise"));
    NORVANE_TRY(binding_args::require_finite_non_negative(s.lr, "train_mixed: lr"));
    NORVANE_TRY(
        binding_args::require_finite_non_negative(s.early_stop_tol, "train_mixed: early_stop_tol"));
    return {};
}

Result<PyRef> result_dict(PyObject* numpy, const MixedTrainingSettings& t, std::int64_t route_code,
                          std::int64_t num_cat_vars, std::int64_t total_cat_params,
                          const MixedJITResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_TRY(pr::set_item(d, "status", pr::py_str(argument_checks::outcome_status(r.outcome))));
    NORVANE_TRY(pr::set_item(d, "num_cat_vars", pr::py_int(num_cat_vars)));
    NORVANE_TRY(pr::set_item(d, "total_cat_params", pr::py_int(total_cat_params)));
    NORVANE_TRY(pr::set_item(d, "num_cont_params", pr::py_int(r.num_cont_params)));
    NORVANE_TRY(pr::set_item(d, "nll", pr::py_float(r.nll)));
    NORVANE_TRY(pr::set_item(d, "noise", pr::py_float(r.noise)));
    NORVANE_TRY(pr::set_item(d, "mean", pr::py_float(r.mean)));
    NORVANE_TRY(pr::set_item(d, "iterations", pr::py_int(r.iterations)));
    NORVANE_TRY(pr::set_item(d, "converged", pr::py_bool(r.converged)));
    NORVANE_TRY(pr::set_item(d, "training_route",
                             pr::py_str(route_code == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(d, "materialization_mode", pr::py_int(route_code)));
    NORVANE_TRY(pr::set_item(d, "precond_method", pr::py_int(t.precond_method)));
    NORVANE_TRY(pr::set_item(d, "precond_rank", pr::py_int(t.precond_rank)));
    NORVANE_TRY(pr::set_item(d, "enable_early_stopping", pr::py_bool(t.enable_early_stopping)));
    NORVANE_TRY(pr::set_item(d, "early_stop_patience", pr::py_int(t.early_stop_patience)));
    NORVANE_TRY(pr::set_item(d, "early_stop_tol", pr::py_float(t.early_stop_tol)));
    NORVANE_TRY(pr::set_item(d, "params", pr::float_list(r.params, r.params.size())));
    NORVANE_ASSIGN_OR_RETURN(PyRef cat, pr::float32_array(numpy, r.cat_params));
    NORVANE_TRY(pr::set_item(d, "cat_params", std::move(cat)));
    NORVANE_TRY(pr::set_item(d, "iter_times_ms", pr::ms_list(r.iter_times_ns)));
    NORVANE_TRY(pr::set_item(d, "iter_times_ns", pr::int_list(r.iter_times_ns)));
    NORVANE_TRY(pr::set_item(d, "nll_history", pr::float_list(r.nll_history, r.nll_history.size())));
    NORVANE_TRY(pr::set_item(d, "cg_iterations_history", pr::int_list(r.cg_iterations_history)));
    return dict;
}

}  // namespace

namespace {

Result<PyRef> train_mixed_call(PyObject* fields, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_fields(fields, kForm));

    // Every field is read and checked before any device work.
    PyObject* info = a.at(0);
    MixedTrainingSettings s{};
    std::int64_t route_code = 0;
    NORVANE_TRY(read_settings(a, s, route_code));
    NORVANE_TRY(argument_checks::require_public_route(route_code, a.label(14)));

    const binding_args::ArrayArgs& arrays = a.arrays();
    // One target per point: n is the length of a one-dimensional array.
    NORVANE_TRY(arrays.require_form(1, "train_targets", binding_args::any_vector_form("(n,)")));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t n,
                             binding_args::shape_entry(a.at(1), 0, kFunction, "train_targets"));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef targets, arrays.floats(1, "train_targets", binding_args::vector_form(n, "n"),
                                     Reshape::flatten, n, "the first dimension of train_targets"));
    NORVANE_ASSIGN_OR_RETURN(categorical_args::CategoricalInputs cat,
                             categorical_args::read_categorical(
                                 a, {4, -1, 5, 6, "initial_cat_params"}, n, 0, kFunction));
    ErasedJITProviderParts parts;
    NORVANE_ASSIGN_OR_RETURN(jit::MixedTrainingProvider provider, read_provider(info, parts));
    const std::int64_t k = parts.num_gradient_params;
    if (provider.n != n)
        return refuse("the provider description's n is " + std::to_string(provider.n) +
                      " but train_targets holds " + std::to_string(n) + " targets");
    // Exactly the described count: it sizes the staging, the trainer's
    // parameter lists and the fused-gradient blocks alike. Positive
    // hyperparameters: the softplus parameterisation has no value for 0 or
    // below.
    NORVANE_ASSIGN_OR_RETURN(PyRef params,
                             arrays.parameters(2, "initial_params", Reshape::flatten, k,
                                               binding_args::ValueBound::positive));
    if (n < 1) return refuse("train_targets must hold at least one target");
    NORVANE_TRY(argument_checks::training_size(n, 1, s.num_probes, kFunction).status());
    // The rank that can be built, before anything is allocated; the result
    // reports the rank as given.
    const std::int64_t requested_rank = s.precond_rank;
    NORVANE_ASSIGN_OR_RETURN(s.precond_rank, argument_checks::buildable_rank(
                                                 s.precond_rank, n, kFunction, "precond_rank"));

    const std::string purpose = argument_checks::sizes_purpose(
        kFunction, {{"num_probes", s.num_probes}, {"precond_rank", requested_rank}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> y_host, binding_transfers::stage(ctx, targets.get(), n));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host,
                             binding_transfers::stage(ctx, params.get(), k));
    // At least one value, so that its address is one even without categorical
    // parameters ("hh" with one level still has a matrix to compute).
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> cat_host,
                             at_site(ctx.alloc_host<float>(static_cast<std::size_t>(
                                 std::max<std::int64_t>(cat.total_cat_params, 1)))));
    NORVANE_TRY(at_site(ctx.synchronize()));
    NORVANE_TRY(py_conversion::bulk_copy_to_host_buffer(cat.raw_params.get(), cat_host,
                                                        cat.total_cat_params));
    NORVANE_ASSIGN_OR_RETURN(auto codes_host,
                             at_site(categorical_args::stage_codes(ctx, cat.train_codes)));

    NORVANE_ASSIGN_OR_RETURN(CategoricalCorrelationState state,
                             at_site(CategoricalCorrelationState::create(
                                 ctx, std::move(cat.spec.levels), std::move(cat.spec.kernel_types),
                                 n)));
    NORVANE_TRY(at_site(state.upload_categorical_data(codes_host)));
    // The matrices of the initial values; training refreshes them from
    // constrained values before every evaluation when there are parameters.
    NORVANE_TRY(at_site(state.update_correlation_matrices(cat_host.data())));
    provider.ctx = ctx;
    NORVANE_TRY(restore_state.record(parts, params_host.data()));
    NORVANE_TRY(provider.update_params(params_host.data()));
    provider.update_noise(s.initial_noise);

    s.y = y_host.data();
    s.n = n;
    s.num_cont_params = k;
    s.initial_params = params_host.data();
    s.initial_cat_params = cat_host.data();
    s.total_cat_params = state.total_cat_params;
    s.initial_mean = 0.0f;
    s.max_tridiag_iter = argument_checks::buildable_tridiag_steps(30, s.max_cg_iter, n);
    s.precond_rebuild_threshold = 0.5f;
    s.use_cosine_lr = true;
    s.use_preconditioner = true;
    s.use_materialized = route_code == 1;
    NORVANE_ASSIGN_OR_RETURN(MixedJITResult result,
                             jit_mixed::train_mixed_jit(std::move(provider), state, ctx, s));
    s.precond_rank = requested_rank;
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, result_dict(a.numpy(), s, route_code, cat.num_cat_vars,
                                                     state.total_cat_params, result));
    jit_training::note_capped_solves(s.verbose, result, s.max_cg_iter);
    return dict;
}

}  // namespace

Result<PyRef> train_mixed_python(PyObject* args) {
    // The function has one parameter, the field sequence: other counts get
    // the interpreter's texts for such a function, as plain Exception (the
    // fields spread over the call, train_mixed(*fields), are not read as the
    // sequence).
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given == 0)
        return Status::error("TypeError: train_mixed() missing 1 required positional argument");
    if (given != 1)
        return Status::error("TypeError: train_mixed() takes 1 positional argument but " +
                             std::to_string(given) + " were given");
    return guarded<&train_mixed_call>(PyTuple_GET_ITEM(args, 0));
}

}  // namespace norvane::kernels::jit::jit_engine_mixed_train_binding
