/* Four doubles as one value, for kernels written four samples at a time:
 * one AVX register in code built for AVX2, two SSE2 registers in the
 * x86-64 baseline, plain doubles elsewhere.  The operations, and so the
 * numbers, are the same in every build but for contraction into fused
 * multiply-adds where the target has them.
 *
 * The helpers always inline, so no v4d crosses a call, and the ABI warning
 * compilers give for 32-byte vectors outside AVX code does not apply: it is
 * silenced for the files that include this. */
#ifndef NKI_DSP_V4D_H
#define NKI_DSP_V4D_H

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

typedef double v4d __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4d load4(const double* p)
{
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store4(double* p, const v4d& v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

#endif
