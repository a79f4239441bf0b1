/*
 * Exercises TFLiteController end to end against small models built in memory by the fixture
 * helpers. It covers set-up, prediction through a signature or through the plain interpreter, the
 * fallback parameter sets, and saving and restoring state tensors. Each controller runs load_model
 * and then build_interpreter before use. predict feeds a zero block with one nonzero sample, so
 * the model's REDUCE_MAX sees that sample as the peak. Diagnostics are captured around each call
 * and filtered to the controller's own lines, so tests can assert exact messages, and the set-up
 * tests also require standard output to stay empty.
 */
#include "core/tflite_controller.h"
#include "support/tflite_fixture_models.h"
#include "support/captured_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {
namespace {

using test::FixedOutput;
using test::FixtureOptions;
using test::fixed_outputs_model;
using test::full_interface_model;

// The line TensorFlow Lite writes when it applies the XNNPACK delegate. Set-up expects it only in
// builds with NELVARO_HAS_XNNPACK, and build_quietly strips it so other tests can compare messages
// exactly.
const std::string delegate_line = "Using XNNPACK delegate (optimized CPU SIMD)\n";

std::unique_ptr<TFLiteController> build(std::vector<std::uint8_t> bytes)
{
    auto c = std::make_unique<TFLiteController>(std::move(bytes));
    // load_model must run before build_interpreter. Either step throws std::runtime_error on
    // failure, and build lets that exception propagate.
    c->load_model();
    c->build_interpreter();
    return c;
}

// Builds a controller and returns its own diagnostics but the delegate line.
std::unique_ptr<TFLiteController> build_quietly(std::vector<std::uint8_t> bytes, std::string* err = nullptr)
{
    test::CapturedDiagnostics diagnostics;
    auto c = build(std::move(bytes));
    // own_lines drops blank lines and lines starting with ERROR:, WARNING: or INFO:, which leaves
    // only the controller's own messages.
    const std::string e = test::without_line(test::own_lines(diagnostics.text()), delegate_line);
    if (err != nullptr)
        *err = e;
    return c;
}

struct Prediction
{
    ParameterSet set;
    std::string err;
};

Prediction predict(IController& c, float gain_db, float sample = 0.25f)
{
    // Every sample but one is zero, so the fixture's REDUCE_MAX over the block yields the positive
    // sample, as scaled by gain_db.
    std::vector<float> block(model_input_size, 0.0f);
    block[1000] = sample;
    // Only messages emitted during predict itself end up in p.err.
    test::CapturedDiagnostics diagnostics;
    Prediction p;
    p.set = c.predict(block.data(), 1, gain_db);
    p.err = test::own_lines(diagnostics.text());
    return p;
}

// Compares bit patterns, so 0.0f and -0.0f are told apart, where EXPECT_EQ on floats would treat
// them as equal.
void expect_bitwise(float actual, float expected, const char* what)
{
    std::uint32_t a, e;
    std::memcpy(&a, &actual, 4);
    std::memcpy(&e, &expected, 4);
    EXPECT_EQ(a, e) << what << ": " << actual << " vs " << expected;
}

// The fallback set the controller returns when the model gives no usable value. The profile is -60
// minus the applied gain, so 12 dB gives -72 and 10 dB gives -70. A failed input copy keeps -60
// and a threshold of 0.
void expect_default_set(const ParameterSet& p, float profile_db, float threshold_db)
{
    for (float v : p.noise_profile_db)
        EXPECT_EQ(v, profile_db);
    EXPECT_EQ(p.attack_ms, 1000.0f);
    EXPECT_EQ(p.release_ms, 20.0f);
    EXPECT_EQ(p.knee_db, 32.0f);
    EXPECT_EQ(p.threshold_db, threshold_db);
    EXPECT_EQ(p.ratio, 10.0f);
    EXPECT_EQ(p.output_gain_db, 0.0f);
}

// Serialises state in the layout get_state produces: a little-endian uint32 record count, then for
// each tensor its index, its byte length 512, and 128 copies of fill[k] as raw float bytes. Four
// records give 4 + 4 × (8 + 512) = 2084 bytes. indices and fill must have the same length.
std::vector<std::uint8_t> state_blob(const std::vector<int>& indices, const std::vector<float>& fill)
{
    std::vector<std::uint8_t> blob;
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(indices.size()));
    for (size_t k = 0; k < indices.size(); ++k)
    {
        put(static_cast<std::uint32_t>(indices[k]));
        put(512);
        std::vector<float> values(128, fill[k]);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
        blob.insert(blob.end(), bytes, bytes + 512);
    }
    return blob;
}

