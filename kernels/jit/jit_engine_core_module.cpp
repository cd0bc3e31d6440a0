// Initialisation of the Python extension module `norvane_jit_engine`.
#include "kernels/jit/jit_engine_bindings.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_test_hooks.h"

namespace {

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_bindings;

PyMethodDef g_functions[] = {
    jit::entry<&b::train_python>("train", "Train GP with JIT kernel fn ptrs"),
    jit::entry<&b::predict_python>("predict", "Predict with JIT kernel fn ptrs"),
    jit::py_test_hooks::kLiveDeviceCounts,
    jit::py_test_hooks::kInjectDeviceFailure,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC PyInit_norvane_jit_engine() {
    return jit::init_extension_module("norvane_jit_engine", g_functions);
}
