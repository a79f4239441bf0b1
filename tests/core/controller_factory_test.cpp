#include "core/controller.h"
#include "core/embedded_network.h"
#include "core/tflite_controller.h"
#include "support/tflite_fixture_models.h"
#include "support/captured_diagnostics.h"
#include "support/sanitizer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace nelvaro {
namespace {


const std::string fallback_line = "Falling back to default controller.\n";
const std::string delegate_line = "Using XNNPACK delegate (optimized CPU SIMD)\n";

// The resource form: 8-byte little-endian size, then a zlib stream.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& bytes, std::uint64_t size_prefix)
{
    uLongf packed = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> r(8 + packed);
    for (int i = 0; i < 8; ++i)
        r[static_cast<size_t>(i)] = static_cast<std::uint8_t>(size_prefix >> (8 * i));
    EXPECT_EQ(compress2(r.data() + 8, &packed, bytes.data(), static_cast<uLong>(bytes.size()), 9), Z_OK);
    r.resize(8 + packed);
    return r;
}

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& bytes)
{
    return pack(bytes, bytes.size());
}

struct Made
{
    std::unique_ptr<IController> controller;
    std::string out, err; // standard output; own diagnostics but the delegate line
    int delegate_lines = 0;
};

Made make(const std::vector<std::uint8_t>& resource)
{
    ::testing::internal::CaptureStdout();
    test::CapturedDiagnostics diagnostics;
    Made m;
    m.controller = make_controller(resource.data(), resource.size());
    const std::string own = test::own_lines(diagnostics.text());
    m.err = test::without_line(own, delegate_line);
    m.delegate_lines = static_cast<int>((own.size() - m.err.size()) / delegate_line.size());
    m.out = ::testing::internal::GetCapturedStdout();
    return m;
}

void expect_fallback(const Made& m, const std::string& reason)
{
    ASSERT_NE(m.controller, nullptr);
    ASSERT_NE(dynamic_cast<DefaultController*>(m.controller.get()), nullptr) << m.err;
    EXPECT_EQ(m.err, ("Failed to create embedded controller: " + reason + "\n" + fallback_line));
    // The fallback predicts the defaults with the gain subtracted.
    const ParameterSet p = m.controller->predict(nullptr, 1, 5.0f);
    EXPECT_EQ(p.noise_profile_db[0], -65.0f);
    EXPECT_EQ(p.attack_ms, 1000.0f);
}

TEST(ControllerFactory, BuildsTheNetworkControllerFromAResource)
{
    const Made m = make(pack(test::full_interface_model()));
    ASSERT_NE(dynamic_cast<TFLiteController*>(m.controller.get()), nullptr) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_EQ(m.out, ""); // standard output stays clean
#if NELVARO_HAS_XNNPACK
    EXPECT_EQ(m.delegate_lines, 1);
#else
    EXPECT_EQ(m.delegate_lines, 0);
#endif
    std::vector<float> block(model_input_size, 0.0f);
    EXPECT_EQ(m.controller->predict(block.data(), 1, 0.0f).knee_db, 24.0f);
    EXPECT_EQ(m.controller->get_state().size(), 2084u);
}

TEST(ControllerFactory, FallsBackOnBadResources)
{
    const std::vector<std::uint8_t> model = test::full_interface_model();
    const std::vector<std::uint8_t> good = pack(model);

    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    expect_fallback(make(cut), "Failed to decompress embedded model (zlib error -3)");

    std::vector<std::uint8_t> damaged = good;
    damaged[8] ^= 0xff; // zlib header
    expect_fallback(make(damaged), "Failed to decompress embedded model (zlib error -3)");

    // A size prefix too small for what inflates: the output does not fit.
    expect_fallback(make(pack(model, model.size() - 1)), "Failed to decompress embedded model (zlib error -5)");
    // Too large: inflates to less than it claims.
    expect_fallback(make(pack(model, model.size() + 1)),
                    "Embedded model size mismatch: expected " + std::to_string(model.size() + 1)
                        + " bytes, inflated " + std::to_string(model.size()));
    // Implausible sizes are refused before anything is allocated.
    const std::vector<std::uint8_t> huge = pack(model, std::uint64_t(1) << 62);
    expect_fallback(make(huge), "Embedded model has an implausible size of " + std::to_string(std::uint64_t(1) << 62)
                                    + " bytes for a stream of " + std::to_string(huge.size() - 8) + " bytes");
    expect_fallback(make(pack({}, 0)), "Embedded model has an implausible size of 0 bytes for a stream of "
                                           + std::to_string(pack({}, 0).size() - 8) + " bytes");

    const std::string text = "This is not a TensorFlow Lite model, only some text bytes.";
    expect_fallback(make(pack(std::vector<std::uint8_t>(text.begin(), text.end()))),
                    "Failed to load TFLite model from memory buffer");

    expect_fallback(make({}), "No embedded model in this build");
    expect_fallback(make({0x10, 0, 0, 0, 0, 0, 0, 0}), "Embedded model resource is truncated");
}

