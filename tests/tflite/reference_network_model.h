// Builds, in memory, a network of the structure the embedded noise-reduction
// network has (front end with RFFT2D, normalisation, a MobileNetV3-Large-like
// convolutional encoder with hard-swish and squeeze-excitation, two LSTM
// layers, dense heads), with random weights. Used to check that the XNNPACK
// delegate runs such a network and agrees with the builtin kernels.
#pragma once

#include "support/tflite_model_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nelvaro::test {

// With the defaults the input is [1, 1, 262144] and the front end cuts it into 1026 frames of 1024
// samples; every random weight comes from one generator seeded with seed, drawn in the order
// build() adds the layers.
struct ReferenceNetworkOptions
{
    int samples = 262144;    // input block length
    int frame = 1024;        // FFT length
    int hop = 256;
    int melBands = 128;
    uint32_t seed = 1;
    // When set, the per-channel convolutions are grouped CONV_2D operators
    // (one input channel per filter) instead of DEPTHWISE_CONV_2D.
    bool groupedConvolutions = false;
};

// Each layer helper adds its operator, with any constant weights, to b_ and returns the index of
// its new output tensor, working that tensor's shape out itself from b_.shape() of the inputs;
// build() chains the helpers from the audio input to the named outputs.
class ReferenceNetworkBuilder
{
public:
    explicit ReferenceNetworkBuilder(const ReferenceNetworkOptions& options)
        : o_(options), random_(options.seed)
    {
    }

    std::vector<uint8_t> build()
    {
        // One block of samples as [1, 1, samples]; it is reshaped to [1, samples] and padded at
        // the end by one hop.
        const int x = b_.addTensor({ 1, 1, o_.samples }, "x");
        b_.setInputs({ x });

        // Front end: pad, reflect-pad, frame, window, |rfft|, mel, compress.
        const int padded = pad(reshape(x, { 1, o_.samples }), { 0, 0, 0, o_.hop });
        // Reflected by half a frame on each side: with the defaults 262144 + 256 = 262400 samples
        // become 263424.
        const int reflected = mirrorPad(padded, o_.frame / 2);
        const int length = b_.shape(reflected)[1];
        // With the defaults (263424 - 1024) / 256 + 1 = 1026 frames.
        const int frames = (length - o_.frame) / o_.hop + 1;
        // Row f lists the sample positions f * hop to f * hop + frame - 1, so frame 1 starts at
        // sample 256; gathering them on axis 1 gives [1, frames, frame].
        std::vector<int32_t> indices(static_cast<size_t>(frames) * static_cast<size_t>(o_.frame));
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < o_.frame; ++i)
                indices[static_cast<size_t>(f * o_.frame + i)] = f * o_.hop + i;
        const int framed = gather(reflected, b_.addConstantInt32({ frames, o_.frame }, indices), 1);
        std::vector<float> window(static_cast<size_t>(o_.frame));
        // A periodic Hann window: 0 at i = 0 and 1 at i = frame / 2.
        for (int i = 0; i < o_.frame; ++i)
            window[static_cast<size_t>(i)] =
                0.5f - 0.5f * std::cos(6.283185307179586f * static_cast<float>(i) / static_cast<float>(o_.frame));
        // The [frame] window broadcasts over every frame.
        const int windowed = binary(tflite::BuiltinOperator_MUL, framed, b_.addConstant({ o_.frame }, window));
        // Each frame becomes a one-row slice, so that RFFT2D with length [1, frame] transforms it
        // on its own: [frames, 1, 513] with the defaults.
        const int spectrum = rfft(reshape(windowed, { frames, 1, o_.frame }));
        const int bins = o_.frame / 2 + 1;
        const int magnitude = reshape(unary(tflite::BuiltinOperator_COMPLEX_ABS, spectrum, { frames, 1, bins }),
                                      { frames, bins });
        // A mel-like matrix of non-negative random weights in [0, 0.05) without bias takes
        // [frames, 513] to [frames, melBands].
        const int mel = dense(magnitude, o_.melBands, false, positive(o_.melBands * bins, 0.05f));
        // Flooring at 1e-12 keeps the base of the 0.3 power positive.
        const int floored = binary(tflite::BuiltinOperator_MAXIMUM, mel, scalar(1e-12f));
        const int compressed = binary(tflite::BuiltinOperator_POW, floored, scalar(0.3f));

