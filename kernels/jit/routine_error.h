/* C records of the front end's generated routines, shared by the engine and
 * any front end: the error record and the shape record of `describe`.
 *
 * Error record, C layout:
 *
 *   message   malloc'd UTF-8 text of `length` bytes (a trailing NUL is optional)
 *   length    bytes of text
 *   capacity  bytes allocated at `message`
 *   trace     optional trace reference: malloc'd NUL-terminated text, or NULL
 *   has_trace 1 when `trace` is set
 *
 * Ownership: the caller passes a zero-initialised record. A routine that fails
 * fills it and returns 1; the caller then owns both allocations, copies the text
 * and releases them with free(). A routine that succeeds leaves it untouched.
 */
#ifndef NORVANE_KERNELS_JIT_ROUTINE_ERROR_H
#define NORVANE_KERNELS_JIT_ROUTINE_ERROR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NorvaneRoutineError {
    char* message;
    size_t length;
    size_t capacity;
    char* trace;
    uint8_t has_trace;
} NorvaneRoutineError;

/* Shape record of the optional routine
 *
 *   uint8_t describe(int64_t h, NorvaneProviderShape* out, NorvaneRoutineError* err)
 *
 * which fills `out` with what the covariance object of handle `h` is:
 *
 *   n                    training points
 *   dim                  input dimension (columns of each training point)
 *   num_gradient_params  hyperparameters (values of update_params and get_params)
 *   x_ptr                address of the object's n x dim training inputs
 *
 * The engine calls it once for each provider description, before any other
 * routine and before any device work, and refuses the call when the
 * description's "n", "num_gradient_params", "x_ptr" or "dim" (when the
 * description has one) differ from the answer. It returns 1 with the error
 * record filled on failure and 0 on success, like any fallible routine.
 */
typedef struct NorvaneProviderShape {
    int64_t n;
    int64_t dim;
    int64_t num_gradient_params;
    int64_t x_ptr;
} NorvaneProviderShape;

#ifdef __cplusplus
}
#endif

#endif