TEST(ControllerFactory, InterpreterFailuresFallBack)
{
    expect_fallback(make(pack(test::unknown_operator_model())), "Failed to create TFLite interpreter");
    expect_fallback(make(pack(test::mismatched_shapes_model())), "Failed to allocate TFLite tensors");
}

TEST(ControllerFactory, CallsGiveIndependentControllers)
{
    const std::vector<std::uint8_t> resource = pack(test::full_interface_model());
    Made a = make(resource);
    Made b = make(resource);
    auto* ca = dynamic_cast<TFLiteController*>(a.controller.get());
    auto* cb = dynamic_cast<TFLiteController*>(b.controller.get());
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    ASSERT_NE(ca, cb);

    std::vector<std::uint8_t> state = ca->get_state();
    const float value = 2.0f;
    std::memcpy(state.data() + 12, &value, 4); // first float of the first record
    EXPECT_TRUE(ca->set_state(state));
    ca->set_threshold_offset(6.0f);

    std::vector<float> block(model_input_size, 0.0f);
    const ParameterSet pa = ca->predict(block.data(), 1, 0.0f);
    const ParameterSet pb = cb->predict(block.data(), 1, 0.0f);
    EXPECT_EQ(pa.release_ms, 52.0f);
    EXPECT_EQ(pa.threshold_db, 3.0f);
    EXPECT_EQ(pb.release_ms, 50.0f);
    EXPECT_EQ(pb.threshold_db, -3.0f);

    a.controller.reset(); // b lives on without a
    EXPECT_EQ(cb->predict(block.data(), 1, 0.0f).release_ms, 50.0f);
}

// Several controllers for the analysis threads: one unpacked model shared,
// independent states, each predicting what make_controller's does; one
// default controller (with the factory's messages) when the model is bad.
TEST(ControllerFactory, SeveralControllersShareOneModel)
{
    const std::vector<std::uint8_t> resource = pack(test::full_interface_model());
    test::CapturedDiagnostics diagnostics;
    std::vector<std::unique_ptr<IController>> many = make_controllers(resource.data(), resource.size(), 3, 1);
    ASSERT_EQ(many.size(), 3u);
#if NELVARO_HAS_XNNPACK
    EXPECT_EQ(test::own_lines(diagnostics.text()), delegate_line); // once for all three
#else
    EXPECT_EQ(test::own_lines(diagnostics.text()), "");
#endif
    Made one = make(resource);
    std::vector<float> block(model_input_size, 0.25f);
    const ParameterSet expected = one.controller->predict(block.data(), 1, 1.5f);
    for (auto& c : many)
    {
        ASSERT_NE(dynamic_cast<TFLiteController*>(c.get()), nullptr);
        const ParameterSet p = c->predict(block.data(), 1, 1.5f);
        EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
    }
    std::vector<std::uint8_t> state = many[0]->get_state();
    const float value = 2.0f;
    std::memcpy(state.data() + 12, &value, 4);
    EXPECT_TRUE(many[0]->set_state(state));
    EXPECT_NE(many[1]->get_state(), state);

    const std::string text = "not a model";
    const std::vector<std::uint8_t> bad = pack(std::vector<std::uint8_t>(text.begin(), text.end()));
    test::CapturedDiagnostics failing;
    std::vector<std::unique_ptr<IController>> fallback = make_controllers(bad.data(), bad.size(), 4, 1);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_NE(dynamic_cast<DefaultController*>(fallback[0].get()), nullptr);
    EXPECT_EQ(test::own_lines(failing.text()),
              "Failed to create embedded controller: Failed to load TFLite model from memory buffer\n" + fallback_line);
}