TEST(TFLiteController, SetUpFindsSignatureAndStateTensors)
{
    ::testing::internal::CaptureStdout();
    test::CapturedDiagnostics diagnostics;
    auto c = build(full_interface_model());
    const std::string err = test::own_lines(diagnostics.text());
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(c->has_signature_runner());
    // The fixture's four variable tensors s0 to s3 are the state tensors, and they are reported in
    // ascending index order.
    EXPECT_EQ(c->state_tensor_indices().size(), 4u);
    EXPECT_TRUE(std::is_sorted(c->state_tensor_indices().begin(), c->state_tensor_indices().end()));
    EXPECT_EQ(c->input_size(), 262144);
    EXPECT_EQ(out, ""); // standard output stays clean
#if NELVARO_HAS_XNNPACK
    EXPECT_EQ(err, delegate_line);
#else
    EXPECT_EQ(err, "");
#endif
}

TEST(TFLiteController, PredictsThroughTheSignatureAndScalesTheInput)
{
    auto c = build_quietly(full_interface_model());
    // peak 0.25 raised by +6.0206 dB (factor 2) reaches the network as 0.5
    const float gain = 20.0f * std::log10(2.0f);
    const Prediction p = predict(*c, gain, 0.25f);
    EXPECT_EQ(p.err, "");
    // The network saw 0.25 × 2 = 0.5 and its noise output is peak − 50 − b. The returned profile
    // is that output with the applied gain subtracted again.
    const float peak = 0.25f * std::pow(10.0f, gain / 20.0f);
    for (int b = 0; b < 27; ++b)
        EXPECT_FLOAT_EQ(p.set.noise_profile_db[static_cast<size_t>(b)], peak - 50.0f - b - gain) << "band " << b;
    EXPECT_FLOAT_EQ(p.set.attack_ms, 100.0f + peak);
    // With zeroed state each sum is 0, so release, threshold, ratio and output gain are just the
    // fixture constants 50, −3, 4 and 1.5, and knee is 1 × 24.
    EXPECT_EQ(p.set.release_ms, 50.0f);
    EXPECT_EQ(p.set.threshold_db, -3.0f);
    EXPECT_EQ(p.set.knee_db, 24.0f);
    EXPECT_EQ(p.set.ratio, 4.0f);
    EXPECT_EQ(p.set.output_gain_db, 1.5f);

    c->set_threshold_offset(2.0f);
    // The offset is added to the model's threshold: −3 + 2 = −1.
    EXPECT_EQ(predict(*c, 0.0f).set.threshold_db, -1.0f);
}

