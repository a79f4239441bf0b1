#include "core/filterbank.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {
namespace {

// Band b's crossfade into band b + 1 starts at b's centre: there b has weight
// 1 and b + 1 weight 0, and one bin higher b + 1 already has weight (when the
// next centre is at least two bins away).
void expect_centres(const Filterbank& fb, const std::vector<int>& centres)
{
    ASSERT_EQ(centres.size(), 27u);
    for (int b = 0; b + 1 < 27; ++b)
    {
        const int c = centres[static_cast<std::size_t>(b)];
        const int next = centres[static_cast<std::size_t>(b + 1)];
        SCOPED_TRACE("band " + std::to_string(b) + " centre " + std::to_string(c));
        EXPECT_EQ(fb.synthesis(c, b), 1.0f);
        EXPECT_EQ(fb.synthesis(c, b + 1), 0.0f);
        if (next - c >= 2)
        {
            EXPECT_GT(fb.synthesis(c + 1, b + 1), 0.0f);
            EXPECT_LT(fb.synthesis(c + 1, b), 1.0f);
        }
    }
}

void expect_rows_sum_to_one_except(const Filterbank& fb, const std::vector<int>& zero_rows)
{
    for (int k = 0; k < fb.synthesis.rows(); ++k)
    {
        const float sum = fb.synthesis.row(k).sum();
        bool zero = false;
        for (int z : zero_rows)
            zero = zero || z == k;
        if (zero)
            EXPECT_EQ(fb.synthesis.row(k).cwiseAbs().sum(), 0.0f) << "bin " << k;
        else
            EXPECT_NEAR(sum, 1.0f, 1e-6f) << "bin " << k;
    }
}

void expect_analysis_columns_normalised(const Filterbank& fb)
{
    for (int b = 0; b < 27; ++b)
    {
        const float s = fb.synthesis.col(b).sum();
        const float a = fb.analysis.col(b).sum();
        if (s > 0.0f)
            EXPECT_NEAR(a, 1.0f, 1e-5f) << "band " << b;
        else
            EXPECT_EQ(a, 0.0f) << "band " << b;
        for (int k = 0; k < fb.analysis.rows(); ++k)
            EXPECT_EQ(fb.analysis(k, b) == 0.0f, fb.synthesis(k, b) == 0.0f);
    }
}

TEST(Filterbank, At44100HasTheBandCentresAndZeroWeightTopBins)
{
    const Filterbank fb = make_filterbank(44100, 1024);
    ASSERT_EQ(fb.synthesis.rows(), 513);
    ASSERT_EQ(fb.synthesis.cols(), 27);
    ASSERT_EQ(fb.analysis.rows(), 513);
    ASSERT_EQ(fb.analysis.cols(), 27);

    expect_centres(fb, {0, 1, 3, 5, 8, 10, 13, 16, 19, 23, 27, 32, 37, 43, 50, 58, 68, 79, 94, 113,
                        136, 163, 199, 249, 319, 400, 476});
    // Bin 0 belongs to band 0 alone.
    EXPECT_EQ(fb.synthesis(0, 0), 1.0f);
    EXPECT_EQ(fb.synthesis.row(0).sum(), 1.0f);
    // The top of band 26 keeps its ones; 511 and 512 carry no weight.
    for (int k = 476; k <= 510; ++k)
        EXPECT_EQ(fb.synthesis(k, 26), 1.0f) << "bin " << k;
    expect_rows_sum_to_one_except(fb, {511, 512});
    expect_analysis_columns_normalised(fb);
}

TEST(Filterbank, At48000HasTheBandCentres)
{
    const Filterbank fb = make_filterbank(48000, 1024);
    expect_centres(fb, {0, 1, 3, 5, 7, 9, 12, 15, 18, 21, 25, 29, 34, 39, 46, 53, 62, 73, 86, 103, 125,
                        150, 183, 229, 293, 368, 458});
    expect_rows_sum_to_one_except(fb, {511, 512});
    expect_analysis_columns_normalised(fb);
}

TEST(Filterbank, CrossfadesFollowTheCubicSmoothstep)
{
    // Between the centres p and c of two neighbouring bands, bin p + k has
    // weight s = (3 - 2x) x^2 with x = k / (c - p - 1) in the upper band and
    // 1 - s in the lower one. Expected values worked out from the band edges
    // outside this code.
    struct Case
    {
        int rate, bin, band;
        float weight;
    };
    const Case cases[] = {
        // 44.1 kHz, bands 19 -> 20 (centres 113 and 136: 23 steps, x = k / 22).
        {44100, 114, 20, 0.0060105189f}, {44100, 114, 19, 0.99398947f},
        {44100, 119, 20, 0.18256950f},   {44100, 119, 19, 0.81743050f},
        {44100, 124, 20, 0.5f},          {44100, 124, 19, 0.5f},
        {44100, 135, 20, 1.0f},          {44100, 135, 19, 0.0f},
        {44100, 136, 20, 1.0f},          {44100, 137, 21, 0.0043240786f},
        // 44.1 kHz, bands 24 -> 25 (centres 319 and 400: x = k / 80).
        {44100, 320, 25, 0.00046484376f}, {44100, 340, 25, 0.17054294f},
        {44100, 360, 25, 0.51874608f},    {44100, 360, 24, 0.48125392f},
        // 44.1 kHz, bands 25 -> 26 (centres 400 and 476: x = k / 75).
        {44100, 401, 26, 0.00052859262f}, {44100, 430, 26, 0.352f}, {44100, 430, 25, 0.648f},
        // One-bin crossfades (u = 1): the previous centre keeps its own band.
        {44100, 0, 0, 1.0f}, {44100, 0, 1, 0.0f}, {44100, 3, 2, 1.0f}, {44100, 3, 3, 0.0f},
        // 8 kHz: band 0 (bins 0-3, centre 1) wraps to band 26; bands 0 -> 1
        // (centres 1 and 8: x = k / 6).
        {8000, 0, 26, 1.0f}, {8000, 1, 0, 1.0f}, {8000, 2, 1, 0.074074082f}, {8000, 2, 0, 0.92592591f},
        {8000, 3, 1, 0.25925928f}, {8000, 4, 1, 0.5f},
    };
    const Filterbank fb44 = make_filterbank(44100, 1024);
    const Filterbank fb8 = make_filterbank(8000, 1024);
    for (const Case& c : cases)
    {
        const Filterbank& fb = c.rate == 44100 ? fb44 : fb8;
        EXPECT_NEAR(fb.synthesis(c.bin, c.band), c.weight, 1e-7f)
            << c.rate << " Hz, bin " << c.bin << ", band " << c.band;
    }

    // Band 20's column sums to 25 (its plateau and both crossfades), so the
    // middle of its lower crossfade carries 0.5 / 25 in the analysis.
    EXPECT_NEAR(fb44.synthesis.col(20).sum(), 25.0f, 1e-5f);
    EXPECT_NEAR(fb44.analysis(124, 20), 0.02f, 1e-8f);
}

TEST(Filterbank, At8000TheLowestCrossfadeWrapsToTheTopBand)
{
    const Filterbank fb = make_filterbank(8000, 1024);
    EXPECT_EQ(fb.synthesis(0, 26), 1.0f);
    EXPECT_EQ(fb.synthesis(0, 0), 0.0f);
    for (int b = 19; b <= 25; ++b)
    {
        EXPECT_EQ(fb.synthesis.col(b).cwiseAbs().sum(), 0.0f) << "band " << b;
        EXPECT_EQ(fb.analysis.col(b).cwiseAbs().sum(), 0.0f) << "band " << b;
    }
    EXPECT_EQ(fb.synthesis.row(512).cwiseAbs().sum(), 0.0f); // Nyquist bin
    expect_analysis_columns_normalised(fb);
}

TEST(Filterbank, At192000EmptyBandsReceiveTheFallingCrossfade)
{
    const Filterbank fb = make_filterbank(192000, 1024);
    EXPECT_EQ(fb.synthesis(0, 1), 1.0f);
    EXPECT_EQ(fb.synthesis(1, 3), 1.0f);
    EXPECT_EQ(fb.synthesis(2, 5), 1.0f);
    EXPECT_EQ(fb.synthesis(4, 8), 1.0f);
    for (int b : {0, 2, 4, 7})
    {
        EXPECT_EQ(fb.synthesis.col(b).cwiseAbs().sum(), 0.0f) << "band " << b;
        EXPECT_EQ(fb.analysis.col(b).cwiseAbs().sum(), 0.0f) << "band " << b;
    }
    expect_analysis_columns_normalised(fb);
}

TEST(Filterbank, InvalidArgumentsThrow)
{
    const std::pair<int, int> cases[] = {{44100, 1023}, {44100, 0}, {44100, -2}, {0, 1024}, {-44100, 1024}};
    for (const auto& [rate, size] : cases)
    {
        try
        {
            (void)make_filterbank(rate, size);
            ADD_FAILURE() << rate << " / " << size << " did not throw";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "make_filterbank: invalid sample_rate or fft_size");
        }
    }
}

TEST(Filterbank, MovingLeavesTheSourceEmpty)
{
    Filterbank a = make_filterbank(44100, 1024);
    Filterbank b(std::move(a));
    EXPECT_EQ(b.analysis.rows(), 513);
    EXPECT_EQ(a.analysis.size(), 0);
    EXPECT_EQ(a.synthesis.size(), 0);

    Filterbank c = make_filterbank(8000, 64);
    c = std::move(b);
    EXPECT_EQ(c.synthesis.rows(), 513);
    EXPECT_EQ(b.analysis.size(), 0);
    EXPECT_EQ(b.synthesis.size(), 0);
}

} // namespace
} // namespace nelvaro
