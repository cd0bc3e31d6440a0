#include "kernels/jit/jit_engine_mixed_prediction_mean_binding.h"

#include <string>
#include <utility>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/jit_mixed_mean_prediction.h"
#include "kernels/jit/mixed_prediction_args.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding {

namespace pr = py_result;

namespace {

Result<PyRef> predict_mixed_mean_only_call(PyObject* args, ProviderStateGuard& guard) {
    namespace ma = mixed_prediction_args;
    constexpr ma::MixedFunction kFunction{"predict_mixed_mean_only", false, false};
    NORVANE_ASSIGN_OR_RETURN(ma::MixedPredictionCall call,
                             ma::read_mixed_prediction_call(args, kFunction));
    const std::string purpose = ma::allocation_purpose(kFunction, call);
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(ma::PreparedMixedPrediction prepared,
                             ma::prepare_mixed_prediction(call, guard));
    ma::MixedPredictionDevice& d = prepared.device;
    solve_residual::SolveLog solves;
    MixedPredictionInputs inputs = d.inputs(call);
    inputs.solves = &solves;
    NORVANE_ASSIGN_OR_RETURN(device::HostStagingBuffer<float> mean_host,
                             predict_mixed_mean_jit(std::move(prepared.provider),
                                                    d.categorical(call), d.ctx, inputs));
    NORVANE_TRY(argument_checks::require_finite_result(mean_host.data(), call.n_test,
                                                       "predict_mixed_mean_only",
                                                       "predictive mean"));

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    NORVANE_ASSIGN_OR_RETURN(PyRef mean,
                             py_conversion::bulk_copy_from_host_buffer(mean_host, call.n_test));
    NORVANE_TRY(pr::set_item(dict.get(), "mean", std::move(mean)));
    NORVANE_ASSIGN_OR_RETURN(PyRef variance, pr::float32_zeros(call.numpy.get(), call.n_test));
    NORVANE_TRY(pr::set_item(dict.get(), "variance", std::move(variance)));
    NORVANE_ASSIGN_OR_RETURN(PyRef std_dev, pr::float32_zeros(call.numpy.get(), call.n_test));
    NORVANE_TRY(pr::set_item(dict.get(), "std", std::move(std_dev)));
    NORVANE_TRY(pr::set_item(dict.get(), "lanczos_rank_used", pr::py_int(0)));
    NORVANE_TRY(warn_short_solves(solves, "predict_mixed_mean_only",
                                  solve_residual::kPredictionRemedy));
    return dict;
}

}  // namespace

Result<PyRef> predict_mixed_mean_only_python(PyObject* args) {
    return guarded<&predict_mixed_mean_only_call>(args);
}

}  // namespace norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding
