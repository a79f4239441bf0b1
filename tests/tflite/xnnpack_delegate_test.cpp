// The XNNPACK delegate runs a whole network of the embedded network's
// structure (random weights, built in memory) and gives the same outputs as
// the builtin kernels. The delegate as first built failed here: its MEAN over
// the spatial axes lost the kept dimensions ("failed to setup XNNPACK
// runtime"), and a model with an unused operator output aborted the process.
#include "tflite/reference_network_model.h"
#include "support/tflite_model_builder.h"
#include "tflite/tflite_test_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#if NELVARO_HAS_XNNPACK

namespace nelvaro::test {
namespace {

// The order sets the order of the vectors that predict returns, and the comparison loop names each
// failing value by this index; its seven entries are also the expected output count.
const char* const kOutputNames[] = { "noise_profile_db", "attack_ms",  "release_ms",    "threshold_db",
                                     "ratio",            "output_gain_db", "knee_db" };

// A fixed seed makes each call give the same block on every run, drawn from a normal distribution
// with mean 0 and standard deviation scale, so both interpreters see identical input.
std::vector<float> randomBlock(int samples, uint32_t seed, float scale)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> block(static_cast<size_t>(samples));
    for (auto& v : block)
        v = normal(random);
    return block;
}

// Runs `block` through the signature "predict" as the controller does.
std::vector<std::vector<float>> predict(TfLiteSignatureRunner* runner, const std::vector<float>& block)
{
    // On a missing tensor the EXPECT records the failure and the empty result then fails the size
    // assertion in the caller.
    TfLiteTensor* input = TfLiteSignatureRunnerGetInputTensor(runner, "x");
    EXPECT_NE(input, nullptr);
    if (input == nullptr)
        return {};
    // The copy succeeds only when the byte count equals the tensor's, so the block must hold
    // exactly the input's element count.
    EXPECT_EQ(TfLiteTensorCopyFromBuffer(input, block.data(), block.size() * sizeof(float)), kTfLiteOk);
    EXPECT_EQ(TfLiteSignatureRunnerInvoke(runner), kTfLiteOk);
    std::vector<std::vector<float>> outputs;
    for (const char* name : kOutputNames)
    {
        const TfLiteTensor* tensor = TfLiteSignatureRunnerGetOutputTensor(runner, name);
        EXPECT_NE(tensor, nullptr) << name;
        if (tensor == nullptr)
            return {};
        // The values are copied out now, since the next invoke on this runner overwrites the
        // tensor's buffer; the element count is the byte size divided by four.
        const auto* data = static_cast<const float*>(TfLiteTensorData(tensor));
        outputs.emplace_back(data, data + TfLiteTensorByteSize(tensor) / sizeof(float));
    }
    return outputs;
}

// The parameter picks the form of the per-channel convolutions in the built network.
class XnnpackWholeNetwork : public ::testing::TestWithParam<bool>
{
};

TEST_P(XnnpackWholeNetwork, MatchesTheBuiltinKernels)
{
    ReferenceNetworkOptions options;
    options.groupedConvolutions = GetParam();
    ReferenceNetworkBuilder builder(options);
    const auto model = builder.build();
    // Ensures the builder produced a full-size network, not a small graph that would pass
    // trivially.
    ASSERT_GT(builder.operatorCount(), 300);

    // Both interpreters come from the same model and differ only in the boolean, so any difference
    // in output comes from that choice.
    TfLiteTestInterpreter builtin(model, false);
    TfLiteTestInterpreter delegated(model, true);
    TfLiteSignatureRunner* builtinRunner = TfLiteInterpreterGetSignatureRunner(builtin.get(), "predict");
    TfLiteSignatureRunner* delegatedRunner = TfLiteInterpreterGetSignatureRunner(delegated.get(), "predict");
    ASSERT_NE(builtinRunner, nullptr);
    ASSERT_NE(delegatedRunner, nullptr);
    // Tensors are allocated once, outside the loop, so each runner keeps its own recurrent state
    // from the first block into the second.
    ASSERT_EQ(TfLiteSignatureRunnerAllocateTensors(builtinRunner), kTfLiteOk);
    ASSERT_EQ(TfLiteSignatureRunnerAllocateTensors(delegatedRunner), kTfLiteOk);

    // Two blocks in a row: the recurrent state carries over in both.
    const std::vector<float> blocks[] = { randomBlock(options.samples, 11, 0.1f),
                                          randomBlock(options.samples, 12, 0.02f) };
    for (const auto& block : blocks)
    {
        const auto expected = predict(builtinRunner, block);
        const auto actual = predict(delegatedRunner, block);
        ASSERT_EQ(expected.size(), std::size(kOutputNames));
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t o = 0; o < expected.size(); ++o)
        {
            ASSERT_EQ(actual[o].size(), expected[o].size()) << kOutputNames[o];
            for (size_t i = 0; i < expected[o].size(); ++i)
            {
                // A non-finite expected value would make the comparison meaningless. The tolerance
                // grows with size: for 30 it is 0.003, for 0.2 it stays 0.0001.
                ASSERT_TRUE(std::isfinite(expected[o][i])) << kOutputNames[o];
                // 1e-4, relative for the outputs in milliseconds and decibels.
                EXPECT_NEAR(actual[o][i], expected[o][i], 1e-4f * std::max(1.0f, std::fabs(expected[o][i])))
                    << kOutputNames[o] << "[" << i << "]";
            }
        }
    }
    // The runners are deleted before the interpreters they came from go out of scope.
    TfLiteSignatureRunnerDelete(builtinRunner);
    TfLiteSignatureRunnerDelete(delegatedRunner);
}

