/*
 * Builds the serialised TensorFlow Lite fixture models the controller tests load, and two string
 * helpers for filtering captured diagnostics. Each model function makes a FixtureBuilder, adds
 * tensors and operators in data-flow order, sets the subgraph's inputs and outputs, optionally
 * adds a signature, and returns the bytes from finish(). FixtureBuilder wraps one
 * TfLiteModelBuilder. Its op() always makes a fresh output tensor before adding the operator, so
 * tensor indices follow call order. Two models build a [1] tensor of 1 as MUL(max(x), 0) + 1, so
 * outputs scaled by it come from operators fed by x rather than from bare constants.
 */
#include "support/tflite_fixture_models.h"

#include "support/tflite_model_builder.h"

#include <algorithm>
#include <map>

namespace nelvaro::test {

namespace {

// The fixtures' shorthand over the shared builder: every operator gets a new
// output tensor and the builtin options it needs.
class FixtureBuilder
{
public:
    int tensor(const std::string& name, std::vector<int> shape, tflite::TensorType type = tflite::TensorType_FLOAT32,
               bool is_variable = false)
    {
        // Variable tensors go through addVariable, which always makes FLOAT32, so `type` has no
        // effect when is_variable is true.
        return is_variable ? b.addVariable(std::move(shape), name) : b.addTensor(std::move(shape), name, type);
    }
    int constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values)
    {
        return b.addConstant(std::move(shape), values, name);
    }
    int constant_int32(const std::string& name, std::vector<int> shape, const std::vector<std::int32_t>& values)
    {
        return b.addConstantInt32(std::move(shape), values, name);
    }

    // Makes the output tensor first and returns its index, so calls nest: one op's result can be
    // another op's input. ADD, MUL, SUM and REDUCE_MAX get default option tables; any other code
    // gets none. `version` picks a separate operator-code entry per distinct value.
    int op(tflite::BuiltinOperator code, std::vector<int> inputs, const std::string& output_name,
           std::vector<int> output_shape, tflite::TensorType output_type = tflite::TensorType_FLOAT32, int version = 1)
    {
        const int out = tensor(output_name, std::move(output_shape), output_type);
        switch (code)
        {
        case tflite::BuiltinOperator_ADD:
            b.addOperator(code, std::move(inputs), {out}, tflite::AddOptionsT{}, version);
            break;
        case tflite::BuiltinOperator_MUL:
            b.addOperator(code, std::move(inputs), {out}, tflite::MulOptionsT{}, version);
            break;
        case tflite::BuiltinOperator_SUM:
        case tflite::BuiltinOperator_REDUCE_MAX:
            b.addOperator(code, std::move(inputs), {out}, tflite::ReducerOptionsT{}, version);
            break;
        case tflite::BuiltinOperator_CAST: {
            tflite::CastOptionsT cast;
            // Reads the first input's type while `inputs` is still intact (it is moved on the next
            // statement); at() throws std::out_of_range if CAST is given no inputs.
            cast.in_data_type = b.type(inputs.at(0));
            cast.out_data_type = output_type;
            b.addOperator(code, std::move(inputs), {out}, std::move(cast), version);
            break;
        }
        default:
            b.addOperator(code, std::move(inputs), {out}, version);
            break;
        }
        return out;
    }

    void set_inputs(std::vector<int> inputs) { b.setInputs(std::move(inputs)); }
    void set_outputs(std::vector<int> outputs) { b.setOutputs(std::move(outputs)); }
    void add_signature(const std::string& key, const std::map<std::string, int>& inputs,
                       const std::map<std::string, int>& outputs)
    {
        b.addSignature(key, inputs, outputs);
    }
    std::vector<std::uint8_t> finish() const { return b.finish(); }

private:
    TfLiteModelBuilder b;
};

} // namespace

