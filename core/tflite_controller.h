#pragma once

#include "core/controller.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct TfLiteModel;
struct TfLiteInterpreter;
struct TfLiteInterpreterOptions;
struct TfLiteSignatureRunner;
struct TfLiteDelegate;

namespace nelvaro {

// Runs a TensorFlow Lite model with signature "predict": input "x" (262,144
// float samples) and the float outputs "noise_profile_db" (27), "attack_ms",
// "release_ms", "threshold_db", "knee_db", "ratio" and "output_gain_db". The
// model's variable tensors (LSTM states) are the state that get_state() and
// set_state() carry.
//
// State blob: count (u32), then per state tensor: index (u32), byte length
// (u32) and the raw bytes; all integers little-endian.
//
// Set-up: construct with the model bytes, then load_model(), then
// build_interpreter(); each throws std::runtime_error on failure, after
// releasing what it created. A stop check given to build_interpreter ends
// the set-up before its costly steps.
class TFLiteController final : public IController
{
public:
    explicit TFLiteController(std::vector<std::uint8_t> model_data);
    // The model bytes shared with other controllers (they stay unchanged),
    // and the thread count of the XNNPACK delegate (2 in the form above).
    // announce_delegate false keeps the line saying that the delegate is used
    // out of the diagnostics (for the second and later of several controllers).
    TFLiteController(std::shared_ptr<const std::vector<std::uint8_t>> model_data, int xnnpack_threads,
                     bool announce_delegate = true);
    ~TFLiteController() override;

    TFLiteController(const TFLiteController&) = delete;
    TFLiteController& operator=(const TFLiteController&) = delete;

    // Creates the model from the bytes ("Failed to load TFLite model from memory buffer").
    void load_model();
    // Creates the options, delegate, interpreter and signature runner, and
    // finds the state tensors. With the XNNPACK delegate it then runs the
    // model once on silence (clearing the state after it), where the
    // delegate takes the memory of its values; without room for that run it
    // builds without the delegate. `stop`, when given, is asked before the
    // interpreter is created, before its tensors are allocated and before
    // that first run; when it answers true, every handle is released (the
    // model too) and the result is false: the controller cannot predict and
    // is only to be destroyed.
    bool build_interpreter(const std::function<bool()>& stop = {});

    ParameterSet predict(const float* samples, int num_channels, float input_gain_db) override;
    int input_size() const override { return model_input_size; }
    void set_threshold_offset(float offset_db) override { threshold_offset_db = offset_db; }
    void reset_state() override;
    std::vector<std::uint8_t> get_state() const override;
    bool set_state(const std::vector<std::uint8_t>& state) override;

    // Whether predictions go through the model's signature (false on the
    // runner-less path), and the interpreter indices of the state tensors.
    bool has_signature_runner() const { return signature_runner != nullptr; }
    const std::vector<int>& state_tensor_indices() const { return state_tensors; }

private:
    bool try_build(bool use_delegate, const std::function<bool()>& stop);
    // Whether a block as large as all the model's intermediate tensors can be
    // had now; and the delegate's first run, on silence, with the state
    // cleared after it.
    bool room_for_first_run() const;
    void first_run();
    void release_handles();
    void run(float input_gain_db, ParameterSet& result);

    float threshold_offset_db = 0.0f;
    TfLiteModel* model = nullptr;
    TfLiteInterpreter* interpreter = nullptr;
    TfLiteInterpreterOptions* options = nullptr;
    TfLiteSignatureRunner* signature_runner = nullptr;
    TfLiteDelegate* delegate = nullptr;
    int delegate_kind = 0; // 2: delegate holds an XNNPACK delegate
    std::vector<float> input_buffer;
    std::shared_ptr<const std::vector<std::uint8_t>> model_data;
    int xnnpack_threads = 2;
    bool announce_delegate = true;
    std::vector<int> state_tensors;
};

} // namespace nelvaro
