// Initialisation of the Python extension module `norvane_jit_engine_lmc`.
#include "kernels/jit/jit_engine_lmc_bindings.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_test_hooks.h"

namespace {

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_lmc_bindings;

PyModuleDef g_module_def = jit::module_definition("norvane_jit_engine_lmc");

PyMethodDef g_functions[] = {
    jit::entry<&b::train_lmc_python>("train_lmc", "Train LMC multi-output GP with R latent kernels"),
    jit::entry<&b::train_lmc_mixed_python>(
        "train_lmc_mixed", "Train LMC multi-output GP with R mixed continuous/categorical latent kernels"),
    jit::py_test_hooks::kLiveDeviceCounts,
    jit::py_test_hooks::kInjectDeviceFailure,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC PyInit_norvane_jit_engine_lmc() {
    return jit::create_extension_module(&g_module_def, g_functions, "norvane_jit_engine_lmc");
}
