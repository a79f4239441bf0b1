/*
 * Tests SpectralProcessor end to end, which takes hops of up to 256 samples and always returns
 * 256. It covers the fixed latency, unity pass-through, output gain, errors, short hops, reset,
 * seek, threshold offset, moves, concurrent construction and denormals. Parameter sets are
 * scheduled by sample position with add_parameters before processing. Many tests feed two
 * processors the same input and require equal output, proving that one operation matches a longer
 * route to the same state. The tests read internal members such as sample_position, input_window
 * and band_gain_db directly.
 */
#include "core/spectral_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/engine_test_support.h"

namespace nelvaro {
namespace {

using Vector = SpectralProcessor::Vector;

// Feeds `input` hop by hop (zero-padded to whole hops plus `extra` hops) and
// returns everything the processor put out.
std::vector<float> run(SpectralProcessor& p, const std::vector<float>& input, int extra_hops)
{
    // Rounds up to whole hops: 300 samples with extra_hops 2 give 2 + 2 = 4 hops.
    const std::size_t hops = (input.size() + 255) / 256 + static_cast<std::size_t>(extra_hops);
    std::vector<float> out;
    Vector in(256), o(256);
    for (std::size_t h = 0; h < hops; ++h)
    {
        for (int i = 0; i < 256; ++i)
        {
            const std::size_t j = h * 256 + static_cast<std::size_t>(i);
            in[i] = j < input.size() ? input[j] : 0.0f;
        }
        p.process_streaming(in, o);
        out.insert(out.end(), o.data(), o.data() + 256);
    }
    return out;
}

TEST(SpectralProcessor, ImpulseComesOutAfterTheLatency)
{
    // The latency is 768 + 256 * history: 768, 1024 and 1536 for histories 0, 1 and 3. A negative
    // history behaves like 0.
    const std::pair<int, int> cases[] = {{3, 1536}, {0, 768}, {-1, 768}, {1, 1024}};
    for (const auto& [history, latency] : cases)
    {
        SCOPED_TRACE(history);
        EXPECT_EQ(SpectralProcessor::latency(history), latency);
        SpectralProcessor p(44100, history);
        p.add_parameters(0, test::unity_set());
        std::vector<float> impulse(256, 0.0f);
        impulse[0] = 1.0f;
        // One input hop plus 9 extra gives 2560 output samples, enough to reach sample 1536.
        const std::vector<float> out = run(p, impulse, 9);
        for (std::size_t j = 0; j < out.size(); ++j)
            EXPECT_NEAR(out[j], j == static_cast<std::size_t>(latency) ? 1.0f : 0.0f, 2e-6f) << "sample " << j;
        // With the unity set no band is ever cut, so every band gain stays at exactly 0 dB.
        for (int b = 0; b < 27; ++b)
            EXPECT_EQ(p.band_gain_db[b], 0.0f);
    }
}

TEST(SpectralProcessor, UnityGainReproducesTheDelayedInput)
{
    // The rates include 8000 and 192000 to cover the extremes.
    for (int rate : {44100, 48000, 8000, 192000})
    {
        SCOPED_TRACE(rate);
        SpectralProcessor p(rate, 3);
        p.add_parameters(0, test::unity_set());
        const std::vector<float> input = test::white_noise(256 * 20, 0.8f, 7u);
        const std::vector<float> out = run(p, input, 7);
        for (std::size_t j = 0; j < out.size(); ++j)
        {
            // Outside the delayed copy of the input, the output must be zero.
            const float expected = j >= 1536 && j - 1536 < input.size() ? input[j - 1536] : 0.0f;
            ASSERT_NEAR(out[j], expected, 2e-6f) << "sample " << j;
        }
    }
}

TEST(SpectralProcessor, OutputGainScalesTheOutput)
{
    SpectralProcessor p(44100, 3);
    ParameterSet s = test::unity_set();
    s.output_gain_db = -6.0f;
    p.add_parameters(0, s);
    const std::vector<float> input = test::white_noise(256 * 12, 0.5f, 3u);
    const std::vector<float> out = run(p, input, 6);
    // -6 dB is 10^(-6/20) = 10^(-0.3), about 0.501.
    const float g = std::pow(10.0f, -0.3f);
    for (std::size_t j = 1536; j < input.size() + 1536; ++j)
        ASSERT_NEAR(out[j], input[j - 1536] * g, 2e-6f) << "sample " << j;
}

TEST(SpectralProcessor, FirstLookAheadOutputsAreSilentAfterConstructionAndReset)
{
    SpectralProcessor p(44100, 3);
    p.add_parameters(0, test::default_set());
    const std::vector<float> loud = test::white_noise(256 * 3, 1.0f, 11u);
    for (int round = 0; round < 2; ++round)
    {
        // Three hops come to 768 samples, all within the 1536-sample latency, so the output must
        // be exact zeros. That holds only if the window, overlap and history start out cleared.
        const std::vector<float> out = run(p, loud, 0);
        for (float v : out)
            ASSERT_EQ(v, 0.0f) << "round " << round;
        run(p, test::white_noise(256 * 5, 1.0f, 12u), 0);
        p.reset();
        // Reset empties the schedule, so a set has to be added again before the second round.
        p.add_parameters(0, test::default_set());
    }
}

TEST(SpectralProcessor, TooLargeInputThrowsAndChangesNothing)
{
    SpectralProcessor a(44100, 3), b(44100, 3);
    a.add_parameters(0, test::default_set());
    b.add_parameters(0, test::default_set());
    const std::vector<float> input = test::white_noise(256 * 6, 0.5f, 5u);
    run(a, input, 0);
    run(b, input, 0);

    // This hop is 257 samples, one more than the 256 accepted.
    const Vector big = Vector::Ones(257);
    Vector out = Vector::Constant(256, 42.0f);
    try
    {
        a.process_streaming(big, out);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "streaming_input_buffer is too large");
    }
    // The throw happens before anything is touched: position, output, window, overlap and history
    // index all match the twin that never saw the call.
    EXPECT_EQ(a.sample_position, 256 * 6);
    EXPECT_EQ(out, Vector::Constant(256, 42.0f));
    EXPECT_EQ(a.input_window, b.input_window);
    EXPECT_EQ(a.overlap_add, b.overlap_add);
    EXPECT_EQ(a.history_index, b.history_index);

