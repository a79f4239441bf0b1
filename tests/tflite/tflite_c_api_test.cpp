// The TensorFlow Lite C API as the project builds it: models made in memory
// with the flatbuffers object API load, run and give the expected values.
#include "support/tflite_model_builder.h"
#include "tflite/tflite_test_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nelvaro::test {
namespace {

// Checks that the TensorFlow Lite C API loads and runs models that TfLiteModelBuilder serializes
// in memory. The main model is a fully connected layer with fused ReLU followed by an element-wise
// add. denseReluAddModel builds it and denseReluAddReference recomputes it in plain loops from the
// same constant weights, bias and offset, and the two are compared for each row of kInputs. The
// tests reach the model through TfLiteTestInterpreter, both by tensor index and by the "predict"
// signature. They also cover variable tensors, rejection of malformed bytes and, when XNNPACK is
// built in, agreement between the delegated and plain runs. kIn and kOut fix every shape, so
// changing either means resizing the constant vectors to match.
constexpr int kIn = 4;
constexpr int kOut = 3;

// Row-major [out, in] as FULLY_CONNECTED takes its weights: the weight from input i to output o
// sits at o * kIn + i, the same index the reference uses.
const std::vector<float> kWeights = { // [out, in]
    0.5f, -1.0f, 0.25f, 2.0f,
    -0.75f, 0.5f, 1.5f, -0.5f,
    1.0f, 1.0f, -1.0f, 0.125f,
};
const std::vector<float> kBias = { 0.1f, -0.2f, 0.3f };
// Added after the ReLU, so a unit cut to zero still outputs its offset; for unit 1 that gives
// exactly -2.0.
const std::vector<float> kOffset = { 1.0f, -2.0f, 0.5f };

// y = relu(W x + b) + c: FULLY_CONNECTED (fused ReLU) followed by ADD.
std::vector<uint8_t> denseReluAddModel()
{
    TfLiteModelBuilder b;
    const int x = b.addTensor({ 1, kIn }, "x");
    const int w = b.addConstant({ kOut, kIn }, kWeights, "w");
    const int bias = b.addConstant({ kOut }, kBias, "b");
    const int c = b.addConstant({ kOut }, kOffset, "c");
    // Holds the fused FULLY_CONNECTED result and feeds ADD; it is neither an input nor an output
    // of the model.
    const int hidden = b.addTensor({ 1, kOut }, "hidden");
    const int y = b.addTensor({ 1, kOut }, "y");
    tflite::FullyConnectedOptionsT fc;
    fc.fused_activation_function = tflite::ActivationFunctionType_RELU;
    b.addOperator(tflite::BuiltinOperator_FULLY_CONNECTED, { x, w, bias }, { hidden }, fc);
    b.addOperator(tflite::BuiltinOperator_ADD, { hidden, c }, { y }, tflite::AddOptionsT {});
    b.setInputs({ x });
    b.setOutputs({ y });
    // The signature test looks this key up and then asks the runner for tensors named "x" and "y".
    b.addSignature("predict");
    return b.finish();
}

// For x = {-1, 0.5, -2, 1} the sums are 0.6, -2.7 and 1.925, so y = {1.6, -2.0, 2.425}, with unit
// 1 cut by the ReLU.
std::vector<float> denseReluAddReference(const std::vector<float>& x)
{
    std::vector<float> y(kOut);
    for (int o = 0; o < kOut; ++o)
    {
        float sum = kBias[static_cast<size_t>(o)];
        for (int i = 0; i < kIn; ++i)
            sum += kWeights[static_cast<size_t>(o * kIn + i)] * x[static_cast<size_t>(i)];
        y[static_cast<size_t>(o)] = std::max(sum, 0.0f) + kOffset[static_cast<size_t>(o)];
    }
    return y;
}

// Inputs chosen so that some units are cut by the ReLU and some are not.
const std::vector<std::vector<float>> kInputs = {
    { 0.0f, 0.0f, 0.0f, 0.0f },
    { 1.0f, 2.0f, 3.0f, 4.0f },
    { -1.0f, 0.5f, -2.0f, 1.0f },
    { 3.0f, -3.0f, 0.25f, -0.125f },
};

// Compares every output element with the reference within 1e-5, which leaves room for kernels that
// sum in another order.
void expectDenseReluAddOutputs(TfLiteTestInterpreter& interpreter)
{
    for (const auto& x : kInputs)
    {
        const auto outputs = interpreter.invoke({ x });
        // An ASSERT_ failure here returns only from this helper, so the calling test goes on to
        // its later checks.
        ASSERT_EQ(outputs.size(), 1u);
        const auto expected = denseReluAddReference(x);
        ASSERT_EQ(outputs[0].size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(outputs[0][i], expected[i], 1e-5f) << "unit " << i;
    }
}

TEST(TfLiteCApi, RunsAModelBuiltInMemory)
{
    EXPECT_EQ(std::string(TfLiteVersion()), "2.14.1");
    const auto model = denseReluAddModel();
    TfLiteTestInterpreter interpreter(model, false);
    // The allocated interpreter already reports the output shape [1, kOut] before any invoke.
    const TfLiteTensor* output = TfLiteInterpreterGetOutputTensor(interpreter.get(), 0);
    ASSERT_EQ(TfLiteTensorNumDims(output), 2);
    EXPECT_EQ(TfLiteTensorDim(output, 0), 1);
    EXPECT_EQ(TfLiteTensorDim(output, 1), kOut);
    expectDenseReluAddOutputs(interpreter);
}

TEST(TfLiteCApi, SignatureRunnerFindsInputsAndOutputsByName)
{
    const auto model = denseReluAddModel();
    TfLiteTestInterpreter interpreter(model, false);
    ASSERT_EQ(TfLiteInterpreterGetSignatureCount(interpreter.get()), 1);
    EXPECT_STREQ(TfLiteInterpreterGetSignatureKey(interpreter.get(), 0), "predict");
    TfLiteSignatureRunner* runner = TfLiteInterpreterGetSignatureRunner(interpreter.get(), "predict");
    ASSERT_NE(runner, nullptr);
    // The runner allocates its own tensors, and its input is not usable until this succeeds.
    ASSERT_EQ(TfLiteSignatureRunnerAllocateTensors(runner), kTfLiteOk);
    // An unknown name gives nullptr rather than an error, so each lookup needs its own check.
    EXPECT_EQ(TfLiteSignatureRunnerGetInputTensor(runner, "missing"), nullptr);
    TfLiteTensor* input = TfLiteSignatureRunnerGetInputTensor(runner, "x");
    ASSERT_NE(input, nullptr);
    const std::vector<float>& x = kInputs[1];
    // A buffer of another size is refused rather than copied.
    EXPECT_NE(TfLiteTensorCopyFromBuffer(input, x.data(), (x.size() - 1) * sizeof(float)), kTfLiteOk);
    // The exact size, 4 floats or 16 bytes, is accepted.
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(input, x.data(), x.size() * sizeof(float)), kTfLiteOk);
    ASSERT_EQ(TfLiteSignatureRunnerInvoke(runner), kTfLiteOk);
    const TfLiteTensor* output = TfLiteSignatureRunnerGetOutputTensor(runner, "y");
    ASSERT_NE(output, nullptr);
    // 3 floats or 12 bytes, checked before the raw data is read as a float array.
    ASSERT_EQ(TfLiteTensorByteSize(output), kOut * sizeof(float));
    const auto* values = static_cast<const float*>(TfLiteTensorData(output));
    const auto expected = denseReluAddReference(x);
    for (int i = 0; i < kOut; ++i)
        EXPECT_NEAR(values[i], expected[static_cast<size_t>(i)], 1e-5f);
    // The caller deletes a runner it got from the C API, and here it does so before the
    // interpreter leaves scope.
    TfLiteSignatureRunnerDelete(runner);
}

TEST(TfLiteCApi, VariableTensorsAreFlaggedAndStartAtZero)
{
    // y = x + state: the state tensor is zeroed by the interpreter.
    TfLiteModelBuilder b;
    const int x = b.addTensor({ 1, 2 }, "x");
    // The only variable tensor, so the index walk below must find exactly this one.
    const int state = b.addVariable({ 1, 2 }, "state");
    const int y = b.addTensor({ 1, 2 }, "y");
    b.addOperator(tflite::BuiltinOperator_ADD, { x, state }, { y }, tflite::AddOptionsT {});
    b.setInputs({ x });
    b.setOutputs({ y });
    const auto model = b.finish();
    TfLiteTestInterpreter interpreter(model, false);

    // The C API has no tensor count: walk the indices until there is no tensor.
    std::vector<int> variables;
    int index = 0;
    // The cap of 1000 bounds the walk; with x, state and y the loop breaks at index 3.
    for (; index < 1000; ++index)
    {
        const TfLiteTensor* tensor = TfLiteInterpreterGetTensor(interpreter.get(), index);
        if (tensor == nullptr)
            break;
        if (tensor->is_variable)
            variables.push_back(index);
    }
    EXPECT_EQ(index, 3);
    EXPECT_EQ(variables, std::vector<int>({ state }));
    const auto outputs = interpreter.invoke({ { 1.5f, -2.0f } });
    // Exact equality holds because adding a zeroed state leaves each float unchanged.
    EXPECT_EQ(outputs.at(0), std::vector<float>({ 1.5f, -2.0f }));
}

TEST(TfLiteCApi, RejectsBytesThatAreNotAModel)
{
    const auto model = denseReluAddModel();
    // Only the first half of a valid model, so offsets inside it point past the end.
    const std::vector<uint8_t> truncated(model.begin(), model.begin() + static_cast<long>(model.size() / 2));
    std::vector<uint8_t> wrongIdentifier = model;
    // Bytes 4 to 7 of a flatbuffer hold its file identifier, so this model differs from a valid
    // one only in that identifier.
    std::memcpy(wrongIdentifier.data() + 4, "XXXX", 4);
    const std::vector<uint8_t> garbage(4096, 0xAB);
    const std::vector<uint8_t>* cases[] = { &truncated, &wrongIdentifier, &garbage };
    for (const auto* bytes : cases)
    {
        TfLiteModel* created = TfLiteModelCreate(bytes->data(), bytes->size());
        EXPECT_EQ(created, nullptr);
        // Deletes a model that was wrongly accepted, so a failed expectation does not also leak
        // it.
        if (created != nullptr)
            TfLiteModelDelete(created);
    }
}

#if NELVARO_HAS_XNNPACK
TEST(TfLiteCApi, XnnpackDelegateGivesTheSameResults)
{
    const auto model = denseReluAddModel();
    TfLiteTestInterpreter plain(model, false);
    // Both interpreters only borrow the same model bytes, which outlive them in this scope.
    TfLiteTestInterpreter delegated(model, true);
    for (const auto& x : kInputs)
    {
        const auto a = plain.invoke({ x });
        const auto b = delegated.invoke({ x });
        ASSERT_EQ(a.size(), b.size());
        // The two runs are compared at 1e-6, and then the delegated one is checked against the
        // reference at 1e-5.
        for (size_t i = 0; i < a[0].size(); ++i)
            EXPECT_NEAR(a[0][i], b[0][i], 1e-6f);
    }
    expectDenseReluAddOutputs(delegated);
}
#endif

} // namespace
} // namespace nelvaro::test