// Instance names: true gives GroupedConv2d, false gives DepthwiseConv2d.
INSTANTIATE_TEST_SUITE_P(PerChannelConvolutions, XnnpackWholeNetwork, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("GroupedConv2d") : std::string("DepthwiseConv2d");
                         });

TEST(XnnpackDelegate, ModelWithAnUnusedOperatorOutputRuns)
{
    // a = relu(x) feeds only tanh(a), whose output nothing uses.
    TfLiteModelBuilder b;
    // The graph output y depends only on x, so the RELU and TANH chain feeds nothing that is read.
    const int x = b.addTensor({ 1, 8 }, "x");
    const int a = b.addTensor({ 1, 8 });
    const int unused = b.addTensor({ 1, 8 });
    const int y = b.addTensor({ 1, 8 }, "y");
    b.addOperator(tflite::BuiltinOperator_RELU, { x }, { a });
    b.addOperator(tflite::BuiltinOperator_TANH, { a }, { unused });
    b.addOperator(tflite::BuiltinOperator_ADD, { x, x }, { y }, tflite::AddOptionsT {});
    b.setInputs({ x });
    b.setOutputs({ y });
    const auto model = b.finish();
    TfLiteTestInterpreter delegated(model, true);
    // y = x + x, so each input value doubles: 1 becomes 2 and -2 becomes -4.
    const auto outputs = delegated.invoke({ { 1, -2, 3, -4, 5, -6, 7, -8 } });
    EXPECT_EQ(outputs.at(0), std::vector<float>({ 2, -4, 6, -8, 10, -12, 14, -16 }));
}

TEST(XnnpackDelegate, SpatialMeanKeepsItsDimensions)
{
    // Squeeze-and-excitation: y = x * conv1x1(mean_hw(x)), the mean kept as
    // [1, 1, 1, C] and the 1x1 convolution swapping and doubling the channels.
    TfLiteModelBuilder b;
    // NHWC: six positions of two channels, stored interleaved, so even indices are channel 0.
    const int x = b.addTensor({ 1, 2, 3, 2 }, "x");
    // Axes 1 and 2 are height and width, the spatial axes.
    const int axes = b.addConstantInt32({ 2 }, { 1, 2 });
    const int mean = b.addTensor({ 1, 1, 1, 2 });
    // Filter layout [out, 1, 1, in]: out0 = 2 * in1 and out1 = 2 * in0, which swaps and doubles
    // the two channels.
    const int filter = b.addConstant({ 2, 1, 1, 2 }, { 0, 2, 2, 0 });
    const int bias = b.addConstant({ 2 }, { 0, 0 });
    const int gate = b.addTensor({ 1, 1, 1, 2 });
    const int y = b.addTensor({ 1, 2, 3, 2 }, "y");
    // With keep_dims the mean stays rank 4, [1, 1, 1, 2], as the convolution's input requires.
    tflite::ReducerOptionsT keep;
    keep.keep_dims = true;
    b.addOperator(tflite::BuiltinOperator_MEAN, { x, axes }, { mean }, keep);
    tflite::Conv2DOptionsT conv;
    conv.padding = tflite::Padding_VALID;
    conv.stride_h = 1;
    conv.stride_w = 1;
    b.addOperator(tflite::BuiltinOperator_CONV_2D, { mean, filter, bias }, { gate }, conv);
    // MUL broadcasts the [1, 1, 1, 2] gate over every position of x.
    b.addOperator(tflite::BuiltinOperator_MUL, { x, gate }, { y }, tflite::MulOptionsT {});
    b.setInputs({ x });
    b.setOutputs({ y });
    const auto model = b.finish();
    // Channel 0 (1 to 6) has mean 3.5 and channel 1 (10 to 60) has mean 35; after the swap, gate 0
    // is 2 * 35 = 70 and gate 1 is 2 * 3.5 = 7.
    const std::vector<float> input = { 1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60 };
    // Channel means 3.5 and 35: gates 70 and 7.
    std::vector<float> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        expected[i] = input[i] * (i % 2 == 0 ? 70.0f : 7.0f);
    TfLiteTestInterpreter delegated(model, true);
    const auto outputs = delegated.invoke({ input });
    ASSERT_EQ(outputs.at(0).size(), expected.size());
    // Every value is an exact product of small numbers, so a 4-ULP float comparison is enough.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(outputs[0][i], expected[i]);
}

} // namespace
} // namespace nelvaro::test

#endif
