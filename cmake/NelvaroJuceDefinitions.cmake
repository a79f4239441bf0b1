# JUCE's module settings for every build that compiles JUCE: the application's
# (NelvaroJuce.cmake) and the decoding fuzz target's (fuzz/CMakeLists.txt).
set(NELVARO_JUCE_DEFINITIONS
  JUCE_STANDALONE_APPLICATION=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  # MP3 goes through libmpg123 (pipeline/decoding/mp3_audio_format.*): the framework's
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
