/*
 * Assembles TensorFlow Lite models in memory for the controller tests through the flatbuffers
 * object API, and defines the fixture models and the diagnostics filter those tests use. A
 * TfliteModelBuilder holds one model and one subgraph. tensor, constant and op append tensors,
 * buffers and operators and return tensor indices, which later calls take as inputs, so a graph is
 * built in data-flow order. finish copies the subgraph, with its recorded inputs and outputs, into
 * the model and serialises it. The fixtures compute outputs as simple arithmetic on the input's
 * peak, on constants and on variable tensors, so tests can predict every value.
 */
#include "tests/core/tflite_model_builder.h"

#include <cstring>

namespace nelvaro::test {

TfliteModelBuilder::TfliteModelBuilder() : graph_(std::make_unique<tflite::SubGraphT>())
{
    // The TensorFlow Lite schema version written into the model.
    model_.version = 3;
    model_.description = "controller test fixture";
    // Buffer 0 stays empty, and tensor points every new tensor at it, so only tensors given their
    // own buffer carry data.
    model_.buffers.push_back(std::make_unique<tflite::BufferT>()); // the empty sentinel
    graph_->name = "main";
}

int TfliteModelBuilder::buffer(const void* data, std::size_t bytes)
{
    auto b = std::make_unique<tflite::BufferT>();
    b->data.resize(bytes);
    if (bytes > 0) // an empty tensor's data() may be null, which memcpy must not get
        std::memcpy(b->data.data(), data, bytes);
    model_.buffers.push_back(std::move(b));
    // Returns the new buffer's index, which constant stores in the tensor's buffer field.
    return static_cast<int>(model_.buffers.size() - 1);
}

int TfliteModelBuilder::tensor(const std::string& name, std::vector<int> shape, tflite::TensorType type,
                               bool is_variable)
{
    auto t = std::make_unique<tflite::TensorT>();
    t->name = name;
    t->shape = std::move(shape);
    t->type = type;
    t->buffer = 0;
    // Variable tensors keep their contents between invocations, and full_interface_model uses them
    // for the state the controller saves and restores.
    t->is_variable = is_variable;
    graph_->tensors.push_back(std::move(t));
    // Tensor indices are positions in the subgraph, and they are used directly as operator inputs,
    // outputs and signature entries.
    return static_cast<int>(graph_->tensors.size() - 1);
}

int TfliteModelBuilder::constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values)
{
    // Created with tensor's default arguments, then pointed at a new buffer holding the values'
    // raw bytes.
    const int t = tensor(name, std::move(shape));
    graph_->tensors[static_cast<size_t>(t)]->buffer =
        static_cast<std::uint32_t>(buffer(values.data(), values.size() * sizeof(float)));
    return t;
}

int TfliteModelBuilder::constant_int32(const std::string& name, std::vector<int> shape,
                                       const std::vector<std::int32_t>& values)
{
    const int t = tensor(name, std::move(shape), tflite::TensorType_INT32);
    graph_->tensors[static_cast<size_t>(t)]->buffer =
        static_cast<std::uint32_t>(buffer(values.data(), values.size() * sizeof(std::int32_t)));
    return t;
}

int TfliteModelBuilder::op(tflite::BuiltinOperator code, std::vector<int> inputs, const std::string& output_name,
                           std::vector<int> output_shape, tflite::TensorType output_type, int version)
{
    // Operator codes are shared: an existing entry with the same builtin code and version is
    // reused, and otherwise one is appended.
    std::uint32_t opcode_index = 0;
    bool found = false;
    for (size_t i = 0; i < model_.operator_codes.size(); ++i)
        if (model_.operator_codes[i]->builtin_code == code && model_.operator_codes[i]->version == version)
        {
            opcode_index = static_cast<std::uint32_t>(i);
            found = true;
        }
    if (!found)
    {
        auto c = std::make_unique<tflite::OperatorCodeT>();
        c->builtin_code = code;
        // The int8 deprecated field cannot hold codes above 127. The schema reserves 127 for
        // those, leaving builtin_code to carry the real value.
        c->deprecated_builtin_code = static_cast<std::int8_t>(code < 127 ? code : 127);
        c->version = version;
        model_.operator_codes.push_back(std::move(c));
        opcode_index = static_cast<std::uint32_t>(model_.operator_codes.size() - 1);
    }

    // The output tensor is created here and its index returned, so an op call can be nested
    // directly as another op's input.
    const int out = tensor(output_name, std::move(output_shape), output_type);
    auto o = std::make_unique<tflite::OperatorT>();
    o->opcode_index = opcode_index;
    o->inputs = std::move(inputs);
    o->outputs = {out};
    // Only the operators the fixtures use get an options table, and any other code is written
    // without options.
    switch (code)
    {
    case tflite::BuiltinOperator_ADD:
        o->builtin_options.Set(tflite::AddOptionsT{});
        break;
    case tflite::BuiltinOperator_MUL:
        o->builtin_options.Set(tflite::MulOptionsT{});
        break;
    case tflite::BuiltinOperator_SUM:
    case tflite::BuiltinOperator_REDUCE_MAX:
        o->builtin_options.Set(tflite::ReducerOptionsT{});
        break;
    case tflite::BuiltinOperator_CAST: {
        tflite::CastOptionsT cast;
        // CAST records both types, taking the input's from its tensor, which must already exist,
        // and the output's from output_type.
        cast.in_data_type = graph_->tensors[static_cast<size_t>(o->inputs[0])]->type;
        cast.out_data_type = output_type;
        o->builtin_options.Set(std::move(cast));
        break;
    }
    default:
        break;
    }
    graph_->operators.push_back(std::move(o));
    return out;
}

