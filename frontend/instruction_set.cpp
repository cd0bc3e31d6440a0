#include "frontend/instruction_set.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvane::frontend {

VectorIsa native_vector_isa() {
    static const VectorIsa isa = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("x86-64-v4")) return VectorIsa::avx512;
        if (__builtin_cpu_supports("x86-64-v3")) return VectorIsa::avx2;
        return VectorIsa::portable;
    }();
    return isa;
}

VectorIsa chosen_vector_isa() {
    static const VectorIsa isa = [] {
        const VectorIsa native = native_vector_isa();
        const char* name = std::getenv("NORVANE_FRONTEND_ISA");
        if (name == nullptr || *name == '\0') return native;
        VectorIsa asked;
        if (std::strcmp(name, "portable") == 0) asked = VectorIsa::portable;
        else if (std::strcmp(name, "avx2") == 0) asked = VectorIsa::avx2;
        else if (std::strcmp(name, "avx512") == 0) asked = VectorIsa::avx512;
        else {
            std::fprintf(stderr,
                         "norvane: NORVANE_FRONTEND_ISA=%s is not one of portable, avx2, "
                         "avx512; ignored\n",
                         name);
            return native;
        }
        return asked < native ? asked : native;
    }();
    return isa;
}

}  // namespace norvane::frontend
