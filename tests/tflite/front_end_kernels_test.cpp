// The kernels of the network's front end as the project builds them
// (RFFT2D, COMPLEX_ABS, MIRROR_PAD): the build computes the FFT's tables
// once per invocation instead of once per slice, transforms one-row slices
// with the one-dimensional transform, takes magnitudes without a library call
// per element and pads row by row. None of that may change a value: the
// spectrum is the exact transform rounded once to float, the magnitude is
// std::abs of it bit for bit, and padding copies exactly the elements the
// reflection names.
#include "support/tflite_model_builder.h"
#include "tflite/tflite_test_interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nelvaro::test {
namespace {

// One RFFT2D: input [slices, height, width], transform size [fftHeight, fftWidth]
// (the input is cut or zero-padded to it).
struct TransformCase
{
    const char* name;
    int slices, height, width, fftHeight, fftWidth;
};

const TransformCase kTransforms[] = {
    {"front end frames", 40, 1, 1024, 1, 1024}, {"one row, short", 5, 1, 4, 1, 4},  {"one row of two", 3, 1, 2, 1, 2},
    {"two-dimensional", 3, 4, 16, 4, 16},       {"cut and padded", 2, 3, 10, 4, 8}, {"tall", 2, 32, 8, 32, 8},
};

std::vector<float> randomValues(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> values(count);
    for (auto& v : values)
        v = normal(random);
    return values;
}

size_t inputSize(const TransformCase& c)
{
    return static_cast<size_t>(c.slices) * static_cast<size_t>(c.height) * static_cast<size_t>(c.width);
}

// The transform in long double, straight from its definition
// X[k1][k2] = sum x[j1][j2] exp(-2 pi i (j1 k1 / H + j2 k2 / W)), interleaved.
std::vector<long double> directTransform(const TransformCase& c, const std::vector<float>& x)
{
    const int bins = c.fftWidth / 2 + 1;
    // Angles as whole turns of 1 / (H W), reduced: one table of the period.
    const long long period = static_cast<long long>(c.fftHeight) * c.fftWidth;
    const long double twoPi = 2.0L * 3.14159265358979323846264338327950288L;
    std::vector<long double> cosines(static_cast<size_t>(period)), sines(static_cast<size_t>(period));
    for (long long t = 0; t < period; ++t)
    {
        cosines[static_cast<size_t>(t)] = std::cos(twoPi * static_cast<long double>(t) / period);
        sines[static_cast<size_t>(t)] = std::sin(twoPi * static_cast<long double>(t) / period);
    }
    std::vector<long double> out;
    for (int s = 0; s < c.slices; ++s)
        for (int k1 = 0; k1 < c.fftHeight; ++k1)
            for (int k2 = 0; k2 < bins; ++k2)
            {
                long double re = 0.0L, im = 0.0L;
                for (int j1 = 0; j1 < std::min(c.height, c.fftHeight); ++j1)
                    for (int j2 = 0; j2 < std::min(c.width, c.fftWidth); ++j2)
                    {
                        const long double v = x[static_cast<size_t>((s * c.height + j1) * c.width + j2)];
                        const long long turns = (static_cast<long long>(j1) * k1 * c.fftWidth
                                                 + static_cast<long long>(j2) * k2 * c.fftHeight)
                                                % period;
                        re += v * cosines[static_cast<size_t>(turns)];
                        im -= v * sines[static_cast<size_t>(turns)];
                    }
                out.push_back(re);
                out.push_back(im);
            }
    return out;
}

// Every case's RFFT2D and the COMPLEX_ABS of its spectrum, all in one model, so
// that the transforms' working areas share the arena with each other.
std::vector<uint8_t> transformsModel()
{
    TfLiteModelBuilder b;
    std::vector<int32_t> inputs, outputs;
    for (const auto& c : kTransforms)
    {
        const int x = b.addTensor({c.slices, c.height, c.width}, std::string("x ") + c.name);
        const int length = b.addConstantInt32({2}, {c.fftHeight, c.fftWidth});
        const int spectrum = b.addTensor({c.slices, c.fftHeight, c.fftWidth / 2 + 1}, {}, tflite::TensorType_COMPLEX64);
        const int magnitude = b.addTensor({c.slices, c.fftHeight, c.fftWidth / 2 + 1});
        b.addOperator(tflite::BuiltinOperator_RFFT2D, {x, length}, {spectrum}, tflite::Rfft2dOptionsT{});
        b.addOperator(tflite::BuiltinOperator_COMPLEX_ABS, {spectrum}, {magnitude});
        inputs.push_back(x);
        outputs.push_back(spectrum);
        outputs.push_back(magnitude);
    }
    b.setInputs(inputs);
    b.setOutputs(outputs);
    return b.finish();
}

TEST(FrontEndKernels, SpectrumIsTheExactTransformRoundedOnceAndMagnitudeIsItsAbs)
{
    const auto model = transformsModel();
    TfLiteTestInterpreter interpreter(model, false);
    // Twice with other values: the second invocation finds the working areas
    // as the other transforms left them.
    for (uint32_t round = 0; round < 2; ++round)
    {
        std::vector<std::vector<float>> inputs;
        for (size_t i = 0; i < std::size(kTransforms); ++i)
            inputs.push_back(randomValues(inputSize(kTransforms[i]), 100 * round + static_cast<uint32_t>(i)));
        const auto outputs = interpreter.invoke(inputs);
        ASSERT_EQ(outputs.size(), 2 * std::size(kTransforms));
        for (size_t i = 0; i < std::size(kTransforms); ++i)
        {
            const TransformCase& c = kTransforms[i];
            SCOPED_TRACE(std::string(c.name) + ", invocation " + std::to_string(round + 1));
            const std::vector<long double> expected = directTransform(c, inputs[i]);
            const std::vector<float>& spectrum = outputs[2 * i];
            const std::vector<float>& magnitude = outputs[2 * i + 1];
            ASSERT_EQ(spectrum.size(), expected.size());
            ASSERT_EQ(magnitude.size(), expected.size() / 2);
            long double scale = 0.0L;
            for (float v : inputs[i])
                scale += std::fabs(v);
            int wrong = 0;
            for (size_t k = 0; k < expected.size() && wrong < 5; ++k)
            {
                // The double-precision transform's own error is far below a
                // float step; what remains is the one rounding to float.
                const long double error = std::fabs(spectrum[k] - expected[k]);
                const long double allowed = 1.2e-7L * std::fabs(expected[k]) + 1e-13L * scale;
                if (error > allowed)
                {
                    ++wrong;
                    ADD_FAILURE() << "value " << k << ": " << spectrum[k] << ", exact "
                                  << static_cast<double>(expected[k]);
                }
            }
            for (size_t k = 0; k < magnitude.size() && wrong < 5; ++k)
            {
                const float exact = std::abs(std::complex<float>(spectrum[2 * k], spectrum[2 * k + 1]));
                if (std::memcmp(&magnitude[k], &exact, sizeof(float)) != 0)
                {
                    ++wrong;
                    ADD_FAILURE() << "magnitude " << k << ": " << magnitude[k] << ", std::abs " << exact;
                }
            }
        }
    }
}

TEST(FrontEndKernels, MagnitudeIsStdAbsBitForBitAlsoAtTheEdges)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    // The smallest normal float: the interpreter runs its kernels with
    // subnormal inputs read as zero, so subnormals are left out.
    const float tiny = std::numeric_limits<float>::min();
    std::vector<float> parts = {
        3.0f, 4.0f, -0.0f, -0.0f, big, big,  big,  0.0f, tiny, tiny, 1e-30f, -1e-30f, 1e30f,   1e-30f,
        inf,  nan,  nan,   -inf,  nan, 1.0f, 1.0f, nan,  -inf, 2.0f, 0.1f,   0.2f,    -5e-20f, 7e-21f,
    };
    const std::vector<float> random = randomValues(2000, 7);
    parts.insert(parts.end(), random.begin(), random.end());
    const int count = static_cast<int>(parts.size() / 2);

