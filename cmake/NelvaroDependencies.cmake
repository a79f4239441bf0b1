# Third-party libraries: JUCE (compiled once into nelvaro_juce), FFTW, Eigen,
# zlib, libmpg123, TensorFlow Lite (built by third_party/ into a per-user cache),
# GoogleTest and Google Benchmark.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
if(NELVARO_SANITIZE OR NELVARO_TSAN)
  # GoogleTest compiled here from Debian's sources (package googletest) with
  # the sanitizer flags of everything else. Debian's prebuilt libgtest.a is
  # not instrumented: its copies of std::vector functions, mixed by the linker
  # with the annotated copies of the tests, make AddressSanitizer report false
  # container overflows (in the death tests' "threadsafe" style, for one).
  set(NELVARO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for sanitizer builds")
  if(NOT EXISTS ${NELVARO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${NELVARO_GOOGLETEST_SOURCE}. Run ./scripts/setup first.")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its own lists name the targets GTest::gtest and GTest::gmock.
  add_subdirectory(${NELVARO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
find_package(benchmark REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# MP3 decoding (the pipeline's reader; JUCE's own MP3 decoder is not built).
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
find_library(FFTW3F_THREADS_LIB fftw3f_threads REQUIRED)

include(NelvaroTFLite)
include(NelvaroJuce)
include(NelvaroTargets)
