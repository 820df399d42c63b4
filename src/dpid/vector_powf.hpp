// Whether the downscaler may compute its powers with the AVX2 + FMA powf
// (dpid/powf_avx2_fma.hpp) instead of calling the C library's powf once per
// power: only where that function is provably the C library's.
#pragma once

namespace tresvale::dpid_detail {

// True when, for this exponent, the vector powf gives the C library's bits:
//  - the C library is glibc 2.36, whose x86-64 powf has been read instruction
//    by instruction and re-implemented (other versions are not trusted);
//  - the CPU has FMA and AVX2 usable, the test glibc makes before it picks its
//    FMA build of powf (the build re-implemented);
//  - the powf this module calls is that build: its instructions are those of
//    Debian's glibc 2.36 libm.so.6 byte for byte, and the tables it reads hold
//    the values re-implemented (so neither another build of 2.36 nor a powf
//    interposed by another library passes);
//  - a self-check passes: once per process, about 20,000 (x, y) pairs (some
//    960 x for each of 20 exponents: subnormals, values next to 1, both ends
//    of every table interval in several binades, results near overflow and
//    underflow, special operands, a spread of ordinary values) give the C
//    library's bits, and so do the same x for `l` itself (the last few exponents
//    that passed are remembered).
// Thread-safe; the first calls may race. Setting TRESVALE_REPORT_VECTOR_POWF
// in the environment makes the process-wide decision print one line to
// standard error (a testing aid).
bool vector_powf_matches(float l) noexcept;

}  // namespace tresvale::dpid_detail
