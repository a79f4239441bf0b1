#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace nelvaro {

// Real FFT of a fixed even length in single precision (FFTW underneath).
//
// The wrapper owns its plans and two SIMD-aligned work arrays: a real array of
// `size()` samples and a complex array of `bins()` = size() / 2 + 1 bins.
// - forward(): real array -> complex array, scale 1 (bin 0 and bin size/2
//   have zero imaginary parts).
// - inverse(): complex array -> real array, unscaled (multiply by 1 / size()
//   to invert forward()); the imaginary parts of bin 0 and bin size/2 are
//   ignored and the complex array is used as scratch (its content is lost).
//
// Plans are made in the constructor (safe to call on several threads at once)
// and executed without allocating. One instance is used by one thread at a
// time. Moving transfers the plans and arrays; the source is left empty
// (valid() == false).
class RealFft
{
public:
    RealFft() = default; // empty: no plans, no arrays
    explicit RealFft(int size);
    RealFft(RealFft&& other) noexcept;
    RealFft& operator=(RealFft&& other) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    ~RealFft();

    bool valid() const { return forward_plan != nullptr; }
    int size() const { return length; }
    int bins() const { return length / 2 + 1; }
    // True when both plans come from the plans stored for 1,024 points
    // (processors where FFTW's AVX codelets apply), false when FFTW_ESTIMATE
    // picked them.
    bool uses_stored_plans() const { return stored_plans; }

    float* time_data() { return time; }
    const float* time_data() const { return time; }
    std::complex<float>* frequency_data() { return frequency; }
    const std::complex<float>* frequency_data() const { return frequency; }

    void forward();
    void inverse();

private:
    void release() noexcept;

    int length = 0;
    float* time = nullptr;
    std::complex<float>* frequency = nullptr;
    void* forward_plan = nullptr;
    void* inverse_plan = nullptr;
    bool stored_plans = false;
};

} // namespace nelvaro
