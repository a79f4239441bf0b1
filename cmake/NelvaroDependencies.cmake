# Third-party libraries: JUCE (compiled once into nelvaro_juce), FFTW, Eigen,
# zlib, TensorFlow Lite (built by third_party/ into a per-user cache),
# GoogleTest and Google Benchmark.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
find_library(FFTW3F_THREADS_LIB fftw3f_threads REQUIRED)

include(NelvaroTFLite)
include(NelvaroJuce)
include(NelvaroTargets)
