#include "kernels/jit/jit_engine_mixed_prediction_bindings.h"

#include <string>
#include <string_view>
#include <utility>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/jit_mixed_prediction.h"
#include "kernels/jit/mixed_prediction_args.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit {

namespace {

namespace pr = py_result;
using py_conversion::bulk_copy_from_host_buffer;

template <int METHOD>
constexpr mixed_prediction_args::MixedFunction kFunction{
    METHOD == kMixedLoveVariance ? "predict_mixed_love" : "predict_mixed_exact", true,
    METHOD == kMixedLoveVariance};

template <int METHOD>
Result<PyRef> predict_mixed_for_method(PyObject* args, ProviderStateGuard& guard) {
    namespace ma = mixed_prediction_args;
    NORVANE_ASSIGN_OR_RETURN(ma::MixedPredictionCall call,
                             ma::read_mixed_prediction_call(args, kFunction<METHOD>));
    const std::string purpose = ma::allocation_purpose(kFunction<METHOD>, call);
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(ma::PreparedMixedPrediction prepared,
                             ma::prepare_mixed_prediction(call, guard));
    ma::MixedPredictionDevice& d = prepared.device;
    solve_residual::SolveLog solves;
    MixedPredictionInputs inputs = d.inputs(call);
    inputs.solves = &solves;
    NORVANE_ASSIGN_OR_RETURN(
        MixedPredictionOutput out,
        predict_mixed_jit_for_method<METHOD>(std::move(prepared.provider), d.categorical(call),
                                             d.ctx, inputs));
    const std::string_view function = kFunction<METHOD>.name;
    NORVANE_TRY(argument_checks::require_finite_result(out.mean.data(), call.n_test, function,
                                                       "predictive mean"));
    NORVANE_TRY(argument_checks::require_finite_result(out.variance.data(), call.n_test, function,
                                                       "predictive variance"));

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, bulk_copy_from_host_buffer(out.mean, call.n_test));
    NORVANE_TRY(pr::set_item(dict.get(), "mean", std::move(mean)));
    NORVANE_TRY(pr::set_item(dict.get(), "lanczos_rank_used", pr::py_int(call.lanczos_rank)));
    NORVANE_ASSIGN_OR_RETURN(PyRef variance, bulk_copy_from_host_buffer(out.variance, call.n_test));
    NORVANE_ASSIGN_OR_RETURN(PyRef sqrt, py_attribute(call.numpy.get(), "sqrt"));
    PyRef std_dev = PyRef::steal(PyObject_CallOneArg(sqrt.get(), variance.get()));
    NORVANE_TRY(pr::set_item(dict.get(), "variance", std::move(variance)));
    NORVANE_TRY(pr::set_item(dict.get(), "std", std::move(std_dev)));
    NORVANE_TRY(warn_short_solves(solves, function, solve_residual::kPredictionRemedy));
    return dict;
}

}  // namespace

Result<PyRef> jit_engine_mixed_prediction_love_binding::predict_mixed_love_python(PyObject* args) {
    return guarded<&predict_mixed_for_method<kMixedLoveVariance>>(args);
}

Result<PyRef> jit_engine_mixed_prediction_exact_binding::predict_mixed_exact_python(
    PyObject* args) {
    return guarded<&predict_mixed_for_method<kMixedExactVariance>>(args);
}

}  // namespace norvane::kernels::jit
