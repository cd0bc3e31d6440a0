// Initialisation of the Python extension module `norvane_jit_engine_mixed_prediction_love`.
#include "kernels/jit/jit_engine_mixed_prediction_bindings.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_test_hooks.h"

namespace {

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_prediction_love_binding;

PyModuleDef g_module_def =
    jit::module_definition("norvane_jit_engine_mixed_prediction_love");

PyMethodDef g_functions[] = {
    jit::entry<&b::predict_mixed_love_python>(
        "predict_mixed_love", "Predict mixed continuous+categorical GP with LOVE variance"),
    jit::py_test_hooks::kLiveDeviceCounts,
    jit::py_test_hooks::kInjectDeviceFailure,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC PyInit_norvane_jit_engine_mixed_prediction_love() {
    return jit::create_extension_module(&g_module_def, g_functions,
                                        "norvane_jit_engine_mixed_prediction_love");
}
