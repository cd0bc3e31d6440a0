// One thread pool for the process: the OpenMP runtime's, shared by the
// engine, its BLAS and the reference front end (device/thread_policy.c).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes sure the BLAS that this library's callers are bound to runs on the
// OpenMP pool or on the calling thread alone. A BLAS with a thread pool of
// its own (OpenBLAS built with POSIX threads, loaded instead of the OpenMP
// build, for example through LD_LIBRARY_PATH) would start that pool from
// every product called inside a parallel region, and its spinning threads
// would compete with the OpenMP workers for the cores; such a BLAS is limited
// to one thread, with a note on standard error (once per process). Returns 1
// when it did so now, 0 otherwise. Safe to call from any thread, any number
// of times; call it outside parallel regions.
int norvane_confine_blas_threads(void);

#ifdef __cplusplus
}
#endif
