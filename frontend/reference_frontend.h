/* Reference front end: a stand-in for the run-time compiled covariance routines
 * of the Python front end, used by tests, examples and benchmarks.
 *
 * An object is an RBF covariance over n training points X (row-major n x dim
 * f32, copied at creation):
 *
 *   k(x, x') = outputscale * exp(-sum_d (x_d - x'_d)^2 / (2 l_d^2))
 *
 * isotropic: params = [lengthscale, outputscale]                 (P = 2)
 * ARD:       params = [lengthscale_0 .. lengthscale_{dim-1}, os]  (P = dim + 1)
 *
 * Parameters are constrained (positive) values; derivative products are with
 * respect to these values. The observation noise of forward_matvec is the
 * scalar noise when the noise mode is 0 and diag(noise vector) otherwise; the
 * object owns the n-float noise vector that get_noise_vector_ptr returns.
 *
 * The routines follow the engine's calling convention: the opaque handle
 * first, output blocks before input blocks, column-major n x num_cols f32
 * blocks; a fallible routine takes the caller's zero-initialised error record
 * last and returns 1 on failure (message malloc'd, the caller frees it) and 0
 * on success. Handles are checked against the live objects: a routine called
 * with an unknown handle fails with "reference front end: unknown provider
 * handle" (the non-fallible ones return NaN, 0 or NULL). Handles are drawn from
 * a counter and never reused: the handle of a closed object never names a later
 * object, even one that gets the same memory.
 *
 * The routines take no point count: the caller sizes its blocks by the n of
 * the provider description. A description that states another n or another
 * x_ptr than its object's carries a handle of its own (norvane_ref_state); a
 * routine called with it fails with a message naming what differs (the
 * non-fallible ones answer as for an unknown handle) and touches no block.
 * describe answers what the object is, so that the engine refuses any other
 * description that misstates it (an edited mapping, another object's handle)
 * before it calls another routine.
 */
#ifndef NORVANE_FRONTEND_REFERENCE_FRONTEND_H
#define NORVANE_FRONTEND_REFERENCE_FRONTEND_H

#include <stdint.h>

#include "kernels/jit/routine_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NORVANE_REF_RBF_ISOTROPIC 0
#define NORVANE_REF_RBF_ARD 1

/* Matrix-free: K is computed tile by tile on every product. Materialized:
 * K is stored densely (n * n floats) and rebuilt by every update_params. */
#define NORVANE_REF_MATRIX_FREE 0
#define NORVANE_REF_MATERIALIZED 1

#define NORVANE_REF_INJECT_FAIL 0 /* the call fails with a known message */
#define NORVANE_REF_INJECT_NAN 1  /* the call fills its outputs with NaN and succeeds */

/* ---- object lifetime ---------------------------------------------------- */

/* Creates an object. x: n x dim row-major (copied); params: num_params values
 * (must equal P of the kernel); noise_vector: n values, or NULL to fill the
 * vector with `noise`. On success stores the handle in *out_handle. */
uint8_t norvane_ref_create(int64_t* out_handle, const float* x, int64_t n, int64_t dim,
                           int32_t kernel, int32_t route, int64_t noise_mode,
                           const float* params, int64_t num_params, float noise,
                           const float* noise_vector, NorvaneRoutineError* err);

/* A new handle for a description of the object `handle` that states n points
 * with training inputs at x. Routines called with it work on the object only
 * while n and x are the object's own, and otherwise fail without touching
 * their blocks. Released with the object; 0 for an unknown handle. */
int64_t norvane_ref_state(int64_t handle, int64_t n, const float* x);

/* Releases an object; returns 1 (and does nothing) for an unknown handle. */
uint8_t norvane_ref_destroy(int64_t handle);

/* Number of hyperparameters P, or -1 for an unknown handle. */
int64_t norvane_ref_num_params(int64_t handle);

/* The object's own copy of the training inputs (n x dim), or NULL. */
const float* norvane_ref_x_ptr(int64_t handle);

/* Test hook: points per side of the kernel tiles of the computed products, so
 * that small problems cross tile boundaries; 0 restores the default. */
void norvane_ref_set_panel_width(int64_t handle, int64_t width);

/* Releases memory that a routine allocated (error record texts). */
void norvane_ref_free(void* ptr);

