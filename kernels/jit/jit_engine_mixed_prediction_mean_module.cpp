// Initialisation of the Python extension module `norvane_jit_engine_mixed_prediction_mean`.
#include "kernels/jit/jit_engine_mixed_prediction_mean_binding.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding;

NORVANE_ENGINE_MODULE(norvane_jit_engine_mixed_prediction_mean,
                      jit::entry<&b::predict_mixed_mean_only_python>(
                          "predict_mixed_mean_only",
                          "Predict mixed continuous+categorical GP means"))