// The stop check is asked before each costly step of the making: its first
// true answer ends it with no controller, no fallback and no further look.
// Never true, the making is what it is without one.
TEST(ControllerFactory, AStopCheckEndsTheMakingAtEachStep)
{
    const std::vector<std::uint8_t> resource = pack(test::full_interface_model());
    constexpr int count = 3;
    int whole = 0;
    {
        test::CapturedDiagnostics diagnostics;
        std::vector<std::unique_ptr<IController>> all =
            make_controllers(resource.data(), resource.size(), count, 1, [&whole] {
                ++whole;
                return false;
            });
        ASSERT_EQ(all.size(), 3u);
        for (auto& c : all)
            EXPECT_NE(dynamic_cast<TFLiteController*>(c.get()), nullptr);
        EXPECT_EQ(test::without_line(test::own_lines(diagnostics.text()), delegate_line), "");
    }
    // The unpacking, then each controller's model, interpreter and tensors.
    EXPECT_GE(whole, 1 + 3 * count);
    for (int k = 1; k <= whole; ++k)
    {
        test::CapturedDiagnostics diagnostics;
        int looks = 0;
        std::vector<std::unique_ptr<IController>> none =
            make_controllers(resource.data(), resource.size(), count, 1, [&looks, k] { return ++looks >= k; });
        EXPECT_TRUE(none.empty()) << k;
        EXPECT_EQ(looks, k);
        EXPECT_EQ(test::without_line(test::own_lines(diagnostics.text()), delegate_line), "") << k;
    }
}

// The embedded network inflates to megabytes: the unpacking looks at the stop
// check after every MiB of it and answers a damaged or mis-sized stream with
// the codes a single inflating call gives.
TEST(ControllerFactory, TheEmbeddedNetworkIsUnpackedInSteps)
{
    const EmbeddedResource r = embedded_network();
    if (r.size == 0)
        GTEST_SKIP() << "no embedded network in this build";
    std::uint64_t model_bytes = 0;
    for (int i = 0; i < 8; ++i)
        model_bytes |= std::uint64_t(r.data[i]) << (8 * i);
    ASSERT_GT(model_bytes, std::uint64_t(4) << 20);

    int looks = 0;
    const test::CapturedDiagnostics diagnostics;
    std::vector<std::unique_ptr<IController>> one = make_controllers(r.data, r.size, 1, 2, [&looks] {
        ++looks;
        return false;
    });
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(dynamic_cast<TFLiteController*>(one.front().get()), nullptr);
    EXPECT_GE(looks, static_cast<int>(model_bytes >> 20) + 3);

    const std::vector<std::uint8_t> good(r.data, r.data + r.size);
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    expect_fallback(make(cut), "Failed to decompress embedded model (zlib error -3)");
    const auto with_prefix = [&good](std::uint64_t size) {
        std::vector<std::uint8_t> v = good;
        for (int i = 0; i < 8; ++i)
            v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
        return v;
    };
    expect_fallback(make(with_prefix(model_bytes - 1)), "Failed to decompress embedded model (zlib error -5)");
    expect_fallback(make(with_prefix(std::uint64_t(8) << 20)), "Failed to decompress embedded model (zlib error -5)");
    expect_fallback(make(with_prefix(model_bytes + 1)), "Embedded model size mismatch: expected "
                                                            + std::to_string(model_bytes + 1) + " bytes, inflated "
                                                            + std::to_string(model_bytes));
}

