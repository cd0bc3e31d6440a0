#include "kernels/jit/jit_mixed_mean_prediction.h"

namespace norvane::kernels::jit {

Result<device::HostStagingBuffer<float>> predict_mixed_mean_jit(
    MixedMeanPredictionProvider provider, const MixedCategoricalArrays& cat,
    device::GpuContext& ctx, const MixedPredictionInputs& in) {
    MixedMeanPredictionAdapter adapter(provider, cat);
    return mixed_posterior_mean_jit(adapter, ctx, in);
}

}  // namespace norvane::kernels::jit
