// Builds small TensorFlow Lite models in memory for tests, with the
// flatbuffers object API of the TensorFlow Lite schema. The controller tests'
// fixture models (support/tflite_fixture_models.h) and the TensorFlow Lite
// tests' models are all made with it.
#pragma once

#include "tensorflow/lite/schema/schema_generated.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nelvaro::test {

// Holds one ModelT with exactly one subgraph and only appends to it. Every int returned is an
// index into subgraph 0's tensors. Tensors, buffers and operator codes are never removed, so
// returned indices stay valid. finish() is const and can be called any number of times, each time
// packing the current state.
class TfLiteModelBuilder
{
public:
    TfLiteModelBuilder()
    {
        model_.version = 3;
        model_.description = "test model";
        // Buffer 0 is the empty sentinel every tensor without data refers to.
        model_.buffers.push_back(std::make_unique<tflite::BufferT>());
        model_.subgraphs.push_back(std::make_unique<tflite::SubGraphT>());
    }

    // A tensor without data (an activation); returns its index.
    int addTensor(std::vector<int32_t> shape, const std::string& name = {},
                  tflite::TensorType type = tflite::TensorType_FLOAT32)
    {
        auto tensor = std::make_unique<tflite::TensorT>();
        tensor->shape = std::move(shape);
        tensor->type = type;
        // Unnamed tensors are named after their index, e.g. the third tensor is "t2". Duplicate
        // names are not checked.
        tensor->name = name.empty() ? "t" + std::to_string(subgraph().tensors.size()) : name;
        subgraph().tensors.push_back(std::move(tensor));
        return static_cast<int>(subgraph().tensors.size()) - 1;
    }

    // A state tensor: is_variable set, no data (the interpreter zeroes it).
    int addVariable(std::vector<int32_t> shape, const std::string& name = {})
    {
        const int index = addTensor(std::move(shape), name);
        // Always FLOAT32, because addTensor is called with its default type.
        subgraph().tensors[static_cast<size_t>(index)]->is_variable = true;
        return index;
    }

    int addConstant(std::vector<int32_t> shape, const std::vector<float>& values,
                    const std::string& name = {})
    {
        // The values are copied as raw host-order bytes. Their count is not checked against the
        // shape's element count.
        return addConstantBytes(std::move(shape), tflite::TensorType_FLOAT32, values.data(),
                                values.size() * sizeof(float), name);
    }

    int addConstantInt32(std::vector<int32_t> shape, const std::vector<int32_t>& values,
                         const std::string& name = {})
    {
        return addConstantBytes(std::move(shape), tflite::TensorType_INT32, values.data(),
                                values.size() * sizeof(int32_t), name);
    }

    // Adds an operator; `options` is the operator's builtin options table
    // (for example tflite::FullyConnectedOptionsT) or nothing.
    template <typename Options>
    void addOperator(tflite::BuiltinOperator op, std::vector<int32_t> inputs,
                     std::vector<int32_t> outputs, Options options, int version = 1)
    {
        auto& o = newOperator(op, std::move(inputs), std::move(outputs), version);
        // The static type of `options` selects which builtin_options union member is set.
        o.builtin_options.Set(std::move(options));
    }

    void addOperator(tflite::BuiltinOperator op, std::vector<int32_t> inputs,
                     std::vector<int32_t> outputs, int version = 1)
    {
        // Leaves builtin_options empty, for operators that take no options table.
        newOperator(op, std::move(inputs), std::move(outputs), version);
    }

    // Replaces the subgraph's inputs rather than appending to them, as setOutputs does for
    // outputs.
    void setInputs(std::vector<int32_t> inputs) { subgraph().inputs = std::move(inputs); }
    void setOutputs(std::vector<int32_t> outputs) { subgraph().outputs = std::move(outputs); }

    // Adds a signature naming every subgraph input and output by its tensor name.
    void addSignature(const std::string& key)
    {
        auto signature = std::make_unique<tflite::SignatureDefT>();
        signature->signature_key = key;
        signature->subgraph_index = 0;
        // Reads the inputs and outputs as they stand now, so call it after setInputs/setOutputs.
        // Later changes are not reflected in the signature.
        for (int32_t index : subgraph().inputs)
            signature->inputs.push_back(tensorMap(index));
        for (int32_t index : subgraph().outputs)
            signature->outputs.push_back(tensorMap(index));
        model_.signature_defs.push_back(std::move(signature));
    }