TEST(TFLiteController, StateBlobRoundTrip)
{
    auto c = build_quietly(full_interface_model());
    const std::vector<int> idx = c->state_tensor_indices();
    ASSERT_EQ(idx.size(), 4u);

    // Fresh: count 4, four records of 512 zero bytes.
    std::vector<std::uint8_t> zero = c->get_state();
    // 4 count bytes plus four records of 8 header bytes and 512 data bytes.
    ASSERT_EQ(zero.size(), 2084u);
    EXPECT_EQ(zero, state_blob(idx, {0, 0, 0, 0}));

    const std::vector<std::uint8_t> blob = state_blob(idx, {0.5f, 0.25f, -0.125f, 1.0f});
    {
        test::CapturedDiagnostics diagnostics;
        // Restoring a well-formed blob succeeds without any message.
        EXPECT_TRUE(c->set_state(blob));
        EXPECT_EQ(diagnostics.text(), "");
    }
    EXPECT_EQ(c->get_state(), blob);

    // The restored state drives the prediction (sums of 128 values).
    const Prediction p = predict(*c, 0.0f);
    // Each record's 128 copies are summed in the model: 0.5 × 128 = 64 for release, 0.25 × 128 =
    // 32 for threshold, −0.125 × 128 = −16 for ratio, and 1 × 128 = 128 for gain. This pairing
    // holds because s0 to s3 were created in order and idx is sorted.
    EXPECT_EQ(p.set.release_ms, 50.0f + 64.0f);
    EXPECT_EQ(p.set.threshold_db, -3.0f + 32.0f);
    EXPECT_EQ(p.set.ratio, 4.0f - 16.0f);
    EXPECT_EQ(p.set.output_gain_db, 1.5f + 128.0f);
    EXPECT_EQ(c->get_state(), blob); // nothing in this model writes the state

    // reset_state zeroes every state tensor, so both the blob and the predictions return to their
    // fresh values.
    c->reset_state();
    EXPECT_EQ(c->get_state(), zero);
    EXPECT_EQ(predict(*c, 0.0f).set.release_ms, 50.0f);
}

TEST(TFLiteController, SetStateRejectsMalformedBlobs)
{
    auto c = build_quietly(full_interface_model());
    const std::vector<int> idx = c->state_tensor_indices();
    const std::vector<std::uint8_t> good = state_blob(idx, {1, 2, 3, 4});

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> blob;
        bool result;
        std::string message;
    };
    std::vector<Case> cases;
    // Fewer than four bytes cannot hold the count, and this case fails without a message.
    cases.push_back({"three bytes", {4, 0, 0}, false, ""});
    cases.push_back({"count 3", state_blob({idx[0], idx[1], idx[2]}, {1, 1, 1}), false,
                     "State tensor count mismatch: expected 4, got 3\n"});
    {
        // Keeps the count and the whole first record (8 + 512 bytes) but none of the second
        // record's header, so parsing stops at record 1.
        std::vector<std::uint8_t> b(good.begin(), good.begin() + 4 + 516 + 4);
        cases.push_back({"record head cut", b, false, "State data truncated at tensor 1\n"});
    }
    {
        // Dropping the final data byte makes the last record's 512-byte length overrun the blob.
        std::vector<std::uint8_t> b(good.begin(), good.end() - 1);
        cases.push_back({"record data cut", b, false,
                         "State data truncated for tensor " + std::to_string(idx[3]) + "\n"});
    }
    {
        // Huge length: must not wrap around the bounds check.
        std::vector<std::uint8_t> b = good;
        // Bytes 8 to 11 hold the first record's length field, after the 4-byte count and the
        // 4-byte tensor index.
        b[8] = b[9] = b[10] = b[11] = 0xff;
        cases.push_back({"length 0xffffffff", b, false,
                         "State data truncated for tensor " + std::to_string(idx[0]) + "\n"});
    }
    for (Case& k : cases)
    {
        // Each case starts from zeroed state, so a record applied in an earlier case cannot affect
        // a later one.
        c->reset_state();
        test::CapturedDiagnostics diagnostics;
        EXPECT_EQ(c->set_state(k.blob), k.result) << k.what;
        EXPECT_EQ(diagnostics.text(), k.message) << k.what;
    }

    // A record of the wrong size, or for a missing tensor, is skipped with a
    // message; the rest applies and the call succeeds.
    {
        std::vector<std::uint8_t> b;
        auto put = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        // The count matches the model's four state tensors, even though only two of the records
        // name an existing tensor with the right size.
        put(4);
        put(static_cast<std::uint32_t>(idx[0]));
        // 256 bytes for a tensor that holds 512, so this record is skipped and its 0x11 bytes are
        // never written.
        put(256);
        b.insert(b.end(), 256, 0x11);
        // A tensor index that no tensor has, with a 4-byte record.
        put(123456);
        put(4);
        b.insert(b.end(), 4, 0x22);
        const std::vector<std::uint8_t> rest = state_blob({idx[2], idx[3]}, {7, 8});
        // Appends the records for idx[2] and idx[3], skipping the helper's own count field.
        b.insert(b.end(), rest.begin() + 4, rest.end());
        b.push_back(0x99); // trailing bytes are ignored

        c->reset_state();
        test::CapturedDiagnostics diagnostics;
        EXPECT_TRUE(c->set_state(b));
        EXPECT_EQ(diagnostics.text(),
                  "Tensor " + std::to_string(idx[0]) + " size mismatch: expected 512, got 256\n"
                  "Tensor 123456 not found\n");
        // idx[0] keeps its reset zeros, idx[1] had no record, and the last two take 7 and 8.
        EXPECT_EQ(c->get_state(), state_blob(idx, {0, 0, 7, 8}));
    }
}

