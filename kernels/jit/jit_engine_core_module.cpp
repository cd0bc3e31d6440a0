// Initialisation of the Python extension module `norvane_jit_engine`.
#include "kernels/jit/jit_engine_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_bindings;

NORVANE_ENGINE_MODULE(norvane_jit_engine,
                      jit::entry<&b::train_python>("train", "Train GP with JIT kernel fn ptrs"),
                      jit::entry<&b::predict_python>("predict", "Predict with JIT kernel fn ptrs"))