int TfliteModelBuilder::custom_op(const std::string& custom_code, std::vector<int> inputs,
                                  const std::string& output_name, std::vector<int> output_shape)
{
    // Each custom operator appends a fresh code entry, with no reuse and no options.
    auto c = std::make_unique<tflite::OperatorCodeT>();
    c->builtin_code = tflite::BuiltinOperator_CUSTOM;
    c->deprecated_builtin_code = static_cast<std::int8_t>(tflite::BuiltinOperator_CUSTOM);
    c->custom_code = custom_code;
    c->version = 1;
    model_.operator_codes.push_back(std::move(c));

    const int out = tensor(output_name, std::move(output_shape));
    auto o = std::make_unique<tflite::OperatorT>();
    o->opcode_index = static_cast<std::uint32_t>(model_.operator_codes.size() - 1);
    o->inputs = std::move(inputs);
    o->outputs = {out};
    graph_->operators.push_back(std::move(o));
    return out;
}

void TfliteModelBuilder::add_signature(const std::string& key, const std::map<std::string, int>& inputs,
                                       const std::map<std::string, int>& outputs)
{
    // Signatures always refer to subgraph 0, the only subgraph finish writes. Iterating the
    // std::map writes the names in sorted order.
    auto s = std::make_unique<tflite::SignatureDefT>();
    s->signature_key = key;
    s->subgraph_index = 0;
    for (const auto& [name, index] : inputs)
    {
        auto m = std::make_unique<tflite::TensorMapT>();
        m->name = name;
        m->tensor_index = static_cast<std::uint32_t>(index);
        s->inputs.push_back(std::move(m));
    }
    for (const auto& [name, index] : outputs)
    {
        auto m = std::make_unique<tflite::TensorMapT>();
        m->name = name;
        m->tensor_index = static_cast<std::uint32_t>(index);
        s->outputs.push_back(std::move(m));
    }
    model_.signature_defs.push_back(std::move(s));
}

std::vector<std::uint8_t> TfliteModelBuilder::finish()
{
    // The recorded graph inputs and outputs are copied in only here, so they can be set at any
    // point before finish.
    graph_->inputs = inputs_;
    graph_->outputs = outputs_;
    // Clearing first keeps repeated finish calls at one subgraph, a copy of the current graph.
    model_.subgraphs.clear();
    model_.subgraphs.push_back(std::make_unique<tflite::SubGraphT>(*graph_));
    flatbuffers::FlatBufferBuilder fbb;
    // Packs the object tree into a flatbuffer with the model file identifier and returns a copy of
    // its bytes.
    tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model_));
    return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