    // Everything that follows is identical to a processor that never saw the error.
    const std::vector<float> more = test::white_noise(256 * 6, 0.5f, 6u);
    EXPECT_EQ(run(a, more, 3), run(b, more, 3));
}

TEST(SpectralProcessor, OutputIsResizedTo256)
{
    // An empty, shorter or longer output vector is always resized to 256.
    for (Eigen::Index size : {0, 10, 512})
    {
        SpectralProcessor p(44100, 3);
        Vector in = Vector::Zero(256), out = Vector::Constant(size, 1.0f);
        p.process_streaming(in, out);
        EXPECT_EQ(out.size(), 256);
    }
    // In place with a short hop: the input is read before the vector is resized.
    SpectralProcessor p(44100, 0), q(44100, 0);
    p.add_parameters(0, test::unity_set());
    q.add_parameters(0, test::unity_set());
    Vector v = Vector::Constant(100, 0.25f), w = v, wo;
    for (int hop = 0; hop < 5; ++hop)
    {
        // v serves as both input and output. The result must match the same 100 samples processed
        // out of place.
        p.process_streaming(v, v);
        q.process_streaming(w, wo);
        ASSERT_EQ(v, wo);
        // After the call v holds 256 samples, so it is refilled with the 100-sample hop.
        v = Vector::Constant(100, 0.25f);
    }
}

TEST(SpectralProcessor, ShortHopActsLikeAZeroPaddedHop)
{
    SpectralProcessor a(44100, 3), b(44100, 3);
    a.add_parameters(0, test::default_set());
    b.add_parameters(0, test::default_set());
    const std::vector<float> input = test::white_noise(100 * 12, 0.5f, 9u);
    Vector out_a, out_b;
    for (int hop = 0; hop < 12; ++hop)
    {
        Vector short_hop(100), padded = Vector::Zero(256);
        for (int i = 0; i < 100; ++i)
            short_hop[i] = padded[i] = input[static_cast<std::size_t>(hop * 100 + i)];
        a.process_streaming(short_hop, out_a);
        b.process_streaming(padded, out_b);
        ASSERT_EQ(out_a.size(), 256);
        ASSERT_EQ(out_a, out_b) << "hop " << hop;
        // The position advances by the samples actually passed, 100 per call, not by 256.
        EXPECT_EQ(a.sample_position, 100 * (hop + 1));
    }
}

TEST(SpectralProcessor, ResetRestoresTheInitialStateAndSeekSetsThePosition)
{
    ParameterSet first = test::default_set(), at_seek = test::default_set(), next = test::default_set(),
                 later = test::default_set();
    first.threshold_db = 1.0f;
    at_seek.threshold_db = 2.0f;
    next.threshold_db = 3.0f;
    later.threshold_db = 4.0f;

    SpectralProcessor p(44100, 3);
    p.add_parameters(0, first);
    run(p, test::white_noise(256 * 8, 0.5f, 1u), 0);
    p.reset();
    EXPECT_TRUE(p.parameters.empty());
    EXPECT_EQ(p.sample_position, 0);
    EXPECT_EQ(p.history_index, 0);
    // Reset clears the schedule, position, history index and band gains, but it keeps the last set
    // in force.
    EXPECT_EQ(p.current_parameters.threshold_db, 1.0f); // kept
    for (int b = 0; b < 27; ++b)
        EXPECT_EQ(p.band_gain_db[b], 0.0f);

    // After a seek the next frame looks its set up at the seek position, the following one hop later.
    p.sample_position = 44100;
    for (const auto& [pos, set] : {std::pair<std::int64_t, ParameterSet>{0, first}, {44100, at_seek},
                                   {44356, next}, {60000, later}})
        p.add_parameters(pos, set);
    Vector hop = Vector::Zero(256), out;
    p.process_streaming(hop, out);
    // The hop at 44100 finds the entry there exactly. The next hop starts at 44356, which is 44100
    // + 256, and finds `next`.
    EXPECT_EQ(p.current_parameters.threshold_db, 2.0f);
    EXPECT_EQ(p.sample_position, 44356);
    p.process_streaming(hop, out);
    EXPECT_EQ(p.current_parameters.threshold_db, 3.0f);

    // After reset the signal path behaves exactly like a new processor's.
    SpectralProcessor fresh(44100, 3);
    p.reset();
    p.add_parameters(0, test::default_set());
    fresh.add_parameters(0, test::default_set());
    const std::vector<float> input = test::white_noise(256 * 10, 0.5f, 2u);
    // After reset and the same schedule, the output matches a new processor sample for sample.
    EXPECT_EQ(run(p, input, 4), run(fresh, input, 4));
}

// Three sets with different thresholds and times at 0, 4,096 and 9,000.
void schedule_three(SpectralProcessor& p, float threshold_shift = 0.0f)
{
    // All three sets share one attack time but differ in profile and threshold, so a switch
    // between them changes the output.
    ParameterSet a = test::default_set(), b = test::default_set(), c = test::default_set();
    a.noise_profile_db.fill(-30.0f);
    b.noise_profile_db.fill(-24.5f);
    c.noise_profile_db.fill(-36.25f);
    a.threshold_db = 0.3f;
    b.threshold_db = -1.7f;
    c.threshold_db = 2.9f;
    a.attack_ms = b.attack_ms = c.attack_ms = 7.0f;
    for (const auto& [position, set] : {std::pair<std::int64_t, ParameterSet>{0, a}, {4096, b}, {9000, c}})
    {
        ParameterSet shifted = set;
        shifted.threshold_db += threshold_shift;
        p.add_parameters(position, shifted);
    }
}

TEST(SpectralProcessor, SeekRestartsLikeResetWithTheScheduleKept)
{
    // Against the long way: reset, the position set by hand, the schedule's
    // tail from the last entry at or before the position scheduled again.
    const std::vector<float> input = test::white_noise(256 * 12, 0.5f, 5u);
    for (const std::int64_t position : {std::int64_t{0}, std::int64_t{100}, std::int64_t{4096}, std::int64_t{6000},
                                        std::int64_t{20000}})
    {
        SCOPED_TRACE(position);
        SpectralProcessor seeking(44100, 3), by_hand(44100, 3);
        schedule_three(seeking);
        schedule_three(by_hand);
        run(seeking, test::white_noise(256 * 6, 0.5f, 4u), 0);
        run(by_hand, test::white_noise(256 * 6, 0.5f, 4u), 0);
        const ParameterTimeline schedule = seeking.parameters;

        seeking.seek(position);
        EXPECT_EQ(seeking.sample_position, position);
        // A seek keeps the full schedule. Only the processing state restarts.
        EXPECT_EQ(seeking.parameters.size(), schedule.size()); // nothing dropped or added
        by_hand.reset();
        by_hand.sample_position = position;
        // upper_bound then one step back finds the last entry at or before the position. For 6000
        // this steps from 9000 back to 4096, so 4096 and 9000 are re-added. For 20000 it steps
        // from end to 9000. For 0 and 100 it lands on 0.
        auto from = schedule.upper_bound(position);
        // If no entry lay at or before the position, every entry would be re-added from the first.
        if (from != schedule.begin())
            --from;
        for (auto entry = from; entry != schedule.end(); ++entry)
            by_hand.add_parameters(entry->first, entry->second);

        EXPECT_EQ(run(seeking, input, 4), run(by_hand, input, 4));
        EXPECT_EQ(seeking.current_parameters.threshold_db, by_hand.current_parameters.threshold_db);
    }
}

TEST(SpectralProcessor, ThresholdOffsetActsAsIfScheduledWithItAndLeavesTheScheduleAlone)
{
    // Hops at 0, 256, ... land on, before and between the entries; a seek to
    // 3,000 puts every later hop between entries.
    const std::vector<float> input = test::white_noise(256 * 48, 0.5f, 6u);
    // The offsets include zero, negative and large values.
    for (const float offset : {0.0f, 3.7f, -5.3f, 12.1f})
    {
        SCOPED_TRACE(offset);
        SpectralProcessor offset_engine(44100, 3), shifted_schedule(44100, 3);
        schedule_three(offset_engine);
        schedule_three(shifted_schedule, offset);
        const ParameterTimeline schedule = offset_engine.parameters;
        // The offset must act like a schedule whose thresholds are all shifted by it, both from
        // the start and after a seek.
        offset_engine.set_threshold_offset(offset);
        EXPECT_EQ(offset_engine.threshold_offset(), offset);

        EXPECT_EQ(run(offset_engine, input, 0), run(shifted_schedule, input, 0));
        offset_engine.seek(3000);
        shifted_schedule.seek(3000);
        EXPECT_EQ(run(offset_engine, input, 0), run(shifted_schedule, input, 0));
        EXPECT_EQ(offset_engine.current_parameters.threshold_db, shifted_schedule.current_parameters.threshold_db);

        ASSERT_EQ(offset_engine.parameters.size(), schedule.size());
        for (const auto& [position, set] : schedule)
            EXPECT_EQ(offset_engine.parameters.at(position).threshold_db, set.threshold_db);
        offset_engine.reset();
        // Reset keeps the offset along with the current set.
        EXPECT_EQ(offset_engine.threshold_offset(), offset); // kept
    }
}

TEST(SpectralProcessor, ApplyHannWindow)
{
    Vector in = Vector::Ones(1024), out = Vector::Constant(512, 3.0f);
    // A 1024-sample input does not match a 512-sample output, so the call returns false and leaves
    // the output as it was.
    EXPECT_FALSE(SpectralProcessor::apply_hann_window(in, out));
    EXPECT_EQ(out, Vector::Constant(512, 3.0f));

    Vector four = Vector::Ones(4);
    EXPECT_TRUE(SpectralProcessor::apply_hann_window(four, four));
    // For N = 4 the window is 0.5(1 - cos(2 pi i / 4)): 0, 0.5, 1, 0.5. This is the periodic form,
    // whose last value is not 0.
    EXPECT_FLOAT_EQ(four[0], 0.0f);
    EXPECT_FLOAT_EQ(four[1], 0.5f);
    EXPECT_FLOAT_EQ(four[2], 1.0f);
    EXPECT_FLOAT_EQ(four[3], 0.5f);
}

TEST(SpectralProcessor, MovingTransfersTheWholeState)
{
    SpectralProcessor a(44100, 3), twin(44100, 3);
    a.add_parameters(0, test::default_set());
    twin.add_parameters(0, test::default_set());
    const std::vector<float> input = test::white_noise(256 * 8, 0.5f, 4u);
    run(a, input, 0);
    run(twin, input, 0);

    SpectralProcessor b(std::move(a));
    // The move leaves the source with no schedule, FFT, filterbank, window or history.
    EXPECT_TRUE(a.parameters.empty());
    EXPECT_FALSE(a.fft.valid());
    EXPECT_EQ(a.filterbank.analysis.size(), 0);
    EXPECT_EQ(a.input_window.size(), 0);
    EXPECT_TRUE(a.magnitude_history.empty());
    EXPECT_EQ(b.sample_position, twin.sample_position);

    const std::vector<float> more = test::white_noise(256 * 6, 0.5f, 8u);
    EXPECT_EQ(run(b, more, 2), run(twin, more, 2));

    // Move assignment, and a moved-from processor is harmless: it outputs silence.
    SpectralProcessor c(8000, 0);
    c = std::move(b);
    EXPECT_TRUE(b.parameters.empty());
    EXPECT_FALSE(b.fft.valid());
    // Move assignment replaces everything, including the 8000 Hz rate c was built with.
    EXPECT_EQ(c.sample_rate, 44100);
    EXPECT_EQ(run(c, more, 1), run(twin, more, 1));
    const std::vector<float> silent = run(b, more, 0);
    for (float v : silent)
        EXPECT_EQ(v, 0.0f);
}

TEST(SpectralProcessor, InvalidSampleRateThrows)
{
    // A rate of 0 or below is rejected with invalid_argument.
    EXPECT_THROW(SpectralProcessor(0, 3), std::invalid_argument);
    EXPECT_THROW(SpectralProcessor(-1, 3), std::invalid_argument);
}

} // namespace
} // namespace nelvaro

