/*
 * Marks the C entry points for export with default visibility under GCC-compatible compilers and
 * gives them C linkage in C++.
 */
#ifndef LUMARIS_NATIVE_EXPORT_H
#define LUMARIS_NATIVE_EXPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define LUMARIS_EXPORT __attribute__((visibility("default")))
#else
#define LUMARIS_EXPORT
#endif

#ifdef __cplusplus
#define LUMARIS_EXTERN_C_BEGIN extern "C" {
#define LUMARIS_EXTERN_C_END }
#else
#define LUMARIS_EXTERN_C_BEGIN
#define LUMARIS_EXTERN_C_END
#endif

#endif