// Trace with max(x) = 10: noise = [-40, -41, ..., -66], attack = 110, knee = 24. The four state
// tensors are zeroed at start, so release = 50, threshold = -3, ratio = 4 and gain = 1.5 until
// that state changes.
std::vector<std::uint8_t> full_interface_model(const FixtureOptions& options)
{
    using tflite::BuiltinOperator_ADD;
    using tflite::BuiltinOperator_MUL;
    FixtureBuilder b;
    const int x = b.tensor("x", {1, 1, options.input_size});
    // Axes 1 and 2 of [1, 1, input_size], with the reducer's default keep_dims of false, leave
    // shape [1].
    const int all_axes = b.constant_int32("all_axes", {2}, {1, 2});
    const int peak = b.op(tflite::BuiltinOperator_REDUCE_MAX, {x, all_axes}, "peak", {1});
    const int one = b.constant("one", {1}, {1.0f});
    const int zero = b.constant("zero", {1}, {0.0f});
    // ones = max(x) * 0 + 1, a [1] tensor holding 1.
    const int ones = b.op(BuiltinOperator_ADD, {b.op(BuiltinOperator_MUL, {peak, zero}, "z", {1}), one}, "ones", {1});

    // profile[i] = -50 - i, e.g. profile[2] = -52; ADD broadcasts the [1] peak across [1, 27].
    std::vector<float> profile(27);
    for (int i = 0; i < 27; ++i)
        profile[static_cast<size_t>(i)] = -50.0f - static_cast<float>(i);
    const int noise = b.op(BuiltinOperator_ADD, {peak, b.constant("profile", {1, 27}, profile)}, "noise", {1, 27});
    const int attack = b.op(BuiltinOperator_ADD, {peak, b.constant("c100", {1}, {100.0f})}, "attack", {1});
    const int knee = b.op(BuiltinOperator_MUL, {ones, b.constant("c24", {1}, {24.0f})}, "knee", {1});

    const int axis1 = b.constant_int32("axis1", {1}, {1});
    int sums[4];
    for (int k = 0; k < 4; ++k)
    {
        const int s = b.tensor("s" + std::to_string(k), {1, 128}, tflite::TensorType_FLOAT32, true);
        // Each [1, 128] variable tensor is summed over axis 1 to [1]. The variables are not graph
        // inputs, so only the interpreter's state feeds them.
        sums[k] = b.op(tflite::BuiltinOperator_SUM, {s, axis1}, "sum" + std::to_string(k), {1});
    }
    const int release = b.op(BuiltinOperator_ADD, {sums[0], b.constant("c50", {1}, {50.0f})}, "release", {1});
    const int threshold = b.op(BuiltinOperator_ADD, {sums[1], b.constant("cm3", {1}, {-3.0f})}, "threshold", {1});
    const int ratio = b.op(BuiltinOperator_ADD, {sums[2], b.constant("c4", {1}, {4.0f})}, "ratio", {1});
    const int gain = b.op(BuiltinOperator_ADD, {sums[3], b.constant("c1_5", {1}, {1.5f})}, "gain", {1});

    b.set_inputs({x});
    // The graph output order is fixed here. The signature below names the same tensors, but
    // through a std::map, so they are listed alphabetically.
    b.set_outputs({noise, attack, release, threshold, knee, ratio, gain});
    if (options.with_signature)
        b.add_signature("predict", {{"x", x}},
                        {{"noise_profile_db", noise},
                         {"attack_ms", attack},
                         {"release_ms", release},
                         {"threshold_db", threshold},
                         {"knee_db", knee},
                         {"ratio", ratio},
                         {"output_gain_db", gain}});
    return b.finish();
}