std::vector<std::uint8_t> full_interface_model(const FixtureOptions& options)
{
    using tflite::BuiltinOperator_ADD;
    using tflite::BuiltinOperator_MUL;
    TfliteModelBuilder b;
    // all_axes reduces dimensions 1 and 2 of {1, 1, input_size}, leaving the peak as a one-element
    // tensor.
    const int x = b.tensor("x", {1, 1, options.input_size});
    const int all_axes = b.constant_int32("all_axes", {2}, {1, 2});
    const int peak = b.op(tflite::BuiltinOperator_REDUCE_MAX, {x, all_axes}, "peak", {1});
    const int one = b.constant("one", {1}, {1.0f});
    const int zero = b.constant("zero", {1}, {0.0f});
    // peak × 0 + 1 gives a 1 computed from the input rather than stored, so knee, ones × 24, is an
    // operator result.
    const int ones = b.op(BuiltinOperator_ADD, {b.op(BuiltinOperator_MUL, {peak, zero}, "z", {1}), one}, "ones", {1});

    std::vector<float> profile(27);
    for (int i = 0; i < 27; ++i)
        profile[static_cast<size_t>(i)] = -50.0f - static_cast<float>(i);
    // A broadcast add makes band i come out as peak − 50 − i.
    const int noise = b.op(BuiltinOperator_ADD, {peak, b.constant("profile", {1, 27}, profile)}, "noise", {1, 27});
    const int attack = b.op(BuiltinOperator_ADD, {peak, b.constant("c100", {1}, {100.0f})}, "attack", {1});
    const int knee = b.op(BuiltinOperator_MUL, {ones, b.constant("c24", {1}, {24.0f})}, "knee", {1});

    const int axis1 = b.constant_int32("axis1", {1}, {1});
    int sums[4];
    for (int k = 0; k < 4; ++k)
    {
        // Each {1, 128} variable tensor is summed along axis 1, so the outputs below shift by the
        // sum of its 128 values, which is 0 for zeroed state.
        const int s = b.tensor("s" + std::to_string(k), {1, 128}, tflite::TensorType_FLOAT32, true);
        sums[k] = b.op(tflite::BuiltinOperator_SUM, {s, axis1}, "sum" + std::to_string(k), {1});
    }
    const int release = b.op(BuiltinOperator_ADD, {sums[0], b.constant("c50", {1}, {50.0f})}, "release", {1});
    const int threshold = b.op(BuiltinOperator_ADD, {sums[1], b.constant("cm3", {1}, {-3.0f})}, "threshold", {1});
    const int ratio = b.op(BuiltinOperator_ADD, {sums[2], b.constant("c4", {1}, {4.0f})}, "ratio", {1});
    const int gain = b.op(BuiltinOperator_ADD, {sums[3], b.constant("c1_5", {1}, {1.5f})}, "gain", {1});

    b.set_inputs({x});
    // This ordered list is what the interpreter alone exposes, while the signature below maps the
    // same tensors by name.
    b.set_outputs({noise, attack, release, threshold, knee, ratio, gain});
    // Leaving out the signature is what sends the controller down its fallback interpreter path.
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

std::vector<std::uint8_t> fixed_outputs_model(const std::vector<FixedOutput>& outputs)
{
    TfliteModelBuilder b;
    // The input length is fixed at 262144, the same length full_interface_model's input has in the
    // tests.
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
        // Each output is ones × value, so it is computed at run time with the requested shape. A
        // shape such as {1, 0} yields an output with no elements.
        int out = b.op(tflite::BuiltinOperator_MUL, {ones, value}, o.name + "_float", o.shape);
        // Non-float outputs are cast after the multiply, and the graph and signature expose the
        // cast tensor named after the output.
        if (o.type != tflite::TensorType_FLOAT32)
            out = b.op(tflite::BuiltinOperator_CAST, {out}, o.name, o.shape, o.type);
        graph_outputs.push_back(out);
        // A repeated name replaces the earlier signature entry, while both tensors stay graph
        // outputs.
        signature_outputs[o.name] = out;
    }
    b.set_inputs({x});
    b.set_outputs(graph_outputs);
    b.add_signature("predict", {{"x", x}}, signature_outputs);
    return b.finish();
}

std::string own_lines(const std::string& err)
{
    std::string kept, line;
    // A line is kept unless it is blank or begins with TensorFlow Lite's ERROR:, WARNING: or INFO:
    // prefix.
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
    // Handles a final line that lacks a newline.
    flush();
    return kept;
}

std::vector<std::uint8_t> unknown_operator_model()
{
    TfliteModelBuilder b;
    const int x = b.tensor("x", {1, 1, 262144});
    // ADD at version 999 makes interpreter creation fail, as the set-up test expects.
    const int y = b.op(tflite::BuiltinOperator_ADD, {x, x}, "y", {1, 1, 262144}, tflite::TensorType_FLOAT32, 999);
    b.set_inputs({x});
    b.set_outputs({y});
    return b.finish();
}

std::vector<std::uint8_t> mismatched_shapes_model()
{
    TfliteModelBuilder b;
    const int x = b.tensor("x", {1, 1, 262144});
    const int three = b.constant("three", {3}, {1, 2, 3});
    const int four = b.constant("four", {4}, {1, 2, 3, 4});
    // Shapes {3} and {4} cannot broadcast, so the model loads but tensor allocation fails.
    const int y = b.op(tflite::BuiltinOperator_ADD, {three, four}, "y", {4});
    const int z = b.op(tflite::BuiltinOperator_REDUCE_MAX, {x, b.constant_int32("axes", {2}, {1, 2})}, "z", {1});
    b.set_inputs({x});
    b.set_outputs({y, z});
    return b.finish();
}

} // namespace nelvaro::test
