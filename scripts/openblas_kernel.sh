#!/usr/bin/env bash
# Prints OPENBLAS_CORETYPE=<kernel set> when the linked OpenBLAS does not know
# this processor, and nothing otherwise. OpenBLAS picks its kernels by the
# processor's model number: on a processor newer than the library it falls
# back to its generic SSE3 kernels ("Prescott"), several times slower than the
# AVX2 or AVX-512 ones the processor can run. The make targets put the line in
# the environment of what they run, for the C++ programs among it; a Python
# process that imports the engine's libraries makes the same choice by itself
# (device/thread_policy.c). A kernel set chosen by the caller stands.
set -u
[ -z "${OPENBLAS_CORETYPE:-}" ] || exit 0
lib=/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0
[ -e "$lib" ] || exit 0
core=$(python3 - "$lib" 2>/dev/null <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.openblas_get_corename.restype = ctypes.c_char_p
print(lib.openblas_get_corename().decode())
PY
) || exit 0
[ "$core" = "Prescott" ] || exit 0
flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has() { for f in "$@"; do [[ "$flags" == *" $f "* ]] || return 1; done; }
if has avx512f avx512cd avx512bw avx512dq avx512vl; then
  echo "OPENBLAS_CORETYPE=SkylakeX"
elif has avx2 fma; then
  echo "OPENBLAS_CORETYPE=Haswell"
fi
