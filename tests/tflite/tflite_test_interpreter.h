// Runs an in-memory TensorFlow Lite model through the C API for tests,
// optionally through the XNNPACK delegate.
#pragma once

#include "tensorflow/lite/c/c_api.h"
#include "tensorflow/lite/c/c_api_experimental.h" // signature runners
#include "tensorflow/lite/delegates/xnnpack/xnnpack_delegate.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro::test {

// Owns the model, options, optional XNNPACK delegate and interpreter handles for one in-memory
// model. The constructor creates them in order and allocates tensors once, and release frees them.
// Tests either call invoke with float vectors or use get() for raw C API calls.
class TfLiteTestInterpreter
{
public:
    // `model` must outlive the interpreter (the C API does not copy it).
    // `interpreterThreads` is the builtin kernels' thread count.
    TfLiteTestInterpreter(const std::vector<uint8_t>& model, bool useXnnpack, int xnnpackThreads = 2,
                          int interpreterThreads = 1)
    {
        // A constructor that throws leaves no destructor call for the unfinished object, so
        // release frees whichever handles were already made before the exception is rethrown.
        try
        {
            create(model, useXnnpack, xnnpackThreads, interpreterThreads);
        }
        catch (...)
        {
            release();
            throw;
        }
    }

    ~TfLiteTestInterpreter() { release(); }

    // A copy would share the raw handles, and each would then be deleted twice.
    TfLiteTestInterpreter(const TfLiteTestInterpreter&) = delete;
    TfLiteTestInterpreter& operator=(const TfLiteTestInterpreter&) = delete;

    // The pointer is borrowed and stays valid only while this object lives; the caller must not
    // delete it.
    TfLiteInterpreter* get() const { return interpreter_; }

    // Copies `inputs` into the model's inputs (in order), invokes, and returns
    // every output.
    std::vector<std::vector<float>> invoke(const std::vector<std::vector<float>>& inputs)
    {
        // The input count must match exactly, for example one vector for the dense model.
        if (static_cast<int32_t>(inputs.size()) != TfLiteInterpreterGetInputTensorCount(interpreter_))
            throw std::runtime_error("wrong number of inputs");
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter_, static_cast<int32_t>(i));
            // The copy fails unless the byte count equals the tensor's size, so {1, 2, 3} for a
            // four-float input throws here.
            if (TfLiteTensorCopyFromBuffer(tensor, inputs[i].data(), inputs[i].size() * sizeof(float))
                != kTfLiteOk)
                throw std::runtime_error("input " + std::to_string(i) + " has another size");
        }
        if (TfLiteInterpreterInvoke(interpreter_) != kTfLiteOk)
            throw std::runtime_error("TfLiteInterpreterInvoke failed");
        std::vector<std::vector<float>> outputs;
        for (int32_t i = 0; i < TfLiteInterpreterGetOutputTensorCount(interpreter_); ++i)
        {
            const TfLiteTensor* tensor = TfLiteInterpreterGetOutputTensor(interpreter_, i);
            // The element count comes from the byte size and treats the output as float32, so a
            // [1, 3] float tensor gives 12 / 4 = 3.
            std::vector<float> values(TfLiteTensorByteSize(tensor) / sizeof(float));
            TfLiteTensorCopyToBuffer(tensor, values.data(), values.size() * sizeof(float));
            outputs.push_back(std::move(values));
        }
        return outputs;
    }

private:
    // The order matters: the options must hold the delegate before TfLiteInterpreterCreate applies
    // it, and tensors are allocated last so invoke can copy inputs straight away.
    void create(const std::vector<uint8_t>& model, bool useXnnpack, int xnnpackThreads, int interpreterThreads)
    {
        model_ = TfLiteModelCreate(model.data(), model.size());
        if (model_ == nullptr)
            throw std::runtime_error("TfLiteModelCreate failed");
        options_ = TfLiteInterpreterOptionsCreate();
        TfLiteInterpreterOptionsSetNumThreads(options_, interpreterThreads);
        if (useXnnpack)
        {
            TfLiteXNNPackDelegateOptions delegateOptions = TfLiteXNNPackDelegateOptionsDefault();
            delegateOptions.num_threads = xnnpackThreads;
            delegate_ = TfLiteXNNPackDelegateCreate(&delegateOptions);
            if (delegate_ == nullptr)
                throw std::runtime_error("TfLiteXNNPackDelegateCreate failed");
            TfLiteInterpreterOptionsAddDelegate(options_, delegate_);
        }
        interpreter_ = TfLiteInterpreterCreate(model_, options_);
        if (interpreter_ == nullptr)
            throw std::runtime_error("TfLiteInterpreterCreate failed");
        if (TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk)
            throw std::runtime_error("TfLiteInterpreterAllocateTensors failed");
    }

    // Nulls each handle after freeing it, so a repeated call frees nothing twice.
    void release()
    {
        // The interpreter goes before the delegate it uses.
        if (interpreter_ != nullptr)
            TfLiteInterpreterDelete(interpreter_);
        if (delegate_ != nullptr)
            TfLiteXNNPackDelegateDelete(delegate_);
        if (options_ != nullptr)
            TfLiteInterpreterOptionsDelete(options_);
        if (model_ != nullptr)
            TfLiteModelDelete(model_);
        interpreter_ = nullptr;
        delegate_ = nullptr;
        options_ = nullptr;
        model_ = nullptr;
    }

    // Each handle is null until it is created and null again after release.
    TfLiteModel* model_ = nullptr;
    TfLiteInterpreterOptions* options_ = nullptr;
    TfLiteDelegate* delegate_ = nullptr;
    TfLiteInterpreter* interpreter_ = nullptr;
};

} // namespace nelvaro::test
