#include "kernels/jit/jit_training_loop.h"

namespace norvane::kernels::jit::jit_training {

template Result<training_types::TrainingResultGeneric> train_jit_with_settings<ErasedJITProvider>(
    ErasedJITProvider&, device::GpuContext, const TrainingSettings&);

}  // namespace norvane::kernels::jit::jit_training
