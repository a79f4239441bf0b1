#!/usr/bin/env bash
# Prints the install prefix of the TensorFlow Lite build for this recipe.
# The key changes whenever a version or the recipe changes, so an old cache
# is never mistaken for a new one.
set -eu
cache="${NELVARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nelvaro}"
echo "$cache/tflite-2.14.1-r3"
