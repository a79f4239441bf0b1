#include "core/spectral_kernels.h"

#include "core/filterbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace nelvaro {
namespace {

// Distance in units of the last place between two positive finite floats.
std::int64_t ulps(float a, float b)
{
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return std::llabs(static_cast<std::int64_t>(ia) - ib);
}

TEST(SpectralKernels, DecibelsToGainIsWithinTwoUlpsOfTheExactPower)
{
    // The engine's whole range of bin gains, dB in steps that hit many
    // different reductions and polynomial arguments.
    std::vector<float> db;
    for (double x = -740.0; x <= 760.0; x += 0.0137)
        db.push_back(static_cast<float>(x));
    std::vector<float> gain(db.size());
    kernels::db_to_gain(db.data(), gain.data(), static_cast<int>(db.size()));
    std::int64_t worst = 0;
    for (std::size_t k = 0; k < db.size(); ++k)
    {
        const double exact = std::exp(static_cast<double>(db[k] * 0.115129254649702284f));
        const auto expected = static_cast<float>(exact);
        if (expected < std::numeric_limits<float>::min())
            continue; // below the normal range the engine flushes to zero anyway
        ASSERT_TRUE(std::isfinite(gain[k])) << db[k];
        worst = std::max(worst, ulps(gain[k], expected));
    }
    EXPECT_LE(worst, 2);
}

TEST(SpectralKernels, DecibelsToGainEdgeValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        float db;
        float gain; // NaN: expect NaN
    } cases[] = {
        {0.0f, 1.0f},        // unity gain exactly
        {-0.0f, 1.0f},
        {20.0f, 10.0f},
        {-20.0f, 0.1f},
        {-1620.0f, 0.0f},    // the silence floor of the default set: below every normal float
        {-inf, 0.0f},
        {inf, inf},
        {nan, nan},
    };
    for (const auto& c : cases)
    {
        float out = -1.0f;
        kernels::db_to_gain(&c.db, &out, 1);
        if (std::isnan(c.gain))
            EXPECT_TRUE(std::isnan(out)) << c.db;
        else if (c.gain == 0.0f)
            EXPECT_TRUE(out >= 0.0f && out < std::numeric_limits<float>::min()) << c.db; // 0 once flushed
        else if (std::isinf(c.gain))
            EXPECT_EQ(out, c.gain) << c.db;
        else
            EXPECT_LE(ulps(out, c.gain), 2) << c.db;
    }
}

TEST(SpectralKernels, EveryPositionOfAnArrayIsComputedAlike)
{
    // 513 values: 64 full groups of eight and one value left over, which
    // must come out as it would anywhere else.
    std::vector<float> db(513);
    for (std::size_t k = 0; k < db.size(); ++k)
        db[k] = -60.0f + 0.37f * static_cast<float>(k) - 0.001f * static_cast<float>(k * k);
    std::vector<float> all(db.size());
    kernels::db_to_gain(db.data(), all.data(), static_cast<int>(db.size()));
    for (std::size_t k = 0; k < db.size(); ++k)
    {
        float one = 0.0f;
        kernels::db_to_gain(&db[k], &one, 1);
        ASSERT_EQ(one, all[k]) << k;
    }
}

} // namespace
} // namespace nelvaro

namespace nelvaro {
namespace {

TEST(SpectralKernels, BandLevelsMatchTheDenseProductAndTheLibraryLogarithm)
{
    for (int rate : {8000, 44100, 48000, 192000})
    {
        const Filterbank fb = make_filterbank(rate, 1024);
        // Magnitudes from silence to loud, so levels hit both limits.
        Eigen::VectorXf mag(513);
        for (int k = 0; k < 513; ++k)
            mag[k] = static_cast<float>(std::pow(10.0, (k % 97) / 8.0 - 9.0));
        const Eigen::VectorXf dense = fb.analysis.transpose() * mag;

        std::vector<const float*> columns;
        std::vector<int> first, end;
        for (int b = 0; b < 27; ++b)
        {
            columns.push_back(fb.analysis.col(b).data());
            int lo = 513, hi = 0;
            for (int k = 0; k < 513; ++k)
                if (fb.analysis(k, b) != 0.0f)
                {
                    lo = std::min(lo, k);
                    hi = k + 1;
                }
            first.push_back(hi > 0 ? lo : 0);
            end.push_back(hi);
        }
        std::vector<float> level(27), level_db(27);
        kernels::band_levels_db(columns.data(), first.data(), end.data(), mag.data(), level.data(), level_db.data(), 27);
        for (int b = 0; b < 27; ++b)
        {
            EXPECT_NEAR(level[b], dense[b], 2e-6f * std::abs(dense[b])) << rate << " band " << b;
            const float x = std::min(std::max(dense[b], 1e-12f), 160.0f);
            const float expected = 20.0f * std::log10(x);
            EXPECT_NEAR(level_db[b], expected, 4e-7f * std::abs(expected) + 1e-6f) << rate << " band " << b; // ~3 ulp
        }
    }
}

} // namespace
} // namespace nelvaro
