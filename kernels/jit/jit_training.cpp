#include "kernels/jit/jit_training_loop.h"

namespace norvane::kernels::jit::jit_training {

template Result<training_types::TrainingResultGeneric> train_jit_with_provider<ErasedJITProvider>(
    ErasedJITProvider&, device::GpuContext, const float*, std::int64_t, std::int64_t, const float*,
    float, std::int64_t, float, std::int64_t, std::int64_t, float, std::int64_t, bool,
    std::int64_t, float, bool, float, std::int64_t, float, bool, bool, std::int64_t, bool, float,
    float, const std::int32_t*, std::int64_t, std::int64_t, PyObject*, std::int64_t, bool);

}  // namespace norvane::kernels::jit::jit_training