        // Normalisation over the whole map; mean and deviation are features too.
        const int mean = reduce(tflite::BuiltinOperator_MEAN, compressed, { 0, 1 }, true);
        // Mean and variance over both axes stay [1, 1], so they broadcast back over the whole map.
        const int variance =
            reduce(tflite::BuiltinOperator_MEAN,
                   binary(tflite::BuiltinOperator_SQUARED_DIFFERENCE, compressed, mean), { 0, 1 }, true);
        const int deviation = unary(tflite::BuiltinOperator_SQRT, variance, { 1, 1 });
        // The divisor is floored at 1e-4, so a flat map gives zeros rather than a division by
        // zero.
        const int normalised =
            binary(tflite::BuiltinOperator_DIV, binary(tflite::BuiltinOperator_SUB, compressed, mean),
                   binary(tflite::BuiltinOperator_MAXIMUM, deviation, scalar(1e-4f)));

        // Encoder on the map as an image of bands x frames x 1.
        int h = transpose(reshape(normalised, { 1, frames, o_.melBands, 1 }), { 0, 2, 1, 3 });
        // The map enters as [1, melBands, frames, 1]; the stride-2 stem gives [1, 64, 513, 16]
        // with the defaults.
        h = hardSwish(conv(h, 16, 3, 2));
        // kernel is the per-channel filter size, expansion the inner width, out the output width,
        // squeeze the squeeze-excitation width (0 for none), and hswish picks hard-swish over
        // ReLU.
        struct Block { int kernel, expansion, out, squeeze; bool hswish; int stride; };
        // Six blocks have stride 2, so with the defaults the map goes from 64 x 513 to 1 x 9.
        const Block blocks[] = {
            { 3, 16, 16, 0, false, 1 },    { 3, 64, 24, 0, false, 2 },    { 3, 72, 24, 0, false, 1 },
            { 5, 72, 40, 24, false, 2 },   { 5, 120, 40, 32, false, 1 },  { 5, 120, 40, 32, false, 1 },
            { 3, 240, 80, 0, true, 2 },    { 3, 200, 80, 0, true, 1 },    { 3, 184, 80, 0, true, 1 },
            { 3, 184, 80, 0, true, 2 },    { 3, 184, 80, 0, true, 2 },    { 3, 480, 112, 120, true, 1 },
            { 3, 672, 112, 168, true, 1 }, { 5, 672, 160, 168, true, 2 }, { 5, 960, 160, 240, true, 1 },
            { 5, 960, 160, 240, true, 1 },
        };
        for (const Block& block : blocks)
        {
            const int in = h;
            const int inWidth = channels(h);
            auto act = [&](int t) { return block.hswish ? hardSwish(t) : relu(t); };
            // The expanding 1x1 convolution is left out when the width already matches, as in the
            // first block (16 to 16).
            if (block.expansion != inWidth)
                h = act(conv(h, block.expansion, 1, 1));
            h = act(perChannel(h, block.kernel, block.stride));
            // Squeeze-excitation: the channel means, narrowed with ReLU and widened back, pass a
            // hard sigmoid and scale each channel of h.
            if (block.squeeze > 0)
            {
                const int pooled = reduce(tflite::BuiltinOperator_MEAN, h, { 1, 2 }, true);
                const int down = conv(pooled, block.squeeze, 1, 1, tflite::ActivationFunctionType_RELU);
                h = binary(tflite::BuiltinOperator_MUL, h, hardSigmoid(conv(down, block.expansion, 1, 1)));
            }
            // The projection has no activation.
            h = conv(h, block.out, 1, 1);
            // A residual connection is added only where the shape is unchanged: the first and
            // third blocks get one, the second (stride 2) does not.
            if (block.stride == 1 && block.out == inWidth)
                h = binary(tflite::BuiltinOperator_ADD, h, in);
        }
        h = hardSwish(conv(h, 960, 1, 1));
        // With the defaults the map ends as [1, 1, 9, 960], so there are 9 steps, one per
        // remaining column; the reshape below needs the height to be 1.
        const int steps = b_.shape(h)[2];

