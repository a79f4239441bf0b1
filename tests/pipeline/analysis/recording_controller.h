#pragma once

#include "core/controller.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nelvaro::test {

// Controller double: records every call; its prediction is made from the
// samples it was given (first sample, mean and count of non-zero samples),
// so that tests can see what reached it.
struct ControllerLog
{
    std::vector<std::string> calls;      // "reset" and "predict"
    std::vector<const float*> pointers;  // samples pointer of each predict
    std::vector<std::vector<float>> inputs;
    std::vector<float> gains;
    bool keepInputs = false;
};

// A set made from one block of samples and the gain: the first sample, the
// mean, the count of non-zero samples, the last sample; the gain as ratio.
inline ParameterSet setFromSamples(const float* samples, float input_gain_db)
{
    ParameterSet p;
    double sum = 0.0;
    int nonZero = 0;
    for (int i = 0; i < model_input_size; ++i)
    {
        sum += samples[i];
        nonZero += samples[i] != 0.0f ? 1 : 0;
    }
    p.noise_profile_db[0] = samples[0];
    p.noise_profile_db[1] = static_cast<float>(sum / model_input_size);
    p.noise_profile_db[2] = static_cast<float>(nonZero);
    p.noise_profile_db[3] = samples[model_input_size - 1];
    p.ratio = input_gain_db;
    return p;
}

class RecordingController final : public IController
{
public:
    explicit RecordingController(std::shared_ptr<ControllerLog> log_,
                                 std::function<void(int)> onPredict_ = {})
        : log(std::move(log_)), onPredict(std::move(onPredict_))
    {
    }

    ParameterSet predict(const float* samples, int, float input_gain_db) override
    {
        log->calls.push_back("predict");
        log->pointers.push_back(samples);
        log->gains.push_back(input_gain_db);
        if (log->keepInputs)
            log->inputs.emplace_back(samples, samples + model_input_size);
        ParameterSet p = setFromSamples(samples, input_gain_db);
        p.attack_ms = static_cast<float>(predictions);
        ++predictions;
        if (onPredict)
            onPredict(predictions);
        return p;
    }
    int input_size() const override { return model_input_size; }
    void set_threshold_offset(float) override {}
    void reset_state() override { log->calls.push_back("reset"); }
    std::vector<std::uint8_t> get_state() const override { return {}; }
    bool set_state(const std::vector<std::uint8_t>&) override { return true; }

private:
    std::shared_ptr<ControllerLog> log;
    std::function<void(int)> onPredict;
    int predictions = 0;
};

// A controller without state or threshold offset; subclasses predict.
class StatelessController : public IController
{
public:
    int input_size() const override { return model_input_size; }
    void set_threshold_offset(float) override {}
    void reset_state() override {}
    std::vector<std::uint8_t> get_state() const override { return {}; }
    bool set_state(const std::vector<std::uint8_t>&) override { return true; }
};

// Returns fixed sets in turn.
class ScriptedController final : public StatelessController
{
public:
    explicit ScriptedController(std::vector<ParameterSet> sets_) : sets(std::move(sets_)) {}
    ParameterSet predict(const float*, int, float) override { return sets[next++ % sets.size()]; }

private:
    std::vector<ParameterSet> sets;
    std::size_t next = 0;
};

} // namespace nelvaro::test