    // Adds a signature with names of its own: name -> tensor index.
    void addSignature(const std::string& key, const std::map<std::string, int>& inputs,
                      const std::map<std::string, int>& outputs)
    {
        auto signature = std::make_unique<tflite::SignatureDefT>();
        signature->signature_key = key;
        signature->subgraph_index = 0;
        // std::map iterates in name order. An empty name falls back to the tensor's own name in
        // tensorMap.
        for (const auto& [name, index] : inputs)
            signature->inputs.push_back(tensorMap(index, name));
        for (const auto& [name, index] : outputs)
            signature->outputs.push_back(tensorMap(index, name));
        model_.signature_defs.push_back(std::move(signature));
    }

    tflite::TensorType type(int tensor) const
    {
        // `tensor` must be an index this builder returned; the vector access is unchecked.
        return model_.subgraphs[0]->tensors[static_cast<size_t>(tensor)]->type;
    }

    const std::vector<int32_t>& shape(int tensor) const
    {
        return model_.subgraphs[0]->tensors[static_cast<size_t>(tensor)]->shape;
    }

    int tensorCount() const { return static_cast<int>(model_.subgraphs[0]->tensors.size()); }
    int operatorCount() const { return static_cast<int>(model_.subgraphs[0]->operators.size()); }

    // The serialised model ("TFL3" file identifier).
    std::vector<uint8_t> finish() const
    {
        // The 1 MiB figure is only an initial size; FlatBufferBuilder grows as needed. The bytes
        // are copied out because the builder's storage ends with this function.
        flatbuffers::FlatBufferBuilder builder(1 << 20);
        builder.Finish(tflite::Model::Pack(builder, &model_), tflite::ModelIdentifier());
        return std::vector<uint8_t>(builder.GetBufferPointer(),
                                    builder.GetBufferPointer() + builder.GetSize());
    }

private:
    tflite::SubGraphT& subgraph() { return *model_.subgraphs[0]; }

    std::unique_ptr<tflite::TensorMapT> tensorMap(int32_t index, const std::string& name = {})
    {
        auto map = std::make_unique<tflite::TensorMapT>();
        // An explicit name wins; otherwise the signature reuses the tensor's name.
        map->name = name.empty() ? subgraph().tensors[static_cast<size_t>(index)]->name : name;
        map->tensor_index = static_cast<uint32_t>(index);
        return map;
    }

    int addConstantBytes(std::vector<int32_t> shape, tflite::TensorType type, const void* data,
                         size_t size, const std::string& name)
    {
        auto buffer = std::make_unique<tflite::BufferT>();
        buffer->data.resize(size);
        if (size > 0) // an empty tensor's data() may be null, which memcpy must not get
            std::memcpy(buffer->data.data(), data, size);
        // The buffer is appended before its tensor, so its index is buffers.size() - 1. Example:
        // the first constant gets buffer 1, after the sentinel at 0.
        model_.buffers.push_back(std::move(buffer));
        const int index = addTensor(std::move(shape), name, type);
        subgraph().tensors[static_cast<size_t>(index)]->buffer =
            static_cast<uint32_t>(model_.buffers.size() - 1);
        return index;
    }

    // Deduplicates by (code, version): two version-1 ADDs share one entry, while ADD at version
    // 999 gets its own. Returns the entry's position in operator_codes.
    int opcodeIndex(tflite::BuiltinOperator op, int version)
    {
        for (size_t i = 0; i < model_.operator_codes.size(); ++i)
            if (model_.operator_codes[i]->builtin_code == op
                && model_.operator_codes[i]->version == version)
                return static_cast<int>(i);
        auto code = std::make_unique<tflite::OperatorCodeT>();
        code->builtin_code = op;
        // Codes beyond the old 8-bit field are stored with the placeholder.
        code->deprecated_builtin_code = static_cast<int8_t>(
            op < tflite::BuiltinOperator_PLACEHOLDER_FOR_GREATER_OP_CODES
                ? op
                : tflite::BuiltinOperator_PLACEHOLDER_FOR_GREATER_OP_CODES);
        code->version = version;
        model_.operator_codes.push_back(std::move(code));
        return static_cast<int>(model_.operator_codes.size()) - 1;
    }

    tflite::OperatorT& newOperator(tflite::BuiltinOperator op, std::vector<int32_t> inputs,
                                   std::vector<int32_t> outputs, int version)
    {
        auto o = std::make_unique<tflite::OperatorT>();
        o->opcode_index = static_cast<uint32_t>(opcodeIndex(op, version));
        o->inputs = std::move(inputs);
        o->outputs = std::move(outputs);
        subgraph().operators.push_back(std::move(o));
        // The reference stays valid after further operators are added, because the vector holds
        // unique_ptrs and the objects themselves never move.
        return *subgraph().operators.back();
    }

    tflite::ModelT model_;
};

} // namespace nelvaro::test