// The XNNPACK delegate takes the memory of the model's values at its first
// run and goes on without looking at whether it got it: a run without that
// memory ended the process. In a child process each, under an address-space
// limit from a little above what the process has to room for all, the
// embedded network's controller (or the default one it falls back to) is
// made and predicts a block; none of them ends by a signal.
TEST(ControllerFactory, UnderAnAddressSpaceLimitTheNetworkPredictsOrFallsBackWithoutACrash)
{
    if (NELVARO_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizer reserves more address space than any of these limits";
    if (embedded_network().size == 0)
        GTEST_SKIP() << "no embedded network in this build";
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    int predicted = 0;
    for (std::uint64_t extra = 4; extra <= 100; extra += 2)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            std::uint64_t mapped = 0;
            {
                std::ifstream status("/proc/self/status");
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("VmSize:", 0) == 0)
                        mapped = std::stoull(line.substr(7)) * 1024;
            }
            const rlimit lowered{mapped + extra * MiB, mapped + extra * MiB};
            if (mapped == 0 || ::setrlimit(RLIMIT_AS, &lowered) != 0)
                ::_exit(2);
            try
            {
                const test::CapturedDiagnostics quiet;
                const std::vector<float> block(model_input_size, 0.01f);
                std::vector<std::unique_ptr<IController>> made = make_controllers(1, 1);
                if (made.empty())
                    ::_exit(3);
                const ParameterSet set = made.front()->predict(block.data(), 1, 0.0f);
                ::_exit(std::isfinite(set.threshold_db) ? 0 : 4);
            }
            catch (...)
            {
                ::_exit(5); // memory ran out in the test's own allocations
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << extra << " MiB more: ended by signal " << WTERMSIG(status);
        EXPECT_NE(WEXITSTATUS(status), 2) << extra;
        EXPECT_NE(WEXITSTATUS(status), 3) << extra;
        EXPECT_NE(WEXITSTATUS(status), 4) << extra;
        predicted += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_GT(predicted, 0);
}

// The network built into this executable, when the build has one.
TEST(ControllerFactory, EmbeddedNetwork)
{
    const EmbeddedResource r = embedded_network();
    ::testing::internal::CaptureStdout();
    test::CapturedDiagnostics diagnostics;
    std::unique_ptr<IController> c = make_controller();
    const std::string own = test::own_lines(diagnostics.text());
    const std::string err = test::without_line(own, delegate_line);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ""); // standard output stays clean
    ASSERT_NE(c, nullptr);

    if (r.size == 0)
    {
        EXPECT_EQ(err, "Failed to create embedded controller: No embedded model in this build\n" + fallback_line);
        EXPECT_NE(dynamic_cast<DefaultController*>(c.get()), nullptr);
        return;
    }

    ASSERT_GT(r.size, 8u);
    EXPECT_EQ(r.data[8], 0x78); // zlib header
    auto* t = dynamic_cast<TFLiteController*>(c.get());
    ASSERT_NE(t, nullptr) << err;
    EXPECT_EQ(err, "");
#if NELVARO_HAS_XNNPACK
    EXPECT_EQ(own, delegate_line);
#endif
    EXPECT_TRUE(t->has_signature_runner());

    // Four LSTM states of 128 floats: count, then four records of 512 bytes.
    const std::vector<std::uint8_t> state = t->get_state();
    ASSERT_EQ(state.size(), 2084u);
    EXPECT_EQ(state[0], 4);
    for (int k = 0; k < 4; ++k)
    {
        const std::uint8_t* rec = state.data() + 4 + k * 520;
        std::uint32_t length;
        std::memcpy(&length, rec + 4, 4);
        EXPECT_EQ(length, 512u);
    }

    std::vector<float> block(model_input_size);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.05f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
    t->reset_state();
    const test::CapturedDiagnostics predicting;
    const ParameterSet p = t->predict(block.data(), 1, 10.0f);
    EXPECT_EQ(test::own_lines(predicting.text()), "");
    EXPECT_EQ(p.knee_db, 24.0f);
    for (const float* v = p.as_array(); v != p.as_array() + num_parameters; ++v)
        EXPECT_TRUE(std::isfinite(*v));

    // reset_state clears what the prediction left in the LSTM states.
    t->reset_state();
    const std::vector<std::uint8_t> cleared = t->get_state();
    for (int k = 0; k < 4; ++k)
    {
        const std::uint8_t* data = cleared.data() + 4 + k * 520 + 8;
        EXPECT_TRUE(std::all_of(data, data + 512, [](std::uint8_t v) { return v == 0; })) << "record " << k;
    }
}

} // namespace
} // namespace nelvaro
