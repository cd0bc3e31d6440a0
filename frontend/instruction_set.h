// The instruction sets the front end's vector kernels are built for, and the
// choice among them at run time.
#pragma once

namespace norvane::frontend {

enum class VectorIsa { portable, avx2, avx512 };

// The widest set this processor runs (AVX-512, AVX2 with FMA, or the
// portable SSE2 baseline).
VectorIsa native_vector_isa();

// The set the products run on: the native one, or a narrower one named by the
// environment variable NORVANE_FRONTEND_ISA ("portable", "avx2" or "avx512";
// read once). Test runs use it to vary the front end's rounding; a wider set
// than the processor runs gives the native one, and an unknown name is
// reported on standard error once and ignored.
VectorIsa chosen_vector_isa();

}  // namespace norvane::frontend
