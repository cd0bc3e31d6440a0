// Initialisation of the Python extension module `norvane_jit_engine_mixed_prediction_exact`.
#include "kernels/jit/jit_engine_mixed_prediction_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_prediction_exact_binding;

NORVANE_ENGINE_MODULE(norvane_jit_engine_mixed_prediction_exact,
                      jit::entry<&b::predict_mixed_exact_python>(
                          "predict_mixed_exact",
                          "Predict mixed continuous+categorical GP with exact variance"))
