#!/usr/bin/env bash
# Prints one line per kernel set this processor runs, narrowest first:
# "<OpenBLAS kernel set> <front-end instruction set>". Prescott (SSE3) with the
# portable products runs everywhere; Haswell with AVX2 where the processor has
# AVX2 and FMA; SkylakeX with AVX-512 where it has AVX-512 (F, CD, BW, DQ, VL).
# `make test-kernel-sets` runs the Python suite once under each line, so that
# a test bound that holds for one set's rounding only shows on any host.
set -u
flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has() { for f in "$@"; do [[ "$flags" == *" $f "* ]] || return 1; done; }
echo "Prescott portable"
if has avx2 fma; then echo "Haswell avx2"; fi
if has avx512f avx512cd avx512bw avx512dq avx512vl; then echo "SkylakeX avx512"; fi