// Each FixedOutput becomes constant "<name>_value" times ones ("<name>_float"). Non-float outputs
// get a CAST whose output carries the plain name. With duplicate names, the graph lists every
// output but the signature keeps only the last. With an empty list, the model has no outputs and
// the signature names only "x".
std::vector<std::uint8_t> fixed_outputs_model(const std::vector<FixedOutput>& outputs)
{
    FixtureBuilder b;
    const int x = b.tensor("x", {1, 1, 262144});
    const int all_axes = b.constant_int32("all_axes", {2}, {1, 2});
    const int peak = b.op(tflite::BuiltinOperator_REDUCE_MAX, {x, all_axes}, "peak", {1});
    const int zero = b.constant("zero", {1}, {0.0f});
    const int one = b.constant("one", {1}, {1.0f});
    const int ones = b.op(tflite::BuiltinOperator_ADD,
                          {b.op(tflite::BuiltinOperator_MUL, {peak, zero}, "z", {1}), one}, "ones", {1});

    std::vector<int> graph_outputs;
    std::map<std::string, int> signature_outputs;
    for (const FixedOutput& o : outputs)
    {
        const int value = b.constant(o.name + "_value", o.shape, o.values);
        int out = b.op(tflite::BuiltinOperator_MUL, {ones, value}, o.name + "_float", o.shape);
        if (o.type != tflite::TensorType_FLOAT32)
            out = b.op(tflite::BuiltinOperator_CAST, {out}, o.name, o.shape, o.type);
        graph_outputs.push_back(out);
        signature_outputs[o.name] = out;
    }
    b.set_inputs({x});
    b.set_outputs(graph_outputs);
    b.add_signature("predict", {{"x", x}}, signature_outputs);
    return b.finish();
}

// Splits at '\n', keeping each line's terminator. Dropped lines are blank ones ("\n") and those
// that start with a TensorFlow Lite prefix; rfind(prefix, 0) == 0 is a starts-with test. Example:
// "ERROR: a\nmine\n\ntail" gives "mine\ntail".
std::string own_lines(const std::string& err)
{
    std::string kept, line;
    auto flush = [&] {
        if (line != "\n" && line.rfind("ERROR: ", 0) != 0 && line.rfind("WARNING: ", 0) != 0 && line.rfind("INFO: ", 0) != 0)
            kept += line;
        line.clear();
    };
    for (char ch : err)
    {
        line += ch;
        if (ch == '\n')
            flush();
    }
    // Flushes a last line that has no '\n'. An empty remainder appends nothing.
    flush();
    return kept;
}

std::string without_line(const std::string& text, const std::string& line)
{
    std::string kept;
    std::size_t start = 0;
    while (start < text.size())
    {
        // end is one past the next '\n', or text.size() when there is none: min(npos, size - 1) +
        // 1. Example: "a\nb" yields segments "a\n" then "b". An empty text never enters the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        // The comparison is exact, so a final line without '\n' never equals a `line` that ends in
        // '\n'.
        if (text.compare(start, end - start, line) != 0)
            kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

std::vector<std::uint8_t> unknown_operator_model()
{
    FixtureBuilder b;
    const int x = b.tensor("x", {1, 1, 262144});
    // Version 999 gives this ADD its own operator-code entry. The graph is otherwise valid: x + x
    // keeps x's shape.
    const int y = b.op(tflite::BuiltinOperator_ADD, {x, x}, "y", {1, 1, 262144}, tflite::TensorType_FLOAT32, 999);
    b.set_inputs({x});
    b.set_outputs({y});
    return b.finish();
}

std::vector<std::uint8_t> mismatched_shapes_model()
{
    FixtureBuilder b;
    const int x = b.tensor("x", {1, 1, 262144});
    const int three = b.constant("three", {3}, {1, 2, 3});
    const int four = b.constant("four", {4}, {1, 2, 3, 4});
    // The declared output shape [4] is not checked by the builder. The REDUCE_MAX below runs off x
    // independently of this ADD.
    const int y = b.op(tflite::BuiltinOperator_ADD, {three, four}, "y", {4});
    const int z = b.op(tflite::BuiltinOperator_REDUCE_MAX, {x, b.constant_int32("axes", {2}, {1, 2})}, "z", {1});
    b.set_inputs({x});
    b.set_outputs({y, z});
    return b.finish();
}

} // namespace nelvaro::test
