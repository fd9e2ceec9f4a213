// The vector kernels of filter_block, one file per instruction set.
#pragma once
#include <cstdint>

// Outputs of a 64-tap filter whose windows start at window, window + step,
// ... (step 1, 2 or 3), as many of the n as fill whole vectors; returns that
// number. Each equals mac(coeffs, window + j * step, 64) bit for bit.
int FirLanesSse2(const float* coeffs, const float* window, int n, int32_t step, float* out);
int FirLanesAvx2(const float* coeffs, const float* window, int n, int32_t step, float* out);
int FirLanesNeon(const float* coeffs, const float* window, int n, int32_t step, float* out);
