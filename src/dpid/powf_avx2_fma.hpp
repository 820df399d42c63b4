// powf for eight floats at a time with AVX2 and FMA: the arithmetic of the
// FMA build of glibc 2.36's powf (x86-64), operation for operation, with the
// same tables and polynomial coefficients, so that every result has the bits
// that the C library's powf gives on such a machine. Lanes the fast path does
// not cover (x not a positive normal finite float; y zero, infinite or NaN;
// |y log2 x| >= 126) are recomputed with the C library's powf.
//
// Only call these after checking that the CPU has AVX2 and FMA; whether the
// results really are the C library's is decided in dpid/vector_powf.cpp.
// This header is plain C++ (no intrinsics) and may be included anywhere; the
// definitions live in powf_avx2_fma.cpp, the one file compiled with -mfma.
#pragma once

#include <cstddef>

namespace tresvale::powf_avx2_fma {

// d[e] = powf(d[e], y) for e < n.
void power_in_place(float* d, std::size_t n, float y) noexcept;

// out[e] = powf(x[e], y[e]) for e < n.
void power_pairs(const float* x, const float* y, float* out, std::size_t n) noexcept;

// Whether the tables and constants that the C library's powf reads, at their
// places relative to its code (as in the build re-implemented), hold exactly
// the values this file uses. Call only once `code` is known to be that
// build's powf (dpid/vector_powf.cpp compares its instructions first).
bool library_tables_match(const unsigned char* code) noexcept;

}  // namespace tresvale::powf_avx2_fma
