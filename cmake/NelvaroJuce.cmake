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
set(NELVARO_JUCE_DEFINITIONS
  JUCE_STANDALONE_APPLICATION=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  # MP3 goes through libmpg123 (pipeline/mp3_audio_format.*): the framework's
  # own decoder writes out of bounds on malformed frames and keeps encoder delay.
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_JACK=0
  JUCE_ALSA=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
target_compile_definitions(nelvaro_juce PUBLIC ${NELVARO_JUCE_DEFINITIONS})
target_include_directories(nelvaro_juce SYSTEM PUBLIC
  $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(nelvaro_juce PRIVATE -w)
