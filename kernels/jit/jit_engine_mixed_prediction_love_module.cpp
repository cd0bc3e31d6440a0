// Initialisation of the Python extension module `norvane_jit_engine_mixed_prediction_love`.
#include "kernels/jit/jit_engine_mixed_prediction_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_prediction_love_binding;

NORVANE_ENGINE_MODULE(norvane_jit_engine_mixed_prediction_love,
                      jit::entry<&b::predict_mixed_love_python>(
                          "predict_mixed_love",
                          "Predict mixed continuous+categorical GP with LOVE variance"))
