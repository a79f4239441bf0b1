// The per-hop path runs on the audio device thread: it must not allocate.
#include "core/spectral_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/allocation_counter.h"
#include "core/engine_test_support.h"

namespace nelvaro {
namespace {

using Vector = SpectralProcessor::Vector;

TEST(SpectralProcessorAllocation, TheCounterSeesHeapAllocations)
{
    // The counter only works when allocation hooks are built in. Otherwise the test is skipped
    // instead of passing vacuously.
    if (!test::ScopedAllocationCounter::active())
        GTEST_SKIP() << "no allocation hooks in sanitizer builds";
    test::ScopedAllocationCounter counter;
    std::vector<float>* v = new std::vector<float>(1000);
    Vector e = Vector::Zero(1000);
    const std::size_t seen = counter.count();
    delete v;
    // The new vector object and its buffer make two allocations, and Eigen's Zero adds a third. At
    // least 2 proves the hooks see allocations made by new.
    EXPECT_GE(seen, 2u);
    EXPECT_EQ(e.size(), 1000);
}

TEST(SpectralProcessorAllocation, ProcessStreamingAllocatesNothing)
{
    if (!test::ScopedAllocationCounter::active())
        GTEST_SKIP() << "no allocation hooks in sanitizer builds";
    // The two sets differ in noise profile and output gain, so each schedule switch changes the
    // gains.
    ParameterSet quiet = test::default_set(), loud = test::default_set();
    loud.noise_profile_db.fill(10.0f);
    loud.output_gain_db = 3.0f;

    // The history lengths 3, 0 and 1 take different paths through the history ring.
    const int histories[] = {3, 0, 1};
    for (int history : histories)
    {
        SCOPED_TRACE(history);
        SpectralProcessor p(44100, history);
        // The schedule is built before any counter exists, so its allocations are not counted.
        for (int block = 0; block < 8; ++block)
            p.add_parameters(block * 2048, block % 2 == 0 ? quiet : loud);

        const std::vector<float> input = test::white_noise(256 * 40, 0.5f, 3u);
        // All buffers are sized up front. Because out already holds 256 values, the resize inside
        // process_streaming has nothing to allocate.
        Vector hop(256), short_hop(100), out(256);
        std::size_t allocations = 0;
        for (int h = 0; h < 40; ++h)
        {
            for (int i = 0; i < 256; ++i)
                hop[i] = input[static_cast<std::size_t>(h * 256 + i)];
            for (int i = 0; i < 100; ++i)
                short_hop[i] = hop[i];
            // The reset and re-scheduling happen before the counter is created, so any allocation
            // they make is allowed.
            if (h == 20)
            {
                // A seek: reset, position, and a new schedule, outside the hop path.
                p.reset();
                p.sample_position = 4096;
                p.add_parameters(0, loud);
                p.add_parameters(8192, quiet);
            }
            // The counter lives only for this loop body. It covers seek, set_threshold_offset and
            // process_streaming, the calls the playback makes between hops.
            test::ScopedAllocationCounter counter;
            // The playback's operations between hops: a seek that keeps the
            // schedule, and the strength as a threshold offset.
            if (h == 30)
                p.seek(6000);
            p.set_threshold_offset(h % 3 == 0 ? 0.0f : 2.5f * static_cast<float>(h % 4));
            // Every fifth hop passes 100 samples to cover the short-hop path.
            p.process_streaming(h % 5 == 4 ? short_hop : hop, out);
            allocations += counter.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(out.size(), 256);
    }
}

} // namespace
} // namespace nelvaro
