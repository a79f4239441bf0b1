/*
 * Tests RealFft, a real-input transform with a time buffer of N floats and a spectrum of N/2 + 1
 * complex bins. Both forward and inverse are unscaled, so a round trip multiplies every sample by
 * N. The file also checks which sizes use stored plans, what a move leaves behind, and that sizes
 * 0 and 1023 throw.
 */
#include "core/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace nelvaro {
namespace {

TEST(RealFft, ForwardScaleOneAndInverseUnscaled)
{
    RealFft fft(1024);
    ASSERT_TRUE(fft.valid());
    // 1024 real samples give 1024 / 2 + 1 = 513 bins.
    EXPECT_EQ(fft.bins(), 513);
    // 0.25 + cos at bin 5 + sin at bin 40 + the Nyquist pattern.
    for (int n = 0; n < 1024; ++n)
        fft.time_data()[n] = 0.25f + std::cos(6.283185307179586 * 5 * n / 1024) +
                             0.5f * static_cast<float>(std::sin(6.283185307179586 * 40 * n / 1024)) +
                             0.125f * (n % 2 ? -1.0f : 1.0f);
    fft.forward();
    const std::complex<float>* X = fft.frequency_data();
    // The DC term is 0.25 * 1024 = 256. A unit cosine puts N/2 = 512 into its bin. The 0.5 sine
    // gives -0.5 * 512 = -256 on the imaginary part. The alternating ±0.125 lands wholly in the
    // Nyquist bin as 0.125 * 1024 = 128.
    EXPECT_NEAR(X[0].real(), 256.0f, 1e-3f);
    EXPECT_EQ(X[0].imag(), 0.0f);
    EXPECT_NEAR(X[5].real(), 512.0f, 1e-3f);
    EXPECT_NEAR(X[40].imag(), -256.0f, 1e-3f); // sine: negative imaginary part
    EXPECT_NEAR(X[512].real(), 128.0f, 1e-3f);
    EXPECT_EQ(X[512].imag(), 0.0f);
    // Bin 7 carries no component, so its magnitude must be near zero.
    EXPECT_NEAR(std::abs(X[7]), 0.0f, 1e-3f);

    fft.inverse();
    for (int n = 0; n < 1024; ++n)
    {
        const float expected = 0.25f + static_cast<float>(std::cos(6.283185307179586 * 5 * n / 1024)) +
                               0.5f * static_cast<float>(std::sin(6.283185307179586 * 40 * n / 1024)) +
                               0.125f * (n % 2 ? -1.0f : 1.0f);
        // Dividing by 1024 undoes the unscaled round trip.
        ASSERT_NEAR(fft.time_data()[n] / 1024.0f, expected, 1e-5f) << n;
    }
}

TEST(RealFft, StoredPlansServeTheEnginesSizeWhereTheyApply)
{
    RealFft engine_size(1024);
    RealFft other(512);
    // Only the 1024-point size can use stored plans. On x86_64 they also need AVX.
    EXPECT_FALSE(other.uses_stored_plans());
#if defined(__x86_64__)
    // The stored plans use FFTW's AVX codelets.
    if (__builtin_cpu_supports("avx"))
        EXPECT_TRUE(engine_size.uses_stored_plans());
    else
        EXPECT_FALSE(engine_size.uses_stored_plans());
#endif
    RealFft moved(std::move(engine_size));
    // The moved-from object no longer reports stored plans.
    EXPECT_FALSE(engine_size.uses_stored_plans());
}

TEST(RealFft, MoveLeavesTheSourceEmptyAndBadSizesThrow)
{
    RealFft a(64);
    RealFft b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.time_data(), nullptr);
    EXPECT_TRUE(b.valid());
    // A moved-from object has no plan, so these calls must do nothing rather than fail.
    a.forward(); // harmless without a plan
    a.inverse();
    EXPECT_THROW(RealFft(0), std::invalid_argument);
    EXPECT_THROW(RealFft(1023), std::invalid_argument);
}

} // namespace
} // namespace nelvaro
