// Initialisation of the Python extension module `norvane_jit_engine_lmc`.
#include "kernels/jit/jit_engine_lmc_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_lmc_bindings;

NORVANE_ENGINE_MODULE(
    norvane_jit_engine_lmc,
    jit::entry<&b::train_lmc_python>("train_lmc", "Train LMC multi-output GP with R latent kernels"),
    jit::entry<&b::train_lmc_mixed_python>(
        "train_lmc_mixed",
        "Train LMC multi-output GP with R mixed continuous/categorical latent kernels"))
