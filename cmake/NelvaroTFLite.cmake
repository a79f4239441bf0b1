# TensorFlow Lite 2.14.1 C API, built by third_party/tflite/build.sh into a
# per-user cache. scripts/setup passes its prefix as NELVARO_TFLITE_ROOT.
#
# Provides the imported target nelvaro::tflite (C API shared library, its
# headers, the flatbuffers 23.5.26 headers and the generated TFLite schema
# header for the flatbuffers object API) and NELVARO_TFLITE_HAS_XNNPACK.

set(NELVARO_TFLITE_ROOT "" CACHE PATH "Install prefix of the TensorFlow Lite C API build")
if(NOT NELVARO_TFLITE_ROOT)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../third_party/tflite/prefix.sh
    OUTPUT_VARIABLE _tflite_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(NELVARO_TFLITE_ROOT "${_tflite_prefix}" CACHE PATH "" FORCE)
endif()

# Not cached: the prefix changes with the recipe (see prefix.sh).
set(NELVARO_TFLITE_LIB ${NELVARO_TFLITE_ROOT}/lib/libtensorflowlite_c.so)
if(NOT EXISTS ${NELVARO_TFLITE_LIB})
  # Lets the parts that do not need TensorFlow Lite be built while it is still
  # being built; anything that calls it then fails to link.
  message(WARNING "TensorFlow Lite not found under '${NELVARO_TFLITE_ROOT}'. Run ./scripts/setup first.")
  add_library(nelvaro::tflite INTERFACE IMPORTED GLOBAL)
  set(NELVARO_TFLITE_HAS_XNNPACK OFF)
  return()
endif()

add_library(nelvaro::tflite SHARED IMPORTED GLOBAL)
set_target_properties(nelvaro::tflite PROPERTIES
  IMPORTED_LOCATION ${NELVARO_TFLITE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${NELVARO_TFLITE_ROOT}/include)

if(EXISTS ${NELVARO_TFLITE_ROOT}/include/tensorflow/lite/delegates/xnnpack/xnnpack_delegate.h
   AND EXISTS ${NELVARO_TFLITE_ROOT}/XNNPACK_ENABLED)
  set(NELVARO_TFLITE_HAS_XNNPACK ON)
  set_property(TARGET nelvaro::tflite APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS NELVARO_HAS_XNNPACK=1)
else()
  set(NELVARO_TFLITE_HAS_XNNPACK OFF)
endif()
message(STATUS "TensorFlow Lite: ${NELVARO_TFLITE_LIB} (XNNPACK delegate: ${NELVARO_TFLITE_HAS_XNNPACK})")

set(CMAKE_BUILD_RPATH ${NELVARO_TFLITE_ROOT}/lib)
set(CMAKE_INSTALL_RPATH ${NELVARO_TFLITE_ROOT}/lib)
