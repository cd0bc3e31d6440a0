/* Error record of the front end's generated routines, shared by the engine and
 * any front end. C layout:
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

#ifdef __cplusplus
}
#endif

#endif