    TfLiteModelBuilder b;
    const int z = b.addTensor({count}, "z", tflite::TensorType_COMPLEX64);
    const int magnitude = b.addTensor({count}, "magnitude");
    b.addOperator(tflite::BuiltinOperator_COMPLEX_ABS, {z}, {magnitude});
    b.setInputs({z});
    b.setOutputs({magnitude});
    const auto model = b.finish();
    TfLiteTestInterpreter interpreter(model, false);
    const auto outputs = interpreter.invoke({parts});
    ASSERT_EQ(outputs.at(0).size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        const std::complex<float> value(parts[static_cast<size_t>(2 * i)], parts[static_cast<size_t>(2 * i + 1)]);
        const float exact = std::abs(value);
        const float got = outputs[0][static_cast<size_t>(i)];
        if (std::isnan(exact))
            EXPECT_TRUE(std::isnan(got)) << "element " << i << " " << value;
        else
            EXPECT_EQ(std::memcmp(&got, &exact, sizeof(float)), 0)
                << "element " << i << " " << value << ": " << got << ", std::abs " << exact;
    }
    EXPECT_EQ(outputs[0][0], 5.0f);
    EXPECT_EQ(outputs[0][2], inf); // the sum of squares overflows float, as hypot does
    EXPECT_EQ(outputs[0][7], inf); // an infinity wins over a NaN
}

