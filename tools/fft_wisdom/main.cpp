// nelvaro_fft_wisdom: finds the plans that core/real_fft.cpp stores for the
// engine's 1,024-point real FFT pair.
//
// Usage: nelvaro_fft_wisdom [runs]   (default 5)
//   Plans the pair (forward real-to-complex, inverse complex-to-real allowed
//   to destroy its input, out of place, arrays from fftwf_malloc) with
//   FFTW_PATIENT `runs` times from empty wisdom, times each run's pair, and
//   prints the fastest run's wisdom on standard output and one line per run
//   (nanoseconds per forward + inverse pair) on standard error. Run it on an
//   idle machine, pinned to one core (taskset -c N), and paste the text into
//   stored_wisdom.
#include <fftw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double time_pair(fftwf_plan forward, fftwf_plan inverse, float* time, fftwf_complex* spectrum)
{
    double best = 1e30;
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 1024; ++i)
            time[i] = static_cast<float>((i * 7) % 13) / 13.0f;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5000; ++i)
        {
            fftwf_execute_dft_r2c(forward, time, spectrum);
            fftwf_execute_dft_c2r(inverse, spectrum, time);
            time[5] = 0.1f; // keep the values bounded
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 5000.0;
        best = ns < best ? ns : best;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1)
    {
        std::fprintf(stderr, "usage: nelvaro_fft_wisdom [runs]\n");
        return 1;
    }
    auto* time = static_cast<float*>(fftwf_malloc(sizeof(float) * 1024));
    auto* spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 513));
    std::string best_wisdom;
    double best_ns = 1e30;
    for (int run = 0; run < runs; ++run)
    {
        fftwf_forget_wisdom();
        fftwf_plan forward = fftwf_plan_dft_r2c_1d(1024, time, spectrum, FFTW_PATIENT);
        fftwf_plan inverse = fftwf_plan_dft_c2r_1d(1024, spectrum, time, FFTW_PATIENT | FFTW_DESTROY_INPUT);
        const double ns = time_pair(forward, inverse, time, spectrum);
        std::fprintf(stderr, "run %d: %.0f ns per pair\n", run + 1, ns);
        if (ns < best_ns)
        {
            char* text = fftwf_export_wisdom_to_string();
            best_wisdom = text;
            std::free(text);
            best_ns = ns;
        }
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    std::fputs(best_wisdom.c_str(), stdout);
    fftwf_free(time);
    fftwf_free(spectrum);
    return 0;
}
