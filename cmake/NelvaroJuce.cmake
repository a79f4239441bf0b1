# JUCE modules compiled once into one static library that every executable links.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET
  flac vorbis vorbisenc vorbisfile ogg zlib libpng libjpeg libcurl freetype2 fontconfig alsa)

add_library(nelvaro_juce STATIC)
target_link_libraries(nelvaro_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_audio_basics
    juce::juce_audio_formats
    juce::juce_audio_devices
  PUBLIC
    PkgConfig::JUCE_SYSTEM_LIBS
    Threads::Threads
    ${CMAKE_DL_LIBS})
include(${CMAKE_CURRENT_LIST_DIR}/NelvaroJuceDefinitions.cmake)
target_compile_definitions(nelvaro_juce PUBLIC ${NELVARO_JUCE_DEFINITIONS})
target_include_directories(nelvaro_juce SYSTEM PUBLIC
  $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(nelvaro_juce PRIVATE -w)
