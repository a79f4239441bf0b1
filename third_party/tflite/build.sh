#!/usr/bin/env bash
# Placeholder until the TensorFlow Lite recipe lands.
set -eu
prefix="$(bash "$(dirname "$0")/prefix.sh")"
[ -f "$prefix/lib/libtensorflowlite_c.so" ] && exit 0
echo "TensorFlow Lite is not built yet under $prefix" >&2
exit 1
