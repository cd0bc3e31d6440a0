// Initialisation of the Python extension module `norvane_jit_engine_mixed`.
#include "kernels/jit/jit_engine_mixed_train_binding.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_test_hooks.h"

namespace {

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_mixed_train_binding;

PyModuleDef g_module_def = jit::module_definition("norvane_jit_engine_mixed");

PyMethodDef g_functions[] = {
    jit::single_argument_entry<&b::train_mixed_python>("train_mixed",
                                                       "Train mixed continuous+categorical GP"),
    jit::py_test_hooks::kLiveDeviceCounts,
    jit::py_test_hooks::kInjectDeviceFailure,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC PyInit_norvane_jit_engine_mixed() {
    return jit::create_extension_module(&g_module_def, g_functions, "norvane_jit_engine_mixed");
}