// The index of padded position p (counted from the padded start) in a
// dimension of n elements: reflection without the edge element, or with it.
int reflected(int p, int left, int n, bool symmetric)
{
    p -= left;
    if (p < 0)
        return symmetric ? -p - 1 : -p;
    if (p >= n)
        return symmetric ? 2 * n - 1 - p : 2 * n - 2 - p;
    return p;
}

struct PadCase
{
    const char* name;
    std::vector<int32_t> shape;
    std::vector<int32_t> paddings; // [dims, 2]
    bool symmetric;
};

const PadCase kPads[] = {
    {"front end row", {1, 5000}, {0, 0, 512, 512}, false},
    {"rows, both modes", {3, 7}, {1, 2, 3, 2}, false},
    {"rows, symmetric", {3, 7}, {2, 1, 3, 4}, true},
    {"three dimensions", {2, 3, 5}, {1, 1, 0, 2, 4, 1}, false},
    {"one dimension", {9}, {8, 3}, false},
    {"no padding on the rows", {4, 6}, {1, 0, 0, 0}, true},
};

TEST(FrontEndKernels, MirrorPadCopiesTheReflectedElements)
{
    for (const auto& c : kPads)
    {
        SCOPED_TRACE(c.name);
        const size_t dims = c.shape.size();
        std::vector<int32_t> outShape(dims);
        size_t inCount = 1, outCount = 1;
        for (size_t d = 0; d < dims; ++d)
        {
            outShape[d] = c.shape[d] + c.paddings[2 * d] + c.paddings[2 * d + 1];
            inCount *= static_cast<size_t>(c.shape[d]);
            outCount *= static_cast<size_t>(outShape[d]);
        }
        std::vector<float> x(inCount);
        for (size_t i = 0; i < inCount; ++i)
            x[i] = static_cast<float>(i) + 0.5f;
        std::vector<float> expected(outCount);
        for (size_t o = 0; o < outCount; ++o)
        {
            size_t rest = o, in = 0, inStride = 1;
            for (size_t d = dims; d-- > 0;)
            {
                const int p = static_cast<int>(rest % static_cast<size_t>(outShape[d]));
                rest /= static_cast<size_t>(outShape[d]);
                in += static_cast<size_t>(reflected(p, c.paddings[2 * d], c.shape[d], c.symmetric)) * inStride;
                inStride *= static_cast<size_t>(c.shape[d]);
            }
            expected[o] = x[in];
        }

        TfLiteModelBuilder b;
        const int input = b.addTensor(c.shape, "x");
        const int paddings = b.addConstantInt32({static_cast<int32_t>(dims), 2}, c.paddings);
        const int output = b.addTensor(outShape, "y");
        tflite::MirrorPadOptionsT options;
        options.mode = c.symmetric ? tflite::MirrorPadMode_SYMMETRIC : tflite::MirrorPadMode_REFLECT;
        b.addOperator(tflite::BuiltinOperator_MIRROR_PAD, {input, paddings}, {output}, options);
        b.setInputs({input});
        b.setOutputs({output});
        const auto model = b.finish();
        // Several interpreter threads split the output at places inside rows.
        for (int threads : {1, 3})
        {
            TfLiteTestInterpreter interpreter(model, false, 2, threads);
            EXPECT_EQ(interpreter.invoke({x}).at(0), expected) << threads << " threads";
        }
    }
}

} // namespace
} // namespace nelvaro::test
