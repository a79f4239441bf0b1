#include "core/real_fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace nelvaro {

namespace {

// FFTW's planner is not thread-safe and engines are built on several threads
// (message, audio and export thread). Make FFTW's planner thread-safe once and
// also serialise our own planning and plan destruction with a lock, so that the
// wrapper is safe even if the library was built without thread support.
std::mutex& planner_mutex()
{
    static std::mutex mutex;
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    return mutex;
}

// Plans for the engine's 1,024-point pair (out of place, arrays from
// fftwf_malloc, the inverse allowed to destroy its input), found by FFTW's
// patient planner on an AVX processor and kept as the fastest of several
// runs (tools/fft_wisdom prints this text). With them the pair takes about a
// fifth less time than the planner's estimate picks, the choice is the same
// on every run (no measuring, which would also cost a quarter of a second per
// process), and FFTW refuses them where their codelets do not apply (another
// FFTW version, no AVX): the estimate is used there.
constexpr const char* stored_wisdom = R"((fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x01a5171a #xacba19d0 #xc2d82daa #x54b1dcc3)
  (fftwf_codelet_n2bv_16_avx 0 #x10048 #x10048 #x0 #x69e4a0f4 #xcf656847 #xcf0aef22 #x2ee44d7c)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x6ca4f32d #x29172dca #x83ff648b #xa2fc9877)
  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #x71b35416 #x033191ee #x08427f48 #x060813e0)
  (fftwf_codelet_t2fv_8_avx 0 #x11048 #x11048 #x0 #xfeec02f8 #xbbf06357 #xb26e7a2b #xf7b9dcb8)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x0f9bbec4 #xaf177e66 #xae9fc9cb #x69add438)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x60f7dd6b #xe5962c71 #x960dc0f4 #x2fbec2ab)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #x52d4cebb #x3d61daaa #x6b7f5c22 #x0a343c15)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x3f67885c #x1d118905 #x1b4c027b #x7ecffc87)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x33b55dab #xe700b258 #x1523ad42 #x1ea71b18)
)
)";
constexpr int stored_wisdom_size = 1024;

// Called with the planner lock held. True once the stored plans are known.
bool stored_wisdom_loaded()
{
    static const bool loaded = fftwf_import_wisdom_from_string(stored_wisdom) != 0;
    return loaded;
}

fftwf_plan as_plan(void* p) { return static_cast<fftwf_plan>(p); }

} // namespace

RealFft::RealFft(int size)
{
    if (size < 2 || size % 2 != 0)
        throw std::invalid_argument("RealFft: size must be even and at least 2");

    length = size;
    time = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<std::size_t>(length)));
    frequency = reinterpret_cast<std::complex<float>*>(
        fftwf_malloc(sizeof(fftwf_complex) * static_cast<std::size_t>(bins())));
    if (time == nullptr || frequency == nullptr)
    {
        release();
        throw std::bad_alloc();
    }
    for (int i = 0; i < length; ++i)
        time[i] = 0.0f;
    for (int k = 0; k < bins(); ++k)
        frequency[k] = {};

    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        auto* spectrum = reinterpret_cast<fftwf_complex*>(frequency);
        // The stored plans when they apply; otherwise FFTW_ESTIMATE, which is
        // deterministic too (the same algorithm whatever the machine's load)
        // and quick to plan. Neither touches the arrays.
        if (length == stored_wisdom_size && stored_wisdom_loaded())
        {
            forward_plan = fftwf_plan_dft_r2c_1d(length, time, spectrum, FFTW_MEASURE | FFTW_WISDOM_ONLY);
            inverse_plan = fftwf_plan_dft_c2r_1d(length, spectrum, time,
                                                 FFTW_MEASURE | FFTW_DESTROY_INPUT | FFTW_WISDOM_ONLY);
            stored_plans = forward_plan != nullptr && inverse_plan != nullptr;
        }
        if (forward_plan == nullptr)
            forward_plan = fftwf_plan_dft_r2c_1d(length, time, spectrum, FFTW_ESTIMATE);
        if (inverse_plan == nullptr)
            inverse_plan = fftwf_plan_dft_c2r_1d(length, spectrum, time, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    if (forward_plan == nullptr || inverse_plan == nullptr)
    {
        release();
        throw std::runtime_error("RealFft: cannot create FFT plan");
    }
}

RealFft::RealFft(RealFft&& other) noexcept
    : length(std::exchange(other.length, 0)),
      time(std::exchange(other.time, nullptr)),
      frequency(std::exchange(other.frequency, nullptr)),
      forward_plan(std::exchange(other.forward_plan, nullptr)),
      inverse_plan(std::exchange(other.inverse_plan, nullptr)),
      stored_plans(std::exchange(other.stored_plans, false))
{
}

RealFft& RealFft::operator=(RealFft&& other) noexcept
{
    if (this != &other)
    {
        release();
        length = std::exchange(other.length, 0);
        time = std::exchange(other.time, nullptr);
        frequency = std::exchange(other.frequency, nullptr);
        forward_plan = std::exchange(other.forward_plan, nullptr);
        inverse_plan = std::exchange(other.inverse_plan, nullptr);
        stored_plans = std::exchange(other.stored_plans, false);
    }
    return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() noexcept
{
    if (forward_plan != nullptr || inverse_plan != nullptr)
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        if (forward_plan != nullptr)
            fftwf_destroy_plan(as_plan(forward_plan));
        if (inverse_plan != nullptr)
            fftwf_destroy_plan(as_plan(inverse_plan));
    }
    forward_plan = nullptr;
    inverse_plan = nullptr;
    stored_plans = false;
    if (time != nullptr)
        fftwf_free(time);
    if (frequency != nullptr)
        fftwf_free(frequency);
    time = nullptr;
    frequency = nullptr;
    length = 0;
}

void RealFft::forward()
{
    if (forward_plan == nullptr)
        return;
    // New-array execute on the plan's own arrays: thread-safe across plans.
    fftwf_execute_dft_r2c(as_plan(forward_plan), time, reinterpret_cast<fftwf_complex*>(frequency));
    frequency[0].imag(0.0f);
    frequency[length / 2].imag(0.0f);
}

void RealFft::inverse()
{
    if (inverse_plan == nullptr)
        return;
    frequency[0].imag(0.0f);
    frequency[length / 2].imag(0.0f);
    fftwf_execute_dft_c2r(as_plan(inverse_plan), reinterpret_cast<fftwf_complex*>(frequency), time);
}

} // namespace nelvaro
