/*
 * Tests the block analyser, which feeds each channel of a block to a controller and averages the
 * per-channel results. It checks block lengths per sample rate, that 44.1 kHz channels go to the
 * controller without a copy, resampling to a full 262144-sample block at other rates, a controller
 * reset before every prediction, the exact averaging order, and zero-padding of short blocks.
 * Controllers that record or script their results stand in for a network.
 */
#include "pipeline/analysis/block_analyser.h"
#include "recording_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace nelvaro;
using namespace nelvaro::test;

namespace {

ParameterSet setOf(float base)
{
    ParameterSet p;
    for (std::size_t k = 0; k < num_parameters; ++k)
        p.as_array()[k] = base + 0.1f * static_cast<float>(k);
    return p;
}

bool sameBits(const ParameterSet& a, const ParameterSet& b)
{
    // Compares the bytes, so values that == treats alike, such as 0.0f and -0.0f, count as
    // different.
    return std::memcmp(&a, &b, sizeof(ParameterSet)) == 0;
}

} // namespace

TEST(BlockAnalyser, BlockLengthsFollowTheRate)
{
    // All cases agree with 262144·rate/44100 rounded up, e.g. 48000: 285326.80 → 285327; 8000:
    // 47554.7 → 47555.
    EXPECT_EQ(BlockAnalyser::analysisBlockLength(44100), 262144);
    EXPECT_EQ(BlockAnalyser::analysisBlockLength(48000), 285327);
    EXPECT_EQ(BlockAnalyser::analysisBlockLength(22050), 131072);
    EXPECT_EQ(BlockAnalyser::analysisBlockLength(96000), 570654);
    EXPECT_EQ(BlockAnalyser::analysisBlockLength(8000), 47555);
}

TEST(BlockAnalyser, AtTheNetworkRateTheSamplesThemselvesArePredicted)
{
    auto log = std::make_shared<ControllerLog>();
    BlockAnalyser a(std::make_unique<RecordingController>(log), 44100);
    std::vector<float> left(262144, 0.25f), right(262144, -0.25f);
    const float* chans[] = { left.data(), right.data() };
    a.analyseBlock(chans, 2, 3.5f);
    ASSERT_EQ(log->pointers.size(), 2u);
    // At 44100 the controller receives the caller's own channel pointers, and each call gets the
    // block's gain.
    EXPECT_EQ(log->pointers[0], left.data());
    EXPECT_EQ(log->pointers[1], right.data());
    EXPECT_EQ(log->gains, (std::vector<float>{ 3.5f, 3.5f }));
}

TEST(BlockAnalyser, OtherRatesAreResampledToAFullNetworkBlock)
{
    auto log = std::make_shared<ControllerLog>();
    log->keepInputs = true;
    BlockAnalyser a(std::make_unique<RecordingController>(log), 48000);
    ASSERT_EQ(a.analysisBlockLength(), 285327);
    std::vector<float> ones(285327, 1.0f);
    const float* chans[] = { ones.data() };
    const ParameterSet p = a.analyseBlock(chans, 1, 0.0f);
    ASSERT_EQ(log->inputs.size(), 1u);
    // At 48 kHz the controller sees the analyser's resampled buffer instead of the caller's
    // samples.
    EXPECT_NE(log->pointers[0], ones.data());
    // All 262,144 samples carry the resampled signal (no zero tail).
    EXPECT_EQ(p.noise_profile_db[2], 262144.0f);
    EXPECT_NEAR(log->inputs[0][131072], 1.0f, 0.01f);
}

TEST(BlockAnalyser, ResetsBeforeEveryPrediction)
{
    auto log = std::make_shared<ControllerLog>();
    BlockAnalyser a(std::make_unique<RecordingController>(log), 44100);
    std::vector<float> x(262144, 0.0f);
    const float* chans[] = { x.data(), x.data(), x.data() };
    a.analyseBlock(chans, 3, 0.0f);
    a.analyseBlock(chans, 1, 0.0f);
    // Three channels and then one give four reset/predict pairs, so no controller state passes
    // from one channel to the next.
    EXPECT_EQ(log->calls, (std::vector<std::string>{ "reset", "predict", "reset", "predict", "reset", "predict",
                                                     "reset", "predict" }));
}

TEST(BlockAnalyser, ChannelsAreAveragedValueByValue)
{
    const ParameterSet A = setOf(1.0f), B = setOf(-7.3f), C = setOf(100.7f);
    std::vector<float> x(262144, 0.0f);
    const float* chans[] = { x.data(), x.data(), x.data() };

    BlockAnalyser mono(std::make_unique<ScriptedController>(std::vector<ParameterSet>{ A }), 44100);
    EXPECT_TRUE(sameBits(mono.analyseBlock(chans, 1, 0.0f), A));

    BlockAnalyser stereo(std::make_unique<ScriptedController>(std::vector<ParameterSet>{ A, B }), 44100);
    const ParameterSet s = stereo.analyseBlock(chans, 2, 0.0f);
    BlockAnalyser three(std::make_unique<ScriptedController>(std::vector<ParameterSet>{ A, B, C }), 44100);
    const ParameterSet t = three.analyseBlock(chans, 3, 0.0f);
    for (std::size_t k = 0; k < num_parameters; ++k)
    {
        // Exact equality requires this order: sum the channels left to right, then multiply by the
        // reciprocal of the count rather than divide.
        EXPECT_EQ(s.as_array()[k], (A.as_array()[k] + B.as_array()[k]) * 0.5f) << k;
        EXPECT_EQ(t.as_array()[k], ((A.as_array()[k] + B.as_array()[k]) + C.as_array()[k]) * (1.0f / 3.0f)) << k;
    }
}

TEST(BlockAnalyser, AShortBlockGivenAsItsFramesEqualsTheZeroPaddedBlock)
{
    // The analyser pads a short block itself: the controller sees exactly
    // what a zero-padded full-length block gives, also after a longer short
    // block left samples in its padding buffer.
    for (const int rate : {44100, 48000})
    {
        auto padLog = std::make_shared<ControllerLog>(), shortLog = std::make_shared<ControllerLog>();
        padLog->keepInputs = shortLog->keepInputs = true;
        BlockAnalyser padded(std::make_unique<RecordingController>(padLog), rate);
        BlockAnalyser given(std::make_unique<RecordingController>(shortLog), rate);
        const int length = padded.analysisBlockLength();
        // Descending lengths, so leftovers of the 5000-sample block in the padding buffer would
        // show in the later calls, down to an empty block.
        for (const int n : {5000, 1000, 0})
        {
            std::vector<float> full(static_cast<std::size_t>(length), 0.0f);
            for (int i = 0; i < n; ++i)
                full[static_cast<std::size_t>(i)] = 0.001f * static_cast<float>(i % 700) - 0.2f;
            const std::vector<float> part(full.begin(), full.begin() + n);
            EXPECT_TRUE(sameBits(padded.analyseChannel(full.data(), 1.5f), given.analyseChannel(part.data(), n, 1.5f)))
                << rate << " " << n;
        }
        EXPECT_EQ(padLog->inputs, shortLog->inputs) << rate;
    }
}
