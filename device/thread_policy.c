/* One thread pool for the process, polite on a shared host.
 *
 * 1. How long the OpenMP runtime's idle workers spin before they sleep, for a
 * process that did not choose.
 *
 * The runtime (libgomp) reads its settings once, when it is initialised, and
 * offers no call to change them afterwards. Left to itself, an idle worker
 * spins for about 300,000 rounds (milliseconds) before it sleeps; the engine's
 * solvers run hundreds of short parallel regions per iteration, so on a host
 * whose cores are taken by other processes the spinning workers hold cores
 * that the working ones need, and a training iteration becomes many times
 * slower than on one thread. A short spin keeps a worker ready for the next
 * region of a busy solver, then it sleeps.
 *
 * This library is loaded with the modules and the reference front end and is
 * marked to be initialised first among the objects loaded with it (ld -z
 * initfirst), before the libraries it depends on: its constructor uses
 * nothing but the C library and, for part 2, OpenBLAS's report of its kernel
 * set, which it gives before it is initialised too. When the environment names
 * neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT, its constructor sets
 * GOMP_SPINCOUNT, has the runtime initialised (it is mapped by then, as a
 * dependency of the object being loaded), and removes the variable again, so
 * that the process's environment is left as it was. A choice in the
 * environment always stands; so does a runtime that another library loaded
 * and initialised before the first of ours. In a program that links this
 * library, the constructor runs before the C library has set up the
 * environment and does nothing.
 *
 * 2. Which kernels OpenBLAS runs, for a process that did not choose.
 *
 * OpenBLAS picks its kernels by the processor's model number when it is
 * initialised; on a processor newer than the library it falls back to its
 * generic SSE3 kernels ("Prescott"), several times slower than the AVX2 or
 * AVX-512 ones the processor runs. OPENBLAS_CORETYPE names a kernel set
 * instead, and is read once, at that initialisation. So, when the environment
 * does not name one and OpenBLAS has not been initialised yet, the same
 * constructor has OpenBLAS initialised (after the OpenMP runtime, on which it
 * runs), and if it chose the generic kernels on a processor with AVX-512 or
 * AVX2 and FMA, has it choose again with OPENBLAS_CORETYPE set to SkylakeX or
 * Haswell, then removes the variable. Nothing has called the library by then.
 * A kernel set in the environment always stands, and so does an OpenBLAS
 * that was initialised before the first of our libraries was loaded.
 * Programs that link this library (where the constructor does nothing) get
 * the same choice from scripts/openblas_kernel.sh through the make targets.
 *
 * 3. That the BLAS runs on that pool (norvane_confine_blas_threads, see the
 * header). This part is called at run time, after every library is set up.
 */

#define _GNU_SOURCE  // dladdr

#include "device/thread_policy.h"

#include <cblas.h>
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

/* Rounds of the runtime's wait loop (a pause instruction each): from a few to
 * some tens of microseconds, depending on the processor; enough to span the
 * gap between two regions of a solver. */
static const char kSpinCount[] = "1000";

static void set_idle_waiting(void) {
    if (getenv("OMP_WAIT_POLICY") != NULL || getenv("GOMP_SPINCOUNT") != NULL) return;
    if (setenv("GOMP_SPINCOUNT", kSpinCount, 0) != 0) return;
    /* Initialises the runtime if it is mapped and not yet initialised. */
    void* runtime = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (runtime != NULL) dlclose(runtime);
    unsetenv("GOMP_SPINCOUNT");
}

/* The kernel set for this processor when OpenBLAS does not know it, as
 * scripts/openblas_kernel.sh names it; null when it has neither AVX-512 nor
 * AVX2 with FMA. */
static const char* native_blas_kernels(void) {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return "SkylakeX";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "Haswell";
    return NULL;
}

static void choose_blas_kernels(void) {
    if (getenv("OPENBLAS_CORETYPE") != NULL) return;
    /* OpenBLAS names no kernel set before it is initialised (a build for one
     * processor names its own, and has no other to choose). */
    const char* before = openblas_get_corename();
    if (before == NULL || strcmp(before, "Unknown") != 0) return;
    Dl_info where;
    if (dladdr((void*)openblas_get_config, &where) == 0 || where.dli_fname == NULL) return;
    /* Initialises OpenBLAS: it chooses its kernels now. */
    void* blas = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (blas == NULL) return;
    const char* kernels = native_blas_kernels();
    void (*quit)(void) = (void (*)(void))dlsym(blas, "gotoblas_dynamic_quit");
    void (*init)(void) = (void (*)(void))dlsym(blas, "gotoblas_dynamic_init");
    const char* chosen = openblas_get_corename();
    if (chosen != NULL && strcmp(chosen, "Prescott") == 0 && kernels != NULL && quit != NULL &&
        init != NULL && setenv("OPENBLAS_CORETYPE", kernels, 0) == 0) {
        quit();
        init();
        unsetenv("OPENBLAS_CORETYPE");
    }
    dlclose(blas);
}

__attribute__((constructor)) static void norvane_thread_policy_init(void) {
    if (environ == NULL) return;
    set_idle_waiting();
    choose_blas_kernels();
}

/* What openblas_get_parallel() returns for a build with POSIX threads (0 is
 * the sequential build, 2 the OpenMP one). */
enum { kBlasPthreads = 1 };

int norvane_confine_blas_threads(void) {
    static atomic_int checked = 0;
    if (atomic_exchange(&checked, 1)) return 0;
    if (openblas_get_parallel() != kBlasPthreads || openblas_get_num_threads() <= 1) return 0;
    const char* config = openblas_get_config();
    openblas_set_num_threads(1);
    fprintf(stderr,
            "norvane: the BLAS loaded in this process (%s) runs a thread pool of its own, "
            "which would compete with the engine's OpenMP threads for the cores; it now runs "
            "on the calling thread only. Load the OpenMP build of OpenBLAS to have it share "
            "the engine's threads.\n",
            config ? config : "OpenBLAS");
    return 1;
}