TEST(TFLiteController, ModelWithoutSignatureUsesTheInterpreter)
{
    FixtureOptions o;
    o.with_signature = false;
    std::string err;
    auto c = build_quietly(full_interface_model(o), &err);
    EXPECT_EQ(err, "Warning: Model has no signatures, falling back to basic interpreter API\n");
    EXPECT_FALSE(c->has_signature_runner());
    EXPECT_EQ(c->state_tensor_indices().size(), 4u);

    c->set_threshold_offset(1.5f);
    const Prediction p = predict(*c, 12.0f);
    EXPECT_EQ(p.err, "Warning: Using fallback interpreter, output mapping unavailable\n");
    // Without output mapping the defaults apply: profile −60 − 12 = −72 and a threshold equal to
    // the 1.5 offset.
    expect_default_set(p.set, -72.0f, 1.5f);
}

TEST(TFLiteController, WrongInputSizeGivesTheDefaultsUnchanged)
{
    FixtureOptions o;
    o.input_size = 1000;
    auto c = build_quietly(full_interface_model(o));
    c->set_threshold_offset(3.0f);
    for (float gain : {0.0f, 12.0f, -20.0f})
    {
        // The 1000-sample input tensor cannot take the block. predict therefore returns the
        // fallback set with neither the gain in the profile nor the offset in the threshold.
        const Prediction p = predict(*c, gain);
        EXPECT_EQ(p.err, "Failed to copy data to input tensor\n");
        expect_default_set(p.set, -60.0f, 0.0f); // no gain, no offset
    }

    // The path without a signature fails the same way.
    o.with_signature = false;
    auto r = build_quietly(full_interface_model(o));
    const Prediction p = predict(*r, 6.0f);
    EXPECT_EQ(p.err, "Failed to copy data to input tensor\n");
    expect_default_set(p.set, -60.0f, 0.0f);
}

TEST(TFLiteController, MissingOutputsTakeTheDefaults)
{
    // Only threshold_db is produced, so the rest fall back: the profile is −60 − 10 = −70 and the
    // threshold is the model's 5.
    auto c = build_quietly(fixed_outputs_model({{"threshold_db", {1}, {5.0f}}}));
    const Prediction p = predict(*c, 10.0f);
    EXPECT_EQ(p.err, "");
    expect_default_set(p.set, -70.0f, 5.0f);
}