/* ---- call counters and failure injection -------------------------------- */

/* Calls of the named routine since creation or the last reset (every call is
 * counted, failing ones too); -1 for an unknown handle or routine name. */
int64_t norvane_ref_call_count(int64_t handle, const char* routine);
/* Clears the call counts and the shape counts. */
void norvane_ref_reset_call_counts(int64_t handle);

/* The calls of one routine with one column count since creation or the last
 * reset, and the wall time spent in them. num_cols is a block routine's
 * num_cols, n_test for fill_cross_covariance and 0 for the other routines; a
 * routine's calls with column counts past the table's room (64 pairs) are
 * summed under -1. A call that an injected failure ends is not included. */
typedef struct {
    const char* routine; /* the routine's name (static storage) */
    int64_t num_cols;
    int64_t calls;
    int64_t nanoseconds;
} NorvaneRefShapeCount;

/* Copies the first `capacity` records into out (in the order of their first
 * call) and returns how many there are, or -1 for an unknown handle. */
int64_t norvane_ref_shape_counts(int64_t handle, NorvaneRefShapeCount* out, int64_t capacity);

/* Arms a one-shot injection: the k-th call (k >= 1, counted from now) of the
 * named routine fails with "injected failure in <routine> (call <c>)", c being
 * its call count, and the trace "norvane_reference_frontend::<routine>"
 * (NORVANE_REF_INJECT_FAIL, fallible routines), or fills all its outputs with
 * NaN and succeeds (NORVANE_REF_INJECT_NAN, routines with float outputs;
 * get_noise and get_diagonal_value then return NaN). Re-arming a routine
 * replaces its injection. */
uint8_t norvane_ref_inject(int64_t handle, const char* routine, int64_t k, int32_t kind,
                           NorvaneRoutineError* err);
void norvane_ref_clear_injections(int64_t handle);

/* ---- generated routines ------------------------------------------------- */

/* out <- (K + noise) in */
uint8_t norvane_ref_forward_matvec(int64_t h, float* out, const float* in, int64_t num_cols,
                                   NorvaneRoutineError* err);
/* out <- dK/dtheta_param_index in; `sync` is ignored (work is synchronous) */
uint8_t norvane_ref_gradient_matvec(int64_t h, float* out, const float* in, int64_t num_cols,
                                    int64_t param_index, uint8_t sync, NorvaneRoutineError* err);
/* out: P blocks, parameter p at p * n * num_cols */
uint8_t norvane_ref_fused_gradient_matvec(int64_t h, float* out, const float* in,
                                          int64_t num_cols, NorvaneRoutineError* err);
/* P = 2 only: dK/dtheta_0 in -> out_0, dK/dtheta_1 in -> out_1 */
uint8_t norvane_ref_fused_ls_os_gradient_matvec(int64_t h, float* out_0, float* out_1,
                                                const float* in, int64_t num_cols,
                                                NorvaneRoutineError* err);
/* P = 3 only, outputs in the engine's order: D_0 in -> out_0, D_2 in -> out_1,
 * D_1 in -> out_2 */
uint8_t norvane_ref_fused_3param_gradient_matvec(int64_t h, float* out_0, float* out_1,
                                                 float* out_2, const float* in, int64_t num_cols,
                                                 NorvaneRoutineError* err);
/* out[i] <- k(x_i, x_i), i < n, no noise */
uint8_t norvane_ref_extract_diagonal(int64_t h, float* out, NorvaneRoutineError* err);
/* params: P constrained values, each positive and finite */
uint8_t norvane_ref_update_params(int64_t h, const float* params, NorvaneRoutineError* err);
/* out: P host values <- the constrained parameters last set; fails and
 * writes nothing when capacity (the floats at out) is below P */
uint8_t norvane_ref_get_params(int64_t h, float* out, int64_t capacity, NorvaneRoutineError* err);
/* out <- the object's n, dim, P and training-input address */
uint8_t norvane_ref_describe(int64_t h, NorvaneProviderShape* out, NorvaneRoutineError* err);
void norvane_ref_update_noise(int64_t h, float noise);
float norvane_ref_get_noise(int64_t h);
int64_t norvane_ref_get_noise_mode(int64_t h);
float* norvane_ref_get_noise_vector_ptr(int64_t h);
float norvane_ref_get_diagonal_value(int64_t h);
/* out (n_test x num_cols) <- K(X_test, X) v; x_test: n_test x dim row-major */
uint8_t norvane_ref_cross_matvec(int64_t h, float* out, const float* x_test, const float* v,
                                 int64_t n_test, int64_t num_cols, NorvaneRoutineError* err);
