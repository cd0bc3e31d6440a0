"""Which kernels OpenBLAS runs in a process that imports the engine's
libraries: where OpenBLAS falls back to its generic kernels ("Prescott") on a
processor with AVX2 and FMA or AVX-512, the libraries have it choose the
processor's own, and leave the environment as it was; a kernel set the caller
names stands. Each case runs in a fresh interpreter, since OpenBLAS chooses
once, when it is initialised."""

import os
import shutil
import subprocess
import sys

import pytest

# Loads one of the engine's libraries first, then prints the kernel set of the
# OpenBLAS it bound and OPENBLAS_CORETYPE as the C library sees it.
SHOW_KERNELS = """
import ctypes, sys
if sys.argv[1] == "module":
    import norvane_jit_engine
else:
    import norvane_reference
    norvane_reference.load_library()
blas = [l.split()[-1] for l in open("/proc/self/maps") if "libopenblas" in l][0]
lib = ctypes.CDLL(blas)
lib.openblas_get_corename.restype = ctypes.c_char_p
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
value = libc.getenv(b"OPENBLAS_CORETYPE")
print(lib.openblas_get_corename().decode(), "unset" if value is None else value.decode())
"""

# Stands in for a processor OpenBLAS does not know: OpenBLAS's report of its
# kernel set, as the libraries read it, says "Unknown" to the first caller
# (before OpenBLAS is initialised) and "Prescott" afterwards, whatever the
# library chose. Queries through the library's own handle see the truth.
FALLBACK_REPORT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
char* openblas_get_corename(void) {
    static int calls = 0;
    return (char*)(calls++ == 0 ? "Unknown" : "Prescott");
}
"""


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def native_kernels():
    flags = cpu_flags()
    if {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        return "SkylakeX"
    if {"avx2", "fma"} <= flags:
        return "Haswell"
    return None


def show_kernels(first, preload=None, **settings):
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_CORETYPE"}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if preload:
        env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), preload) if p)
    env.update(settings)
    child = subprocess.run([sys.executable, "-c", SHOW_KERNELS, first], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout.split()


@pytest.mark.parametrize("first", ["module", "frontend"])
def test_no_generic_kernels_where_the_processor_has_vector_ones(first):
    kernels, variable = show_kernels(first)
    assert variable == "unset"
    if native_kernels() is not None:
        assert kernels != "Prescott"


@pytest.mark.parametrize("first", ["module", "frontend"])
def test_a_kernel_set_the_caller_names_stands(first):
    assert show_kernels(first, OPENBLAS_CORETYPE="Prescott") == ["Prescott", "Prescott"]


@pytest.fixture(scope="module")
def fallback_report(tmp_path_factory):
    # ASan's runtime must come first among preloaded objects.
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("the stand-in is not preloaded under the sanitizers")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the stand-in")
    folder = tmp_path_factory.mktemp("fallback")
    source, library = folder / "fallback.c", folder / "libfallback.so"
    source.write_text(FALLBACK_REPORT)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


@pytest.mark.skipif(native_kernels() is None, reason="no AVX2 with FMA here")
@pytest.mark.parametrize("first", ["module", "frontend"])
def test_generic_fallback_is_replaced_by_the_processors_kernels(first, fallback_report):
    assert show_kernels(first, preload=fallback_report) == [native_kernels(), "unset"]
    # A choice in the environment is never replaced.
    assert show_kernels(first, preload=fallback_report, OPENBLAS_CORETYPE="Prescott") == [
        "Prescott", "Prescott"]
