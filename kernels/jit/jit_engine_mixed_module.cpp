// Initialisation of the Python extension module `norvane_jit_engine_mixed`.
#include "kernels/jit/jit_engine_mixed_train_binding.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_train_binding;

NORVANE_ENGINE_MODULE(norvane_jit_engine_mixed,
                      jit::entry<&b::train_mixed_python>(
                          "train_mixed", "Train mixed continuous+categorical GP"))
