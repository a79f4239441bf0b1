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
        // FFTW_ESTIMATE: deterministic (same algorithm on every run and machine
        // load) and quick to plan; it does not touch the arrays.
        forward_plan = fftwf_plan_dft_r2c_1d(length, time, reinterpret_cast<fftwf_complex*>(frequency),
                                             FFTW_ESTIMATE);
        inverse_plan = fftwf_plan_dft_c2r_1d(length, reinterpret_cast<fftwf_complex*>(frequency), time,
                                             FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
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
      inverse_plan(std::exchange(other.inverse_plan, nullptr))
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