TEST(TFLiteController, ZeroNaNShortAndMistypedOutputs)
{
    const float nan = std::nanf("");
    auto c = build_quietly(fixed_outputs_model({
        {"noise_profile_db", {1, 5}, {1, 2, 3, 4, 5}}, // too short: the defaults stay
        {"attack_ms", {1}, {0.0f}},                     // 0 -> 1000
        {"release_ms", {1}, {-0.0f}},                   // -0 -> 20
        {"threshold_db", {1}, {0.0f}},                  // stays 0
        {"knee_db", {1}, {nan}},                        // NaN passes
        {"ratio", {1}, {7.0f}, tflite::TensorType_UINT8}, // 1 byte, not a float: as missing, 0 -> 10
        {"output_gain_db", {1}, {-0.0f}},               // never replaced
    }));
    const Prediction p = predict(*c, 4.0f);
    EXPECT_EQ(p.err, "");
    // With gain 4, the defaulted profile is −60 − 4 = −64.
    for (float v : p.set.noise_profile_db)
        EXPECT_EQ(v, -64.0f);
    EXPECT_EQ(p.set.attack_ms, 1000.0f);
    EXPECT_EQ(p.set.release_ms, 20.0f);
    // A threshold of 0 is taken as a real value, not as missing, and its sign is checked bitwise.
    expect_bitwise(p.set.threshold_db, 0.0f, "threshold_db");
    EXPECT_TRUE(std::isnan(p.set.knee_db));
    EXPECT_EQ(p.set.ratio, 10.0f);
    // The −0 output gain comes back with its sign intact.
    expect_bitwise(p.set.output_gain_db, -0.0f, "output_gain_db");

    // A full-length profile of the wrong type is ignored as well; an empty
    // scalar output counts as missing.
    auto d = build_quietly(fixed_outputs_model({
        {"noise_profile_db", {1, 27}, std::vector<float>(27, 3.0f), tflite::TensorType_INT32},
        {"attack_ms", {1, 0}, {}},
        {"ratio", {1, 2}, {3.0f, 9.0f}}, // the first value is taken
    }));
    const Prediction q = predict(*d, 0.0f);
    EXPECT_EQ(q.err, "");
    // Gain is 0, so the ignored INT32 profile leaves the defaults at exactly −60.
    for (float v : q.set.noise_profile_db)
        EXPECT_EQ(v, -60.0f);
    EXPECT_EQ(q.set.attack_ms, 1000.0f);
    EXPECT_EQ(q.set.ratio, 3.0f);
}

TEST(TFLiteController, SetUpFailures)
{
    {
        std::vector<std::uint8_t> junk(4096, 0x5a);
        // 4096 bytes of 0x5a do not form a model, so load_model has to fail.
        TFLiteController c(junk);
        ::testing::internal::CaptureStdout();
        test::CapturedDiagnostics diagnostics;
        try
        {
            c.load_model();
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Failed to load TFLite model from memory buffer");
        }
        // TensorFlow Lite's own reason reaches the diagnostics, not standard output.
        EXPECT_EQ(diagnostics.text().rfind("ERROR: ", 0), 0u) << diagnostics.text();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> model;
        const char* message;
    };
    // An ADD at operator version 999 fails at interpreter creation, and an ADD of shapes {3} and
    // {4} fails at tensor allocation.
    const Case cases[] = {
        {"unknown operator", test::unknown_operator_model(), "Failed to create TFLite interpreter"},
        {"mismatched shapes", test::mismatched_shapes_model(), "Failed to allocate TFLite tensors"},
    };
    for (const Case& k : cases)
    {
        TFLiteController c(k.model);
        // load_model succeeds on these models, so the exception is expected from build_interpreter
        // only.
        c.load_model();
        ::testing::internal::CaptureStdout();
        test::CapturedDiagnostics diagnostics;
        try
        {
            c.build_interpreter();
            ADD_FAILURE() << k.what << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), k.message) << k.what;
        }
        EXPECT_NE(diagnostics.text().find("ERROR: "), std::string::npos) << k.what << ": " << diagnostics.text();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << k.what;
        // Everything set-up made is released again; the object stays usable
        // as a failing controller and destroys cleanly.
        EXPECT_FALSE(c.has_signature_runner());
        // A controller whose set-up failed still answers predict, returning profile −60 and
        // threshold 0 despite the 3 dB gain.
        const ParameterSet p = c.predict(std::vector<float>(model_input_size).data(), 1, 3.0f);
        expect_default_set(p, -60.0f, 0.0f);
    }
}

} // namespace
} // namespace nelvaro
