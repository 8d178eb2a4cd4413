/* The polyphase stage's filter table: per row a Kaiser beta (-1: estimate)
 * and three entries, [0] the kernel without coefficient interpolation with
 * its fixed tap count (0: design-dependent), [1] and [2] the interpolating
 * kernels with the base number of phase bits as scalar.  Rows 0-5 serve
 * down-sampling without a decimating pre-stage (modes 1-6), rows 6-11
 * down-sampling with it, rows 12-18 up-sampling (modes 0-6). */
#ifndef NKI_DSP_RATE_POLY_FIR_H
#define NKI_DSP_RATE_POLY_FIR_H

namespace nki_rate
{

/* A kernel: its fixed tap count (0: the stage's n) and coefficient
 * interpolation order; order -1 marks an empty entry. */
struct poly_kernel_t {
    int taps;
    int order;
};

constexpr poly_kernel_t none{0, -1}, vpoly0{0, 0}, vpoly1{0, 1}, vpoly2{0, 2}, vpoly3{0, 3},
    U100_0{42, 0}, u100_0{11, 0}, u100_1{11, 1}, u100_2{11, 2};

struct poly_fir1_t {
    float scalar;
    poly_kernel_t fn;
};

struct poly_fir_t {
    double beta;
    poly_fir1_t interp[3];
};

inline constexpr poly_fir_t poly_firs[] = {
    {-1, {{0, vpoly0}, {7.2f, vpoly1}, {5.0f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.4f, vpoly1}, {6.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.4f, vpoly1}, {7.8f, vpoly2}}},
    {-1, {{0, vpoly0}, {13.6f, vpoly1}, {9.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.5f, vpoly2}, {8.4f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.85f, vpoly2}, {9.0f, vpoly3}}},
    {-1, {{0, vpoly0}, {8.0f, vpoly1}, {5.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {8.6f, vpoly1}, {5.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.6f, vpoly1}, {6.75f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.6f, vpoly1}, {8.6f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.6f, vpoly2}, {7.6f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.4f, vpoly2}, {8.65f, vpoly3}}},
    {10.62, {{42, U100_0}, {0, none}, {0, none}}},
    {11.28, {{11, u100_0}, {8, u100_1}, {6, u100_2}}},
    {-1, {{0, vpoly0}, {9, vpoly1}, {6, vpoly2}}},
    {-1, {{0, vpoly0}, {11, vpoly1}, {7, vpoly2}}},
    {-1, {{0, vpoly0}, {13, vpoly1}, {8, vpoly2}}},
    {-1, {{0, vpoly0}, {10, vpoly2}, {8, vpoly3}}},
    {-1, {{0, vpoly0}, {12, vpoly2}, {9, vpoly3}}},
};

} // namespace nki_rate
#endif
