// nelvaro_engine_render: the project's own spectral engine as a command-line filter.
//
// Usage:
//   nelvaro_engine_render render <input.f32> <sample_rate> <parameters> <output.f32> [history_frames]
//       Reads raw little-endian float32 mono samples, runs them through one
//       SpectralProcessor (history_frames defaults to 3, as in the application)
//       with the parameter set scheduled at position 0, and writes raw float32
//       output of the same length, aligned with the input: the engine's latency
//       (1,536 samples with 3 history frames) is dropped and the tail is
//       flushed with zeros. <input.f32> and <output.f32> may be "-" for
//       standard input / output.
//       <parameters> holds the 33 values of a parameter set in order
//       (noise_profile_db[27], attack_ms, release_ms, knee_db, threshold_db,
//       ratio, output_gain_db): either as text (33 numbers separated by white
//       space or commas) or as exactly 132 bytes of raw float32.
//
//   nelvaro_engine_render filterbank <sample_rate> [f32|text] [analysis|synthesis]
//       Writes the filterbank matrix (default: analysis, raw float32) of the
//       engine's 1024-point FFT at that rate to standard output: 513 rows (bins)
//       of 27 values (bands), row by row. "text" prints one row per line.
//
// Exit code 0 on success, 1 on bad usage or a file error (message on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/filterbank.h"
#include "core/spectral_engine.h"

namespace {

using nelvaro::ParameterSet;
using nelvaro::SpectralProcessor;

[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "nelvaro_engine_render: " << message << "\n";
    std::exit(1);
}

std::vector<char> read_all(const std::string& path)
{
    if (path == "-")
        return std::vector<char>(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int parse_int(const char* text, const char* what)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1000000000L || v > 1000000000L)
        fail(std::string("invalid ") + what + ": " + text);
    return static_cast<int>(v);
}

ParameterSet read_parameters(const std::string& path)
{
    const std::vector<char> bytes = read_all(path);
    ParameterSet set;
    float* values = set.as_array();

    std::string text(bytes.begin(), bytes.end());
    for (char& c : text)
        if (c == ',')
            c = ' ';
    std::istringstream in(text);
    std::vector<float> parsed;
    float v = 0.0f;
    while (in >> v)
        parsed.push_back(v);
    if (in.eof() && parsed.size() == nelvaro::num_parameters)
    {
        std::copy(parsed.begin(), parsed.end(), values);
        return set;
    }
    if (bytes.size() == sizeof(ParameterSet))
    {
        std::memcpy(values, bytes.data(), sizeof(ParameterSet));
        return set;
    }
    fail("parameters must be 33 numbers as text or 132 bytes of float32: " + path);
}

int render(int argc, char** argv)
{
    if (argc < 6 || argc > 7)
        fail("usage: render <input.f32> <sample_rate> <parameters> <output.f32> [history_frames]");
    const std::vector<char> raw = read_all(argv[2]);
    if (raw.size() % sizeof(float) != 0)
        fail(std::string("input is not whole float32 samples: ") + argv[2]);
    std::vector<float> input(raw.size() / sizeof(float));
    if (!input.empty())
        std::memcpy(input.data(), raw.data(), raw.size());
    const int rate = parse_int(argv[3], "sample rate");
    const ParameterSet set = read_parameters(argv[4]);
    const int history = argc == 7 ? parse_int(argv[6], "history_frames") : 3;
    if (history < 0 || history > 64)
        fail("history_frames must be between 0 and 64");

    SpectralProcessor engine(rate, history);
    engine.add_parameters(0, set);
    const std::size_t latency = static_cast<std::size_t>(SpectralProcessor::latency(history));
    const std::size_t total = input.size();

    std::vector<float> output;
    output.reserve(total);
    std::vector<float> hop(256), out(256);
    std::size_t fed = 0;
    std::size_t emitted = 0; // engine output samples so far
    while (output.size() < total)
    {
        const std::size_t n = fed < total ? std::min<std::size_t>(256, total - fed) : 0;
        std::fill(hop.begin(), hop.end(), 0.0f);
        std::copy_n(input.data() + fed, n, hop.data());
        fed += n;
        // Past the end the engine is flushed with whole hops of zeros.
        engine.process_streaming(hop.data(), 256, out.data());
        for (std::size_t i = 0; i < 256 && output.size() < total; ++i, ++emitted)
            if (emitted >= latency)
                output.push_back(out[i]);
    }

    const std::string out_path = argv[5];
    std::FILE* f = out_path == "-" ? stdout : std::fopen(out_path.c_str(), "wb");
    if (f == nullptr)
        fail("cannot open " + out_path + " for writing");
    const bool ok = std::fwrite(output.data(), sizeof(float), output.size(), f) == output.size();
    const bool closed = f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!ok || !closed)
        fail("cannot write " + out_path);
    return 0;
}

int filterbank(int argc, char** argv)
{
    if (argc < 3 || argc > 5)
        fail("usage: filterbank <sample_rate> [f32|text] [analysis|synthesis]");
    const int rate = parse_int(argv[2], "sample rate");
    const std::string format = argc >= 4 ? argv[3] : "f32";
    const std::string which = argc >= 5 ? argv[4] : "analysis";
    if ((format != "f32" && format != "text") || (which != "analysis" && which != "synthesis"))
        fail("usage: filterbank <sample_rate> [f32|text] [analysis|synthesis]");

    const nelvaro::Filterbank fb = nelvaro::make_filterbank(rate, SpectralProcessor::fft_size);
    const auto& m = which == "analysis" ? fb.analysis : fb.synthesis;
    std::vector<float> rows(static_cast<std::size_t>(m.size()));
    for (Eigen::Index k = 0; k < m.rows(); ++k)
        for (Eigen::Index b = 0; b < m.cols(); ++b)
            rows[static_cast<std::size_t>(k * m.cols() + b)] = m(k, b);

    if (format == "f32")
    {
        if (std::fwrite(rows.data(), sizeof(float), rows.size(), stdout) != rows.size() || std::fflush(stdout) != 0)
            fail("cannot write standard output");
        return 0;
    }
    std::cout.precision(9);
    for (Eigen::Index k = 0; k < m.rows(); ++k)
    {
        for (Eigen::Index b = 0; b < m.cols(); ++b)
            std::cout << (b ? " " : "") << m(k, b);
        std::cout << "\n";
    }
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        const std::string command = argc >= 2 ? argv[1] : "";
        if (command == "render")
            return render(argc, argv);
        if (command == "filterbank")
            return filterbank(argc, argv);
        fail("usage: nelvaro_engine_render render|filterbank ... (see the comment at the top of main.cpp)");
    }
    catch (const std::exception& e)
    {
        fail(e.what());
    }
}
