#pragma once

// Small TensorFlow Lite models for the controller tests, made with the
// shared builder (support/tflite_model_builder.h).

#include "tensorflow/lite/schema/schema_generated.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nelvaro::test {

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

// The lines of captured diagnostics that are not TensorFlow Lite's own
// messages ("ERROR: ", "WARNING: ", "INFO: ") or empty.
std::string own_lines(const std::string& err);

// The text without every line equal to `line` (which ends in a line end).
std::string without_line(const std::string& text, const std::string& line);

// A model whose only operator has a version no runtime knows: no
// interpreter can be made.
std::vector<std::uint8_t> unknown_operator_model();
// A model whose ADD gets operands of shapes [3] and [4]: its tensors cannot
// be allocated.
std::vector<std::uint8_t> mismatched_shapes_model();

} // namespace nelvaro::test
