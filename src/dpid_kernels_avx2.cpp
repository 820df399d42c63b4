/*
 * Answers avx2_kernels with a null pointer, whatever the job is.
 */
#include "dpid_kernels.hpp"
namespace tresvale::dpid_detail {
const Kernels* avx2_kernels(const Job&) { return nullptr; }
}
