#include "core/tflite_controller.h"

#include "core/diagnostics.h"
#include "tensorflow/lite/c/c_api.h"
#include "tensorflow/lite/c/c_api_experimental.h"
#include "tensorflow/lite/c/common.h"
#if NELVARO_HAS_XNNPACK
#include "tensorflow/lite/delegates/xnnpack/xnnpack_delegate.h"
#endif

#include <sys/mman.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelvaro {

namespace {

constexpr const char* input_name = "x";
constexpr std::size_t input_bytes = model_input_size * sizeof(float);
constexpr int max_scanned_tensors = 1000;

void write_error(const std::string& line)
{
    log_diagnostic(line);
}

// TensorFlow Lite's error reporter for the model and the interpreter: its
// messages become diagnostic lines, with the "ERROR: " prefix that its own
// reporter would print on standard error.
void report_tflite_error(void*, const char* format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return;
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    std::string line(text.data(), static_cast<std::size_t>(length));
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    log_diagnostic("ERROR: " + line);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The first `count` floats of an output tensor, or null when the tensor is
// missing, holds no data, is not float32 or holds fewer than `count` values.
const float* float_output(const TfLiteTensor* tensor, std::size_t count)
{
    if (tensor == nullptr || TfLiteTensorType(tensor) != kTfLiteFloat32
        || TfLiteTensorByteSize(tensor) < count * sizeof(float))
        return nullptr;
    return static_cast<const float*>(TfLiteTensorData(tensor));
}

// Why a prediction failed; the message goes to the diagnostics.
struct PredictionFailure
{
    const char* message;
};

// The set-up's stop check answered true.
struct SetUpStopped
{};

} // namespace

TFLiteController::TFLiteController(std::vector<std::uint8_t> bytes)
    : TFLiteController(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 2)
{
}

TFLiteController::TFLiteController(std::shared_ptr<const std::vector<std::uint8_t>> bytes, int threads,
                                   bool announce)
    : input_buffer(model_input_size, 0.0f), model_data(std::move(bytes)), xnnpack_threads(threads < 1 ? 1 : threads),
      announce_delegate(announce)
{
    if (model_data == nullptr)
        model_data = std::make_shared<const std::vector<std::uint8_t>>();
}

TFLiteController::~TFLiteController()
{
    release_handles();
}

void TFLiteController::release_handles()
{
    // The interpreter goes before the delegate it uses; model_data outlives model.
    if (signature_runner != nullptr)
        TfLiteSignatureRunnerDelete(signature_runner);
    if (interpreter != nullptr)
        TfLiteInterpreterDelete(interpreter);
    if (model != nullptr)
        TfLiteModelDelete(model);
    if (options != nullptr)
        TfLiteInterpreterOptionsDelete(options);
#if NELVARO_HAS_XNNPACK
    if (delegate != nullptr && delegate_kind == 2)
        TfLiteXNNPackDelegateDelete(delegate);
#endif
    signature_runner = nullptr;
    interpreter = nullptr;
    model = nullptr;
    options = nullptr;
    delegate = nullptr;
    delegate_kind = 0;
}

void TFLiteController::load_model()
{
    model = TfLiteModelCreateWithErrorReporter(model_data->data(), model_data->size(), report_tflite_error, nullptr);
    if (model == nullptr)
        throw std::runtime_error("Failed to load TFLite model from memory buffer");
}

bool TFLiteController::build_interpreter(const std::function<bool()>& stop)
{
    if (model == nullptr)
        throw std::runtime_error("Failed to create TFLite interpreter");

    try
    {
#if NELVARO_HAS_XNNPACK
        if (try_build(true, stop))
            return true;
        // The model did not build with the delegate. The builtin kernels may
        // still run it, which beats falling back to the default parameters;
        // when they cannot either, try_build throws the failure as it stands.
        try_build(false, stop);
        write_error("Warning: XNNPACK delegate could not run this model, running without it");
#else
        try_build(false, stop);
#endif
    }
    catch (const SetUpStopped&)
    {
        release_handles();
        return false;
    }
    return true;
}

// Creates options, delegate (when asked), interpreter and signature runner.
// With the delegate, returns false when any of them fails (everything but the
// model released) so that the caller can try again without it. Without the
// delegate, a failure to create the interpreter or its tensors releases every
// handle, the model included, and throws.
bool TFLiteController::try_build(bool use_delegate, const std::function<bool()>& stop)
{
    // Before each costly step; build_interpreter releases what exists.
    const auto look = [&stop] {
        if (stop && stop())
            throw SetUpStopped{};
    };
    look();
    auto release_all_but_model = [this] {
        TfLiteModel* kept = model;
        model = nullptr;
        release_handles();
        model = kept;
    };
    auto fail = [&](const char* message) {
        if (use_delegate)
        {
            release_all_but_model();
            return false;
        }
        release_handles();
        throw std::runtime_error(message);
    };

    options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetErrorReporter(options, report_tflite_error, nullptr);
    TfLiteInterpreterOptionsSetNumThreads(options, 1);

#if NELVARO_HAS_XNNPACK
    if (use_delegate)
    {
        TfLiteXNNPackDelegateOptions xnnpack_options = TfLiteXNNPackDelegateOptionsDefault();
        xnnpack_options.num_threads = xnnpack_threads;
        delegate = TfLiteXNNPackDelegateCreate(&xnnpack_options);
        if (delegate != nullptr)
        {
            delegate_kind = 2;
            TfLiteInterpreterOptionsAddDelegate(options, delegate);
            if (announce_delegate)
                log_diagnostic("Using XNNPACK delegate (optimized CPU SIMD)");
        }
        else
        {
            use_delegate = false; // nothing to retry without
        }
    }
#endif

    interpreter = TfLiteInterpreterCreate(model, options);
    if (interpreter == nullptr)
        return fail("Failed to create TFLite interpreter");

    look();
    if (TfLiteInterpreterAllocateTensors(interpreter) != kTfLiteOk)
        return fail("Failed to allocate TFLite tensors");

    if (TfLiteInterpreterGetSignatureCount(interpreter) >= 1)
    {
        const char* key = TfLiteInterpreterGetSignatureKey(interpreter, 0);
        signature_runner = key != nullptr ? TfLiteInterpreterGetSignatureRunner(interpreter, key) : nullptr;
        if (signature_runner != nullptr && TfLiteSignatureRunnerAllocateTensors(signature_runner) != kTfLiteOk)
        {
            if (use_delegate)
                return fail("Failed to allocate signature runner tensors");
            write_error("Warning: Failed to allocate signature runner tensors");
            TfLiteSignatureRunnerDelete(signature_runner);
            signature_runner = nullptr;
        }
    }
    if (signature_runner == nullptr)
        write_error("Warning: Model has no signatures, falling back to basic interpreter API");

    state_tensors.clear();
    for (int index = 0; index < max_scanned_tensors; ++index)
    {
        const TfLiteTensor* tensor = TfLiteInterpreterGetTensor(interpreter, index);
        if (tensor == nullptr)
            break;
        if (tensor->is_variable)
            state_tensors.push_back(index);
    }

#if NELVARO_HAS_XNNPACK
    // The delegate plans the memory of the model's values at its first run
    // and goes on when it did not get it: the run then ends the process. So
    // the first run happens here, on silence, once room for all the model's
    // intermediate tensors at once (more than the plan, which reuses memory)
    // has been found; without that room the builtin kernels run the model,
    // which take their memory with the tensors.
    if (use_delegate)
    {
        look();
        if (!room_for_first_run())
        {
            write_error("Warning: Not enough memory for the XNNPACK delegate's first run");
            return fail("Not enough memory for the XNNPACK delegate's first run");
        }
        first_run();
    }
#endif
    return true;
}

bool TFLiteController::room_for_first_run() const
{
    std::size_t bytes = 0;
    for (int index = 0;; ++index)
    {
        const TfLiteTensor* tensor = TfLiteInterpreterGetTensor(interpreter, index);
        if (tensor == nullptr)
            break;
        if (tensor->allocation_type == kTfLiteArenaRw)
            bytes += TfLiteTensorByteSize(tensor);
    }
    if (bytes == 0)
        return true;
    // Taken as the allocator takes a large block (and counted against the
    // same limits: address space, data, committed memory), and given back.
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return false;
    ::munmap(room, bytes);
    return true;
}

void TFLiteController::first_run()
{
    // The input as predictions fill it; a model that does not take it is not
    // run (its predictions fail before they run it, too).
    TfLiteTensor* input = signature_runner != nullptr
                              ? TfLiteSignatureRunnerGetInputTensor(signature_runner, input_name)
                              : TfLiteInterpreterGetInputTensor(interpreter, 0);
    if (input == nullptr || TfLiteTensorCopyFromBuffer(input, input_buffer.data(), input_bytes) != kTfLiteOk)
        return;
    if (signature_runner != nullptr)
        TfLiteSignatureRunnerInvoke(signature_runner);
    else
        TfLiteInterpreterInvoke(interpreter);
    reset_state();
}

void TFLiteController::run(float input_gain_db, ParameterSet& result)
{
    if (signature_runner != nullptr)
    {
        TfLiteTensor* input = TfLiteSignatureRunnerGetInputTensor(signature_runner, input_name);
        if (input == nullptr)
            throw PredictionFailure{"Failed to get input tensor 'x' from signature"};
        if (TfLiteTensorCopyFromBuffer(input, input_buffer.data(), input_bytes) != kTfLiteOk)
            throw PredictionFailure{"Failed to copy data to input tensor"};
        if (TfLiteSignatureRunnerInvoke(signature_runner) != kTfLiteOk)
            throw PredictionFailure{"Failed to invoke signature runner"};

        if (const float* profile = float_output(
                TfLiteSignatureRunnerGetOutputTensor(signature_runner, "noise_profile_db"), num_bands))
            std::copy(profile, profile + num_bands, result.noise_profile_db.begin());

        auto scalar = [this](const char* name) {
            const float* v = float_output(TfLiteSignatureRunnerGetOutputTensor(signature_runner, name), 1);
            return v != nullptr ? v[0] : 0.0f;
        };
        result.attack_ms = scalar("attack_ms");
        result.release_ms = scalar("release_ms");
        result.threshold_db = scalar("threshold_db");
        result.knee_db = scalar("knee_db");
        result.ratio = scalar("ratio");
        result.output_gain_db = scalar("output_gain_db");

        // A zero (either sign) means "not predicted"; NaN passes unchanged.
        const ParameterSet defaults = default_parameter_set();
        if (result.attack_ms == 0.0f)
            result.attack_ms = defaults.attack_ms;
        if (result.release_ms == 0.0f)
            result.release_ms = defaults.release_ms;
        if (result.knee_db == 0.0f)
            result.knee_db = defaults.knee_db;
        if (result.ratio == 0.0f)
            result.ratio = defaults.ratio;
    }
    else
    {
        TfLiteTensor* input = TfLiteInterpreterGetInputTensor(interpreter, 0);
        if (input == nullptr)
            throw PredictionFailure{"Failed to get input tensor"};
        if (TfLiteTensorCopyFromBuffer(input, input_buffer.data(), input_bytes) != kTfLiteOk)
            throw PredictionFailure{"Failed to copy data to input tensor"};
        if (TfLiteInterpreterInvoke(interpreter) != kTfLiteOk)
            throw PredictionFailure{"Failed to invoke TFLite interpreter"};
        write_error("Warning: Using fallback interpreter, output mapping unavailable");
    }

    for (float& level : result.noise_profile_db)
        level -= input_gain_db;
    result.threshold_db += threshold_offset_db;
}

ParameterSet TFLiteController::predict(const float* samples, int, float input_gain_db)
{
    const ParameterSet defaults = default_parameter_set();
    if (interpreter == nullptr)
    {
        write_error("Failed to invoke TFLite interpreter");
        return defaults;
    }

    const float factor = std::pow(10.0f, input_gain_db / 20.0f);
    for (std::size_t i = 0; i < input_buffer.size(); ++i)
        input_buffer[i] = samples[i] * factor;

    ParameterSet result = defaults;
    try
    {
        run(input_gain_db, result);
    }
    catch (const PredictionFailure& failure)
    {
        write_error(failure.message);
        return defaults;
    }
    return result;
}

void TFLiteController::reset_state()
{
    if (interpreter == nullptr)
        return;
    for (int index : state_tensors)
    {
        TfLiteTensor* tensor = TfLiteInterpreterGetTensor(interpreter, index);
        if (tensor == nullptr)
            continue;
        void* data = TfLiteTensorData(tensor);
        const std::size_t size = TfLiteTensorByteSize(tensor);
        if (data != nullptr && size != 0)
            std::memset(data, 0, size);
    }
}

std::vector<std::uint8_t> TFLiteController::get_state() const
{
    std::vector<std::uint8_t> blob;
    put_u32(blob, static_cast<std::uint32_t>(state_tensors.size()));
    if (interpreter == nullptr)
        return blob;
    for (int index : state_tensors)
    {
        const TfLiteTensor* tensor = TfLiteInterpreterGetTensor(interpreter, index);
        if (tensor == nullptr)
            continue;
        const std::size_t size = TfLiteTensorByteSize(tensor);
        put_u32(blob, static_cast<std::uint32_t>(index));
        put_u32(blob, static_cast<std::uint32_t>(size));
        const auto* data = static_cast<const std::uint8_t*>(TfLiteTensorData(tensor));
        if (data != nullptr && size != 0)
            blob.insert(blob.end(), data, data + size);
    }
    return blob;
}

bool TFLiteController::set_state(const std::vector<std::uint8_t>& state)
{
    if (state.size() < 4)
        return false;
    const std::uint32_t count = get_u32(state.data());
    if (count != state_tensors.size())
    {
        write_error("State tensor count mismatch: expected " + std::to_string(state_tensors.size())
                    + ", got " + std::to_string(count));
        return false;
    }

    std::size_t p = 4;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (state.size() - p < 8)
        {
            write_error("State data truncated at tensor " + std::to_string(i));
            return false;
        }
        const std::uint32_t index = get_u32(state.data() + p);
        const std::uint32_t length = get_u32(state.data() + p + 4);
        if (state.size() - p - 8 < length)
        {
            write_error("State data truncated for tensor " + std::to_string(index));
            return false;
        }

        // Indices beyond what an int holds name no tensor.
        TfLiteTensor* tensor = (interpreter != nullptr && index <= 0x7fffffffu)
                                   ? TfLiteInterpreterGetTensor(interpreter, static_cast<int>(index))
                                   : nullptr;
        if (tensor == nullptr)
        {
            write_error("Tensor " + std::to_string(index) + " not found");
        }
        else if (TfLiteTensorByteSize(tensor) != length)
        {
            write_error("Tensor " + std::to_string(index) + " size mismatch: expected "
                        + std::to_string(TfLiteTensorByteSize(tensor)) + ", got " + std::to_string(length));
        }
        else
        {
            void* data = TfLiteTensorData(tensor);
            if (data != nullptr && length != 0)
                std::memcpy(data, state.data() + p + 8, length);
        }
        p += 8 + static_cast<std::size_t>(length);
    }
    return true;
}

} // namespace nelvaro
