#include "app/nelvaro_application.h"

START_JUCE_APPLICATION (NelvaroApplication)