        // Sequence model.
        int sequence = dense(reshape(h, { steps, 960 }), 126, true);
        // The map's mean and deviation, copied to every step, join the 126 dense features to make
        // 128.
        const int meanFeature = tile(mean, { steps, 1 });
        const int deviationFeature = tile(deviation, { steps, 1 });
        sequence = concat({ sequence, meanFeature, deviationFeature }, 1);
        sequence = reshape(sequence, { 1, steps, 128 });
        // Two stacked LSTMs over the batch-major [1, steps, 128].
        sequence = lstm(lstm(sequence, 128), 128);
        // The last step, [1, 128], and the mean over all steps together make the [1, 256] context
        // that both heads read.
        const int last = reshape(stridedSlice(sequence, { 0, steps - 1, 0 }, { 1, steps, 128 }), { 1, 128 });
        const int average = reduce(tflite::BuiltinOperator_MEAN, sequence, { 1 }, false);
        const int context = concat({ last, average }, 1);

        // Dynamics head.
        int d = dense(context, 256, true, {}, tflite::ActivationFunctionType_RELU);
        d = dense(d, 256, true, {}, tflite::ActivationFunctionType_RELU);
        // Six values in (-1, 1), moved to (0, 1) as (t + 1) / 2.
        const int t = unary(tflite::BuiltinOperator_TANH, dense(d, 6, true), { 1, 6 });
        const int u = binary(tflite::BuiltinOperator_MUL,
                             binary(tflite::BuiltinOperator_ADD, t, scalar(1.0f)), scalar(0.5f));
        // Each head maps its slot of u to offset + u * scale: attack_ms spans 10 to 1000,
        // threshold_db -12 to 32, and knee_db has scale 0, so it is always 24. output_gain_db
        // reads slot 5 and knee_db slot 4, while the outputs follow the table's order.
        struct Head { const char* name; int index; float scale, offset; };
        const Head heads[] = { { "attack_ms", 0, 990, 10 },      { "release_ms", 1, 240, 10 },
                               { "threshold_db", 2, 44, -12 },   { "ratio", 3, 8, 2 },
                               { "output_gain_db", 5, 24, -12 }, { "knee_db", 4, 0, 24 } };
        std::vector<int> headOutputs;
        for (const Head& head : heads)
        {
            const int slice = reshape(stridedSlice(u, { 0, head.index }, { 1, head.index + 1 }), { 1 });
            headOutputs.push_back(binary(tflite::BuiltinOperator_ADD,
                                         binary(tflite::BuiltinOperator_MUL, slice, scalar(head.scale)),
                                         scalar(head.offset), head.name));
        }

        // Gate chain and noise-profile head.
        std::vector<int> gates = { logistic(dense(context, 256, true)) };
        // Each later gate reads the previous gate next to the context (512 inputs) through a
        // logistic, so every gate lies in (0, 1).
        for (int g = 1; g <= 5; ++g)
            gates.push_back(logistic(dense(concat({ gates.back(), context }, 1), 256, true)));
        constexpr int kBands = 27;
        // Column k of the code is a sine over the 27 bands with its own random frequency (0 to 3
        // radians per band) and phase.
        std::vector<float> code(static_cast<size_t>(kBands) * 256);
        for (int k = 0; k < 256; ++k)
        {
            const float w = uniform(0.0f, 3.0f);
            const float p = uniform(-3.14159f, 3.14159f);
            for (int band = 0; band < kBands; ++band)
                code[static_cast<size_t>(band * 256 + k)] = std::sin(w * static_cast<float>(band) + p);
        }
        // The first gate, [1, 256], broadcasts over the 27 rows of the code; each later stage
        // applies dense, sine and the next gate, keeping [27, 256].
        int n = binary(tflite::BuiltinOperator_MUL, gates[0], b_.addConstant({ kBands, 256 }, code));
        for (int g = 1; g <= 5; ++g)
            n = binary(tflite::BuiltinOperator_MUL,
                       unary(tflite::BuiltinOperator_SIN, dense(n, 256, true), { kBands, 256 }), gates[static_cast<size_t>(g)]);
        const int bandValues = unary(tflite::BuiltinOperator_TANH, dense(n, 1, true), { kBands, 1 });
        // (v + 1) * 52 - 80 maps tanh's (-1, 1) to (-80, 24) per band, shaped [1, 27].
        const int profile = reshape(
            binary(tflite::BuiltinOperator_ADD,
                   binary(tflite::BuiltinOperator_MUL, binary(tflite::BuiltinOperator_ADD, bandValues, scalar(1.0f)),
                          scalar(52.0f)),
                   scalar(-80.0f)),
            { 1, kBands }, "noise_profile_db");

