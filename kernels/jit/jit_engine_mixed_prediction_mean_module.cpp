// Initialisation of the Python extension module `norvane_jit_engine_mixed_prediction_mean`.
#include "kernels/jit/jit_engine_mixed_prediction_mean_binding.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_test_hooks.h"

namespace {

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding;

PyModuleDef g_module_def =
    jit::module_definition("norvane_jit_engine_mixed_prediction_mean");

PyMethodDef g_functions[] = {
    jit::entry<&b::predict_mixed_mean_only_python>(
        "predict_mixed_mean_only", "Predict mixed continuous+categorical GP means"),
    jit::py_test_hooks::kLiveDeviceCounts,
    jit::py_test_hooks::kInjectDeviceFailure,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC PyInit_norvane_jit_engine_mixed_prediction_mean() {
    return jit::create_extension_module(&g_module_def, g_functions,
                                        "norvane_jit_engine_mixed_prediction_mean");
}
