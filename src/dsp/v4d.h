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

/* A kernel built twice, for the x86-64 baseline and for AVX2 with FMA; the
 * loader picks one per machine, so the last bits of a result may differ
 * between machines, never between runs on one.  The sanitizer builds keep
 * the baseline alone. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                             \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NKI_DSP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define NKI_DSP_CLONES
#endif
#define NKI_DSP_INLINE [[gnu::always_inline]] inline

NKI_DSP_INLINE v4d load4(const double* p)
{
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

NKI_DSP_INLINE void store4(double* p, const v4d& v) { __builtin_memcpy(p, &v, sizeof v); }

#endif