        // The noise profile is the first output, then the six heads in table order; the model's
        // signature is named predict.
        std::vector<int32_t> outputs = { profile };
        outputs.insert(outputs.end(), headOutputs.begin(), headOutputs.end());
        b_.setOutputs(outputs);
        b_.addSignature("predict");
        return b_.finish();
    }

    // Counts of the operators and tensors b_ holds so far.
    int operatorCount() const { return b_.operatorCount(); }
    int tensorCount() const { return b_.tensorCount(); }

private:
    using Op = tflite::BuiltinOperator;

    // Each call makes a fresh distribution that draws from random_, so the weights depend only on
    // the seed and the order of the calls.
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random_); }

    // count values, uniform in [-limit, limit).
    std::vector<float> randomValues(size_t count, float limit)
    {
        std::vector<float> v(count);
        for (auto& value : v)
            value = uniform(-limit, limit);
        return v;
    }

    std::vector<float> positive(int count, float limit)
    {
        std::vector<float> v(static_cast<size_t>(count));
        for (auto& value : v)
            value = uniform(0.0f, limit);
        return v;
    }

    int channels(int t) const { return b_.shape(t).back(); }

    // A one-element constant, which broadcasts against any tensor.
    int scalar(float value) { return b_.addConstant({ 1 }, { value }); }

    // Right-aligns the two shapes, pads the shorter one with leading 1s and takes the larger of
    // each pair: [1026, 128] with [1, 1] gives [1026, 128]. It assumes each pair is either equal
    // or contains 1.
    std::vector<int32_t> broadcastShape(int a, int c) const
    {
        std::vector<int32_t> sa = b_.shape(a), sc = b_.shape(c);
        const size_t rank = std::max(sa.size(), sc.size());
        sa.insert(sa.begin(), rank - sa.size(), 1);
        sc.insert(sc.begin(), rank - sc.size(), 1);
        std::vector<int32_t> out(rank);
        for (size_t i = 0; i < rank; ++i)
            out[i] = std::max(sa[i], sc[i]);
        return out;
    }

    // Each arithmetic operator gets its own options table; any other operator (MAXIMUM and MINIMUM
    // here) gets MaximumMinimumOptions. name labels outputs such as the heads.
    int binary(Op op, int a, int c, const std::string& name = {})
    {
        const int out = b_.addTensor(broadcastShape(a, c), name);
        switch (op)
        {
        case tflite::BuiltinOperator_ADD: b_.addOperator(op, { a, c }, { out }, tflite::AddOptionsT {}); break;
        case tflite::BuiltinOperator_MUL: b_.addOperator(op, { a, c }, { out }, tflite::MulOptionsT {}); break;
        case tflite::BuiltinOperator_SUB: b_.addOperator(op, { a, c }, { out }, tflite::SubOptionsT {}); break;
        case tflite::BuiltinOperator_DIV: b_.addOperator(op, { a, c }, { out }, tflite::DivOptionsT {}); break;
        case tflite::BuiltinOperator_POW: b_.addOperator(op, { a, c }, { out }, tflite::PowOptionsT {}); break;
        case tflite::BuiltinOperator_SQUARED_DIFFERENCE:
            b_.addOperator(op, { a, c }, { out }, tflite::SquaredDifferenceOptionsT {});
            break;
        default: b_.addOperator(op, { a, c }, { out }, tflite::MaximumMinimumOptionsT {}); break;
        }
        return out;
    }

    // The caller gives the output shape, and no options are attached.
    int unary(Op op, int a, std::vector<int32_t> shape)
    {
        const int out = b_.addTensor(std::move(shape));
        b_.addOperator(op, { a }, { out });
        return out;
    }

    int relu(int a) { return unary(tflite::BuiltinOperator_RELU, a, b_.shape(a)); }
    int logistic(int a) { return unary(tflite::BuiltinOperator_LOGISTIC, a, b_.shape(a)); }

    // min(max(x / 6 + 0.5, 0), 1), written out as the exported network does.
    int hardSigmoid(int a)
    {
        const int scaled = binary(tflite::BuiltinOperator_ADD, binary(tflite::BuiltinOperator_MUL, a, scalar(1.0f / 6.0f)),
                                  scalar(0.5f));
        // ReLU supplies the max with 0 and MINIMUM the cap at 1: x = 3 gives 1, x = -3 gives 0, x
        // = 0 gives 0.5.
        return binary(tflite::BuiltinOperator_MINIMUM, relu(scaled), scalar(1.0f));
    }

    // x times its hard sigmoid: 3 stays 3, -3 becomes 0, and 1 becomes 1 * 4/6.
    int hardSwish(int a) { return binary(tflite::BuiltinOperator_MUL, a, hardSigmoid(a)); }

    // The new shape goes in both as a constant input and in the options.
    int reshape(int a, std::vector<int32_t> shape, const std::string& name = {})
    {
        const int out = b_.addTensor(shape, name);
        const int shapeTensor = b_.addConstantInt32({ static_cast<int32_t>(shape.size()) }, shape);
        tflite::ReshapeOptionsT options;
        options.new_shape = shape;
        b_.addOperator(tflite::BuiltinOperator_RESHAPE, { a, shapeTensor }, { out }, options);
        return out;
    }

    // Output axis i takes input axis perm[i]: [1, 1026, 128, 1] with {0, 2, 1, 3} gives [1, 128,
    // 1026, 1].
    int transpose(int a, std::vector<int32_t> perm)
    {
        std::vector<int32_t> shape(perm.size());
        for (size_t i = 0; i < perm.size(); ++i)
            shape[i] = b_.shape(a)[static_cast<size_t>(perm[i])];
        const int out = b_.addTensor(shape);
        const int permTensor = b_.addConstantInt32({ static_cast<int32_t>(perm.size()) }, perm);
        b_.addOperator(tflite::BuiltinOperator_TRANSPOSE, { a, permTensor }, { out }, tflite::TransposeOptionsT {});
        return out;
    }

    // paddings: before/after per axis of a rank-2 tensor.
    int pad(int a, std::vector<int32_t> paddings)
    {
        // paddings holds before and after for each axis in turn, so {0, 0, 0, 256} adds 256 at the
        // end of axis 1 only.
        std::vector<int32_t> shape = b_.shape(a);
        for (size_t i = 0; i < shape.size(); ++i)
            shape[i] += paddings[2 * i] + paddings[2 * i + 1];
        const int out = b_.addTensor(shape);
        const int p = b_.addConstantInt32({ static_cast<int32_t>(shape.size()), 2 }, paddings);
        b_.addOperator(tflite::BuiltinOperator_PAD, { a, p }, { out }, tflite::PadOptionsT {});
        return out;
    }

    // Pads only axis 1 of a rank-2 tensor, by amount on each side, in REFLECT mode, which leaves
    // out the edge element.
    int mirrorPad(int a, int amount)
    {
        std::vector<int32_t> shape = b_.shape(a);
        shape[1] += 2 * amount;
        const int out = b_.addTensor(shape);
        const int p = b_.addConstantInt32({ 2, 2 }, { 0, 0, amount, amount });
        tflite::MirrorPadOptionsT options;
        options.mode = tflite::MirrorPadMode_REFLECT;
        b_.addOperator(tflite::BuiltinOperator_MIRROR_PAD, { a, p }, { out }, options);
        return out;
    }

    // The gathered axis is replaced by the shape of the indices: [1, 263424] gathered with [1026,
    // 1024] indices on axis 1 gives [1, 1026, 1024].
    int gather(int a, int indices, int axis)
    {
        std::vector<int32_t> shape;
        const auto& sa = b_.shape(a);
        for (int i = 0; i < axis; ++i)
            shape.push_back(sa[static_cast<size_t>(i)]);
        for (int32_t d : b_.shape(indices))
            shape.push_back(d);
        for (size_t i = static_cast<size_t>(axis) + 1; i < sa.size(); ++i)
            shape.push_back(sa[i]);
        const int out = b_.addTensor(shape);
        tflite::GatherOptionsT options;
        options.axis = axis;
        b_.addOperator(tflite::BuiltinOperator_GATHER, { a, indices }, { out }, options);
        return out;
    }

    // Transforms the last axis with an FFT length of [1, length]; 1024 samples give 513 complex
    // bins.
    int rfft(int a)
    {
        std::vector<int32_t> shape = b_.shape(a);
        const int length = shape.back();
        shape.back() = length / 2 + 1;
        const int out = b_.addTensor(shape, {}, tflite::TensorType_COMPLEX64);
        const int fftLength = b_.addConstantInt32({ 2 }, { 1, length });
        b_.addOperator(tflite::BuiltinOperator_RFFT2D, { a, fftLength }, { out }, tflite::Rfft2dOptionsT {});
        return out;
    }

    // Reduced axes drop out, or stay as 1 with keepDims: [1, 4, 9, 960] reduced over {1, 2} and
    // kept gives [1, 1, 1, 960].
    int reduce(Op op, int a, std::vector<int32_t> axes, bool keepDims)
    {
        std::vector<int32_t> shape;
        const auto& sa = b_.shape(a);
        for (size_t i = 0; i < sa.size(); ++i)
        {
            const bool reduced = std::find(axes.begin(), axes.end(), static_cast<int32_t>(i)) != axes.end();
            if (!reduced)
                shape.push_back(sa[i]);
            else if (keepDims)
                shape.push_back(1);
        }
        const int out = b_.addTensor(shape);
        const int axesTensor = b_.addConstantInt32({ static_cast<int32_t>(axes.size()) }, axes);
        tflite::ReducerOptionsT options;
        options.keep_dims = keepDims;
        b_.addOperator(op, { a, axesTensor }, { out }, options);
        return out;
    }

    // Every axis is multiplied by its entry: [1, 1] tiled by {9, 1} gives [9, 1].
    int tile(int a, std::vector<int32_t> multiples)
    {
        std::vector<int32_t> shape = b_.shape(a);
        for (size_t i = 0; i < shape.size(); ++i)
            shape[i] *= multiples[i];
        const int out = b_.addTensor(shape);
        const int m = b_.addConstantInt32({ static_cast<int32_t>(multiples.size()) }, multiples);
        b_.addOperator(tflite::BuiltinOperator_TILE, { a, m }, { out }, tflite::TileOptionsT {});
        return out;
    }

    // The other axes come from the first part; the joined axis is the sum of the parts' sizes.
    int concat(std::vector<int32_t> parts, int axis)
    {
        std::vector<int32_t> shape = b_.shape(parts[0]);
        shape[static_cast<size_t>(axis)] = 0;
        for (int p : parts)
            shape[static_cast<size_t>(axis)] += b_.shape(p)[static_cast<size_t>(axis)];
        const int out = b_.addTensor(shape);
        tflite::ConcatenationOptionsT options;
        options.axis = axis;
        b_.addOperator(tflite::BuiltinOperator_CONCATENATION, parts, { out }, options);
        return out;
    }

    // Stride 1 with end exclusive, so each output size is end - begin; no masks are set.
    int stridedSlice(int a, std::vector<int32_t> begin, std::vector<int32_t> end)
    {
        std::vector<int32_t> shape(begin.size());
        for (size_t i = 0; i < begin.size(); ++i)
            shape[i] = end[i] - begin[i];
        const int out = b_.addTensor(shape);
        const int n = static_cast<int32_t>(begin.size());
        const int beginTensor = b_.addConstantInt32({ n }, begin);
        const int endTensor = b_.addConstantInt32({ n }, end);
        const int strides = b_.addConstantInt32({ n }, std::vector<int32_t>(begin.size(), 1));
        b_.addOperator(tflite::BuiltinOperator_STRIDED_SLICE, { a, beginTensor, endTensor, strides }, { out },
                       tflite::StridedSliceOptionsT {});
        return out;
    }

    // Dense layer on the last axis; weights [out, in].
    int dense(int a, int units, bool bias, std::vector<float> weights = {},
              tflite::ActivationFunctionType activation = tflite::ActivationFunctionType_NONE)
    {
        // Weights default to uniform within sqrt(3 / in), which gives them variance 1 / in; a
        // bias, when asked for, lies within 0.1.
        const int in = channels(a);
        if (weights.empty())
            weights = randomValues(static_cast<size_t>(units) * static_cast<size_t>(in), std::sqrt(3.0f / static_cast<float>(in)));
        const int w = b_.addConstant({ units, in }, weights);
        std::vector<int32_t> inputs = { a, w };
        // -1 stands for the absent bias input.
        inputs.push_back(bias ? b_.addConstant({ units }, randomValues(static_cast<size_t>(units), 0.1f)) : -1);
        std::vector<int32_t> shape = b_.shape(a);
        shape.back() = units;
        const int out = b_.addTensor(shape);
        tflite::FullyConnectedOptionsT options;
        options.fused_activation_function = activation;
        // Only the last axis changes, which is what the shape computed above assumes.
        options.keep_num_dims = true;
        b_.addOperator(tflite::BuiltinOperator_FULLY_CONNECTED, inputs, { out }, options, 5);
        return out;
    }

    // Output size under SAME padding, ceil(size / stride): 513 with stride 2 gives 257.
    static int sameSize(int size, int stride) { return (size + stride - 1) / stride; }

    // Expects a [1, H, W, C] input; the filters are [out, kh, kw, in] with weights within sqrt(3 /
    // (in * kernel * kernel)) and a bias within 0.1.
    int conv(int a, int outChannels, int kernel, int stride,
             tflite::ActivationFunctionType activation = tflite::ActivationFunctionType_NONE)
    {
        const auto& sa = b_.shape(a);
        const int in = sa[3];
        const float limit = std::sqrt(3.0f / static_cast<float>(in * kernel * kernel));
        const int w = b_.addConstant({ outChannels, kernel, kernel, in },
                                     randomValues(static_cast<size_t>(outChannels * kernel * kernel * in), limit));
        const int bias = b_.addConstant({ outChannels }, randomValues(static_cast<size_t>(outChannels), 0.1f));
        const int out = b_.addTensor({ 1, sameSize(sa[1], stride), sameSize(sa[2], stride), outChannels });
        tflite::Conv2DOptionsT options;
        options.padding = tflite::Padding_SAME;
        options.stride_h = stride;
        options.stride_w = stride;
        options.fused_activation_function = activation;
        b_.addOperator(tflite::BuiltinOperator_CONV_2D, { a, w, bias }, { out }, options, 6);
        return out;
    }

    // Both forms draw the same values in the same order, laid out as [kh, kw, c], so switching
    // groupedConvolutions leaves every other weight of the model unchanged.
    int perChannel(int a, int kernel, int stride)
    {
        const auto& sa = b_.shape(a);
        const int c = sa[3];
        const float limit = std::sqrt(3.0f / static_cast<float>(kernel * kernel));
        const auto weights = randomValues(static_cast<size_t>(c * kernel * kernel), limit);
        const int bias = b_.addConstant({ c }, randomValues(static_cast<size_t>(c), 0.1f));
        const int out = b_.addTensor({ 1, sameSize(sa[1], stride), sameSize(sa[2], stride), c });
        if (o_.groupedConvolutions)
        {
            // [out, kh, kw, 1] filters: one group per channel.
            std::vector<float> ohwi(weights.size());
            // Value k * c + ch moves to ch * kernel * kernel + k: with c = 16 and kernel 3, tap 4
            // of channel 2 moves from 66 to 22.
            for (int ch = 0; ch < c; ++ch)
                for (int k = 0; k < kernel * kernel; ++k)
                    ohwi[static_cast<size_t>(ch * kernel * kernel + k)] = weights[static_cast<size_t>(k * c + ch)];
            const int w = b_.addConstant({ c, kernel, kernel, 1 }, ohwi);
            tflite::Conv2DOptionsT options;
            options.padding = tflite::Padding_SAME;
            options.stride_h = stride;
            options.stride_w = stride;
            b_.addOperator(tflite::BuiltinOperator_CONV_2D, { a, w, bias }, { out }, options, 6);
        }
        else
        {
            const int w = b_.addConstant({ 1, kernel, kernel, c }, weights);
            tflite::DepthwiseConv2DOptionsT options;
            options.padding = tflite::Padding_SAME;
            options.stride_h = stride;
            options.stride_w = stride;
            options.depth_multiplier = 1;
            b_.addOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, { a, w, bias }, { out }, options, 2);
        }
        return out;
    }

    // Batch-major LSTM of `units` cells, tanh activation, cell clip 10, with
    // its hidden and cell states as variable tensors.
    int lstm(int a, int units)
    {
        const auto& sa = b_.shape(a);
        const int in = sa[2];
        std::vector<int32_t> inputs = { a };
        const float inLimit = std::sqrt(1.0f / static_cast<float>(in));
        const float recLimit = std::sqrt(1.0f / static_cast<float>(units));
        // Four input weight matrices, then four recurrent ones, [units, in] and [units, units],
        // within sqrt(1 / in) and sqrt(1 / units).
        for (int g = 0; g < 4; ++g)
            inputs.push_back(b_.addConstant({ units, in }, randomValues(static_cast<size_t>(units * in), inLimit)));
        for (int g = 0; g < 4; ++g)
            inputs.push_back(
                b_.addConstant({ units, units }, randomValues(static_cast<size_t>(units * units), recLimit)));
        // -1 leaves out the three peephole weights; the four gate biases follow, then -1 for the
        // projection weights and bias.
        inputs.insert(inputs.end(), { -1, -1, -1 });
        for (int g = 0; g < 4; ++g)
            inputs.push_back(b_.addConstant({ units }, randomValues(static_cast<size_t>(units), 0.1f)));
        inputs.insert(inputs.end(), { -1, -1 });
        // Output state and cell state, each [batch, units], are variable tensors; the four -1
        // after them leave out the layer-norm coefficients.
        inputs.push_back(b_.addVariable({ sa[0], units }));
        inputs.push_back(b_.addVariable({ sa[0], units }));
        inputs.insert(inputs.end(), { -1, -1, -1, -1 });
        // The output is [batch, steps, units], since time_major is false.
        const int out = b_.addTensor({ sa[0], sa[1], units });
        tflite::UnidirectionalSequenceLSTMOptionsT options;
        options.fused_activation_function = tflite::ActivationFunctionType_TANH;
        options.cell_clip = 10.0f;
        options.time_major = false;
        b_.addOperator(tflite::BuiltinOperator_UNIDIRECTIONAL_SEQUENCE_LSTM, inputs, { out }, options);
        return out;
    }

    // random_ is seeded from o_.seed, and b_ holds the model being built.
    ReferenceNetworkOptions o_;
    std::mt19937 random_;
    TfLiteModelBuilder b_;
};

} // namespace nelvaro::test
