# Third-party libraries: JUCE (compiled once into nelvaro_juce), FFTW, Eigen,
# zlib, libmpg123, TensorFlow Lite (built by third_party/ into a per-user cache),
# GoogleTest and Google Benchmark.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# MP3 decoding (the pipeline's reader; JUCE's own MP3 decoder is not built).
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
find_library(FFTW3F_THREADS_LIB fftw3f_threads REQUIRED)

include(NelvaroTFLite)
include(NelvaroJuce)
include(NelvaroTargets)