namespace nelvaro {
namespace {

// Eight threads each build and run ten processors at the same time. Every result must equal that
// of a processor built alone, so whatever setup the constructor does must give identical engines
// under concurrency. Each thread writes only its own results[t].
TEST(SpectralProcessor, EnginesBuiltOnSeveralThreadsAtOnceAgree)
{
    const std::vector<float> input = test::white_noise(256 * 8, 0.5f, 13u);
    SpectralProcessor single(44100, 3);
    single.add_parameters(0, test::default_set());
    const std::vector<float> expected = run(single, input, 2);

    std::vector<std::vector<float>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
            {
                SpectralProcessor p(44100, 3);
                p.add_parameters(0, test::default_set());
                results[t] = run(p, input, 2);
            }
        });
    for (auto& th : threads)
        th.join();
    for (const auto& r : results)
        EXPECT_EQ(r, expected);
}

} // namespace
} // namespace nelvaro

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>

namespace nelvaro {
namespace {

TEST(SpectralProcessor, DeepAttenuationGivesNoDenormalsAndLeavesTheFpuModeAlone)
{
    // The default set pulls a very quiet signal down by more than 500 dB.
    SpectralProcessor p(44100, 3);
    ParameterSet s = test::default_set();
    // An attack of 0 lets the gains fall to their deep target at once rather than ramping toward
    // it.
    s.attack_ms = 0.0f;
    p.add_parameters(0, s);
    // MXCSR holds the SSE flush-to-zero and denormals-are-zero bits. Comparing it before and after
    // shows that processing leaves the caller's floating-point mode unchanged.
    const unsigned int csr = _mm_getcsr();
    const std::vector<float> out = run(p, test::white_noise(256 * 12, 1e-8f, 17u), 0);
    EXPECT_EQ(_mm_getcsr(), csr);
    for (float v : out)
        ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
    // The last output spectrum must be free of subnormals as well, not just the time-domain
    // output.
    for (int k = 0; k < 513; ++k)
    {
        ASSERT_NE(std::fpclassify(p.output_spectrum[k].real()), FP_SUBNORMAL) << "bin " << k;
        ASSERT_NE(std::fpclassify(p.output_spectrum[k].imag()), FP_SUBNORMAL) << "bin " << k;
    }
    for (int b = 0; b < 27; ++b)
        EXPECT_LT(p.band_gain_db[b], -500.0f);
}

} // namespace
} // namespace nelvaro
#endif
