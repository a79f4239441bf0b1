#pragma once

// Builds small TensorFlow Lite models in memory for the controller tests,
// with the flatbuffers object API.

#include "tensorflow/lite/schema/schema_generated.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nelvaro::test {

class TfliteModelBuilder
{
public:
    TfliteModelBuilder();

    int tensor(const std::string& name, std::vector<int> shape,
               tflite::TensorType type = tflite::TensorType_FLOAT32, bool is_variable = false);
    int constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values);
    int constant_int32(const std::string& name, std::vector<int> shape, const std::vector<std::int32_t>& values);

    // Adds an operator and returns the index of a new output tensor.
    int op(tflite::BuiltinOperator code, std::vector<int> inputs, const std::string& output_name,
           std::vector<int> output_shape, tflite::TensorType output_type = tflite::TensorType_FLOAT32,
           int version = 1);

    // A custom operator, which no resolver knows.
    int custom_op(const std::string& custom_code, std::vector<int> inputs, const std::string& output_name,
                  std::vector<int> output_shape);

    void set_inputs(std::vector<int> inputs) { inputs_ = std::move(inputs); }
    void set_outputs(std::vector<int> outputs) { outputs_ = std::move(outputs); }
    void add_signature(const std::string& key, const std::map<std::string, int>& inputs,
                       const std::map<std::string, int>& outputs);

    std::vector<std::uint8_t> finish();

private:
    int buffer(const void* data, std::size_t bytes);

    tflite::ModelT model_;
    std::unique_ptr<tflite::SubGraphT> graph_;
    std::vector<int> inputs_, outputs_;
};

// Fixture models. Every model takes "x" [1, 1, input_size].
struct FixtureOptions
{
    int input_size = 262144;
    bool with_signature = true;
};

// The full interface: signature "predict", input "x", the seven outputs and
// four variable [1, 128] state tensors s0..s3 (the only variable tensors).
//   noise_profile_db[b] = max(x) - 50 - b
//   attack_ms = max(x) + 100
//   release_ms = sum(s0) + 50, threshold_db = sum(s1) - 3,
//   ratio = sum(s2) + 4, output_gain_db = sum(s3) + 1.5
//   knee_db = 24
std::vector<std::uint8_t> full_interface_model(const FixtureOptions& options = {});

// Outputs of fixed values through MUL(1, value), cast to `type`. Only the
// listed outputs exist.
struct FixedOutput
{
    std::string name;
    std::vector<int> shape;
    std::vector<float> values;
    tflite::TensorType type = tflite::TensorType_FLOAT32;
};
std::vector<std::uint8_t> fixed_outputs_model(const std::vector<FixedOutput>& outputs);

// The lines of captured standard error that are not TensorFlow Lite's own
// log lines ("ERROR: ", "WARNING: ", "INFO: ") or empty.
std::string own_lines(const std::string& err);

// A model whose only operator has a version no runtime knows: no
// interpreter can be made.
std::vector<std::uint8_t> unknown_operator_model();
// A model whose ADD gets operands of shapes [3] and [4]: its tensors cannot
// be allocated.
std::vector<std::uint8_t> mismatched_shapes_model();

} // namespace nelvaro::test