/* out[i] <- k(x*_i, x*_i), i < n_test */
uint8_t norvane_ref_extract_diagonal_test(int64_t h, float* out, const float* x_test,
                                          int64_t n_test, NorvaneRoutineError* err);
/* out (n x n_test, column-major) <- K(X, X_test): (training j, test i) at i * n + j */
uint8_t norvane_ref_fill_cross_covariance(int64_t h, float* out, const float* x_test,
                                          int64_t n_test, NorvaneRoutineError* err);

/* ---- mixed continuous and categorical routines ---------------------------
 *
 * K_mixed(i, j) = k_rbf(x_i, x_j) * prod_v C_v[c_v(i), c_v(j)], v < num_cat_vars.
 * codes: variable-major int32 (point i, variable v at v * n + i); corr: the
 * packed row-major matrices, variable v's L_v x L_v matrix at offsets[v];
 * levels: L_v. Every call reads the matrices it is given (a derivative block
 * in their place gives the derivative's product). Codes outside [0, L_v),
 * level counts below 1 and negative offsets fail the call. */

/* out <- (K_mixed + noise) in */
uint8_t norvane_ref_mixed_forward_matvec(int64_t h, float* out, const float* in,
                                         const int32_t* codes, const float* corr,
                                         const int32_t* offsets, const int32_t* levels,
                                         int64_t num_cat_vars, int64_t num_cols, float noise,
                                         NorvaneRoutineError* err);
/* out: P blocks (dK_mixed/dtheta_p) in, parameter p at p * n * num_cols */
uint8_t norvane_ref_mixed_fused_gradient_matvec(int64_t h, float* out, const float* in,
                                                const int32_t* codes, const float* corr,
                                                const int32_t* offsets, const int32_t* levels,
                                                int64_t num_cat_vars, int64_t num_cols,
                                                NorvaneRoutineError* err);
/* out (n_test x num_cols) <- K_mixed(X_test, X) v */
uint8_t norvane_ref_mixed_cross_matvec(int64_t h, float* out, const float* x_test,
                                       const float* v, const int32_t* test_codes,
                                       const int32_t* train_codes, const float* corr,
                                       const int32_t* offsets, const int32_t* levels,
                                       int64_t num_cat_vars, int64_t n_test, int64_t num_cols,
                                       NorvaneRoutineError* err);
/* out[i] <- K_mixed(i, i) */
uint8_t norvane_ref_mixed_extract_diagonal(int64_t h, float* out, const int32_t* codes,
                                           const float* corr, const int32_t* offsets,
                                           const int32_t* levels, int64_t num_cat_vars,
                                           NorvaneRoutineError* err);
/* Stores K_mixed densely for these categorical values (until the next
 * update_params); products with exactly these values then use it. */
uint8_t norvane_ref_mixed_materialize(int64_t h, const int32_t* codes, const float* corr,
                                      const int32_t* offsets, const int32_t* levels,
                                      int64_t num_cat_vars, NorvaneRoutineError* err);

/* Multi-output routines over blocks of num_cols task-major vectors of
 * n * num_tasks values (vector c, task t, point j at c*n*T + t*n + j);
 * task_matrix: T x T row-major; the object's own noise plays no part.
 * out <- outputscale (B (x) K) in + task_noise[t] in */
uint8_t norvane_ref_kronecker_forward_matvec(int64_t h, float* out, const float* in,
                                             const float* task_matrix, const float* task_noise,
                                             int64_t num_cols, int64_t num_tasks,
                                             float outputscale, NorvaneRoutineError* err);
/* out: P + 1 blocks of n*T*num_cols values: outputscale (B (x) dK/dtheta_p) in
 * for p < P, then (B (x) K) in */
uint8_t norvane_ref_kronecker_gradient_matvec(int64_t h, float* out, const float* in,
                                              const float* task_matrix, int64_t num_cols,
                                              int64_t num_tasks, float outputscale,
                                              NorvaneRoutineError* err);

#ifdef __cplusplus
}
#endif

#endif
