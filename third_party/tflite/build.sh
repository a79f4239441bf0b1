#!/usr/bin/env bash
# Builds the TensorFlow Lite 2.14.1 C API (with the XNNPACK delegate compiled
# in) from Debian's source packages into a per-user cache:
#   flatbuffers -> cpuinfo -> pthreadpool -> XNNPACK -> TensorFlow Lite.
#
# The install prefix comes from prefix.sh. The result is built in
# "<prefix>.tmp" and renamed to the prefix only when complete, so a half-built
# cache is never taken for a finished one. A finished prefix makes this a
# quick no-op. Sources and build trees live in a work directory next to it
# (one per TensorFlow Lite version, reused incrementally by later recipe
# revisions) and are removed after a successful build
# (NELVARO_KEEP_TFLITE_WORK=1 keeps them).
#
# The patches in patches/ are applied to the unpacked sources; see their
# headers. With them the XNNPACK delegate runs whole networks of the
# project's structure and agrees with the builtin kernels (the test
# tests/tflite/xnnpack_delegate_test.cpp), so the prefix carries the
# XNNPACK_ENABLED marker.
# Three more make the front-end kernels cheaper with identical results
# (RFFT2D's tables once per invocation, COMPLEX_ABS without a call per
# element, MIRROR_PAD row by row; tests/tflite/front_end_kernels_test.cpp).
#
# Downloads use a private apt configuration under the work directory; the
# system's apt sources are only read (for the Debian archive URI), never
# changed. Every downloaded file is checked against pins.txt.
#
# Environment: NELVARO_JOBS (parallel jobs, default nproc),
#   NELVARO_DEBIAN_URI (archive URI, default taken from the apt sources).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/lib/steps.sh"

prefix="$(bash "$here/prefix.sh")"
stage="$prefix.tmp"
work="$(dirname "$prefix")/tflite-2.14.1.work"
jobs="${NELVARO_JOBS:-$(nproc)}"
stamp_name="BUILD_INFO"

if [ -f "$prefix/$stamp_name" ] && [ -f "$prefix/lib/libtensorflowlite_c.so" ]; then
  echo "TensorFlow Lite is up to date in $prefix"
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
# One build at a time per cache (several checkouts may run the set-up at once).
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "waiting for another TensorFlow Lite build of $prefix to finish"
  flock 9
fi
if [ -f "$prefix/$stamp_name" ] && [ -f "$prefix/lib/libtensorflowlite_c.so" ]; then
  echo "TensorFlow Lite is up to date in $prefix (built by another run)"
  exit 0
fi
if [ -e "$prefix" ]; then
  echo "removing the incomplete $prefix"
  rm -rf "$prefix"
fi

mkdir -p "$work"
downloads="$work/downloads"
src="$work/src"
build="$work/build"
deps="$work/deps"
mkdir -p "$downloads" "$src" "$build" "$deps"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the work directory: a rebuild elsewhere hits the cache.
  export CCACHE_DIR="${CCACHE_DIR:-$(dirname "$prefix")/ccache}"
  export CCACHE_BASEDIR="$work"
  export CCACHE_NOHASHDIR=1
fi
common_cmake=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_INSTALL_LIBDIR=lib "${launcher[@]}" -Wno-dev
)

# Runs a command with its output in a log file; on failure shows the tail.
run_logged() {
  local log="$1"; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "(full log: $log)" >&2
    return 1
  fi
}

# ---------------------------------------------------------------- downloads

# The Debian archive URI of the system's own release, read from its apt
# sources (deb822 .sources files first, then one-line .list files).
debian_uri() {
  if [ -n "${NELVARO_DEBIAN_URI:-}" ]; then echo "$NELVARO_DEBIAN_URI"; return; fi
  local codename uri=""
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri="$(awk -v want="$codename" '
      function flush() {
        if (!found && types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          n = split(suites, s, " ")
          for (i = 1; i <= n; i++) if (s[i] == want) { split(uris, u, " "); print u[1]; found = 1; exit }
        }
        types = ""; uris = ""; suites = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:"   { $1 = ""; types = $0 }
      tolower($1) == "uris:"    { $1 = ""; uris = $0 }
      tolower($1) == "suites:"  { $1 = ""; suites = $0 }
      tolower($1) == "enabled:" { enabled = tolower($2) }
      END { flush() }' "$f")"
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      uri="$(sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
        awk -v want="$codename" '$1 == "deb" && $3 == want { print $2; exit }')"
      [ -n "$uri" ] && break
    done
  fi
  [ -n "$uri" ] || return 1
  echo "${uri%/}"
}

apt_suites=(testing unstable)
apt_ready=""
# Sets up (once per run) a private apt configuration per suite.
prepare_apt() {
  [ -n "$apt_ready" ] && return 0
  local uri keyring=/usr/share/keyrings/debian-archive-keyring.gpg suite dir
  uri="$(debian_uri)" || { echo "no Debian archive URI found in the apt sources" >&2; return 1; }
  [ -f "$keyring" ] || { echo "missing $keyring (package debian-archive-keyring)" >&2; return 1; }
  for suite in "${apt_suites[@]}"; do
    dir="$work/apt/$suite"
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    printf 'deb [signed-by=%s] %s %s main\ndeb-src [signed-by=%s] %s %s main\n' \
      "$keyring" "$uri" "$suite" "$keyring" "$uri" "$suite" >"$dir/sources.list"
    echo "reading the package lists of $suite"
    run_logged "$dir/update.log" apt-get $(apt_options "$suite") update \
      || { echo "apt-get update for $suite failed" >&2; return 1; }
  done
  apt_ready=1
}

apt_options() {
  local dir="$work/apt/$1"
  echo "-q -o Dir::Etc::sourcelist=$dir/sources.list -o Dir::Etc::sourceparts=- \
-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir/cache -o APT::Sandbox::User=root \
-o Debug::NoLocking=1"
}

verify() {  # file sha256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# Downloads the orig tarball of source package $1 at upstream version $2.
fetch_source() {
  local name="$1" upstream="$2" sha="$3" file suite version found=""
  file="$(ls "$downloads/${name}_${upstream}".orig.tar.* 2>/dev/null | head -n 1 || true)"
  if [ -n "$file" ] && verify "$file" "$sha"; then return 0; fi
  prepare_apt || return 1
  for suite in "${apt_suites[@]}"; do
    # Any Debian revision of this upstream version carries the same tarball.
    version="$(apt-cache $(apt_options "$suite") showsrc --only-source "$name" 2>/dev/null |
      awk -v up="$upstream" '$1 == "Version:" { v = $2; u = v; sub(/^[0-9]+:/, "", u); sub(/-[^-]*$/, "", u);
        if (u == up) { print v; exit } }')"
    if [ -n "$version" ]; then
      echo "downloading source $name $version ($suite)"
      (cd "$downloads" && run_logged "$work/apt/download-$name.log" \
        apt-get $(apt_options "$suite") source --download-only --tar-only "$name=$version") \
        || { echo "download of source $name $version failed" >&2; return 1; }
      found=1
      break
    fi
  done
  [ -n "$found" ] || { echo "no suite of ${apt_suites[*]} offers source $name $upstream" >&2; return 1; }
  file="$(ls "$downloads/${name}_${upstream}".orig.tar.* 2>/dev/null | head -n 1 || true)"
  [ -n "$file" ] || { echo "source $name: no orig tarball ${name}_${upstream}.orig.tar.* downloaded" >&2; return 1; }
  verify "$file" "$sha" || { echo "sha256 mismatch for $file (expected $sha)" >&2; rm -f "$file"; return 1; }
}

# Downloads binary package $1 at exact version $2.
fetch_deb() {
  local name="$1" version="$2" sha="$3" file suite found=""
  file="$downloads/${name}_${version//:/%3a}_amd64.deb"
  if verify "$file" "$sha"; then return 0; fi
  prepare_apt || return 1
  for suite in "${apt_suites[@]}"; do
    if apt-cache $(apt_options "$suite") show "$name=$version" >/dev/null 2>&1; then
      echo "downloading package $name $version ($suite)"
      (cd "$downloads" && run_logged "$work/apt/download-$name.log" \
        apt-get $(apt_options "$suite") download "$name=$version") \
        || { echo "download of $name $version failed" >&2; return 1; }
      found=1
      break
    fi
  done
  [ -n "$found" ] || { echo "no suite of ${apt_suites[*]} offers $name $version" >&2; return 1; }
  verify "$file" "$sha" || { echo "sha256 mismatch for $file (expected $sha)" >&2; rm -f "$file"; return 1; }
}

step_begin "TensorFlow Lite: download sources (Debian testing/unstable)"
while read -r kind name version sha; do
  case "$kind" in
    src) fetch_source "$name" "$version" "$sha" || step_fail "source $name $version" ;;
    deb) fetch_deb "$name" "$version" "$sha" || step_fail "package $name $version" ;;
    ''|\#*) ;;
    *) step_fail "unknown kind '$kind' in pins.txt" ;;
  esac
done <"$here/pins.txt"
step_end

# ------------------------------------------------------------------ unpack

# Unpacks an archive into $src/$2 (the single top-level folder is dropped)
# and applies the patches named after it (patches/<name>-*.patch). The stamp
# records archive and patches, so a changed patch set unpacks afresh; files
# keep their archive times, so only patched files are rebuilt.
unpack() {
  local archive="$1" name="$2" dest="$src/$2" tmp key p
  key="$(cat "$archive" "$here"/patches/"$name"-*.patch 2>/dev/null | sha256sum | cut -d' ' -f1)"
  [ -f "$dest/.unpacked" ] && [ "$(cat "$dest/.unpacked")" = "$key" ] && return 0
  echo "unpacking $name"
  rm -rf "$dest" "$dest.tmp"
  mkdir -p "$dest.tmp"
  tar -xf "$archive" -C "$dest.tmp" || return 1
  if [ "$(ls -A "$dest.tmp" | wc -l)" = 1 ] && [ -d "$dest.tmp/$(ls -A "$dest.tmp")" ]; then
    tmp="$dest.tmp/$(ls -A "$dest.tmp")"
    mv "$tmp" "$dest"
    rmdir "$dest.tmp"
  else
    mv "$dest.tmp" "$dest"
  fi
  for p in "$here"/patches/"$name"-*.patch; do
    [ -f "$p" ] || continue
    echo "applying $(basename "$p")"
    patch -p1 -s -d "$dest" <"$p" || { echo "patch $(basename "$p") does not apply" >&2; return 1; }
  done
  echo "$key" >"$dest/.unpacked"
}

step_begin "TensorFlow Lite: unpack sources"
for name in tensorflow flatbuffers oourafft cpuinfo pthreadpool xnnpack; do
  unpack "$(ls "$downloads/${name}_"*.orig.tar.* | head -n 1)" "$name" || step_fail "unpacking $name"
done
if [ ! -f "$src/ruy/.unpacked" ]; then
  rm -rf "$src/ruy" && mkdir -p "$src/ruy"
  dpkg-deb -x "$downloads"/libruy-dev_*_amd64.deb "$src/ruy" || step_fail "unpacking libruy-dev"
  # Debian built ruy against glibc 2.38, whose strtol alias is __isoc23_strtol;
  # the plain strtol behaves the same for the decimal parsing ruy does.
  for a in "$src"/ruy/usr/lib/*/libruy_*.a; do
    objcopy --redefine-sym __isoc23_strtol=strtol "$a" || step_fail "patching $a"
  done
  touch "$src/ruy/.unpacked"
fi
# Stand-ins for the FXdiv and XNNPACK source trees the builds want to add.
mkdir -p "$src/fxdiv-system" "$src/xnnpack-prebuilt"
cp -u "$here/cmake/fxdiv/CMakeLists.txt" "$src/fxdiv-system/"
cp -u "$here/cmake/xnnpack_prebuilt/CMakeLists.txt" "$src/xnnpack-prebuilt/"
cp -u "$src/xnnpack/LICENSE" "$src/xnnpack-prebuilt/LICENSE"
step_end

# ------------------------------------------------------------------- build

# Configures a CMake build tree when it is new or its arguments changed.
configure() {
  local name="$1" source_dir="$2"; shift 2
  local args="$source_dir $*"
  if [ -f "$build/$name/CMakeCache.txt" ] && [ "$(cat "$build/$name.args" 2>/dev/null)" = "$args" ]; then
    return 0
  fi
  rm -f "$build/$name.args"
  run_logged "$build/$name.configure.log" cmake -S "$source_dir" -B "$build/$name" "${common_cmake[@]}" "$@" \
    || return 1
  echo "$args" >"$build/$name.args"
}

# Configures, builds and installs one CMake project into $deps (incremental:
# a no-op when nothing changed).
build_dep() {
  local name="$1" source_dir="$2"; shift 2
  configure "$name" "$source_dir" -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_PREFIX_PATH="$deps" "$@" || return 1
  run_logged "$build/$name.build.log" cmake --build "$build/$name" -j "$jobs" || return 1
  run_logged "$build/$name.install.log" cmake --install "$build/$name" || return 1
}

step_begin "TensorFlow Lite: flatbuffers 23.5.26"
build_dep flatbuffers "$src/flatbuffers" \
  -DFLATBUFFERS_BUILD_TESTS=OFF -DFLATBUFFERS_BUILD_FLATC=ON -DFLATBUFFERS_BUILD_FLATLIB=ON \
  -DFLATBUFFERS_BUILD_FLATHASH=OFF -DFLATBUFFERS_BUILD_SHAREDLIB=OFF \
  || step_fail "flatbuffers build failed"
step_end

step_begin "TensorFlow Lite: cpuinfo"
build_dep cpuinfo "$src/cpuinfo" \
  -DCPUINFO_LIBRARY_TYPE=static -DCPUINFO_BUILD_TOOLS=OFF -DCPUINFO_BUILD_UNIT_TESTS=OFF \
  -DCPUINFO_BUILD_MOCK_TESTS=OFF -DCPUINFO_BUILD_BENCHMARKS=OFF -DCPUINFO_BUILD_PKG_CONFIG=OFF \
  || step_fail "cpuinfo build failed"
step_end

step_begin "TensorFlow Lite: pthreadpool"
build_dep pthreadpool "$src/pthreadpool" \
  -DPTHREADPOOL_LIBRARY_TYPE=static -DPTHREADPOOL_BUILD_TESTS=OFF -DPTHREADPOOL_BUILD_BENCHMARKS=OFF \
  -DFXDIV_SOURCE_DIR="$src/fxdiv-system" \
  || step_fail "pthreadpool build failed"
# XNNPACK's build takes the headers from the same prefix.
cp -p "$src/pthreadpool/include/pthreadpool.h" "$deps/include/"
step_end

step_begin "TensorFlow Lite: XNNPACK"
build_dep xnnpack "$src/xnnpack" \
  -DXNNPACK_LIBRARY_TYPE=static -DXNNPACK_BUILD_TESTS=OFF -DXNNPACK_BUILD_BENCHMARKS=OFF \
  -DXNNPACK_BUILD_ALL_MICROKERNELS=OFF -DXNNPACK_ENABLE_KLEIDIAI=OFF -DXNNPACK_USE_SYSTEM_LIBS=ON \
  -DCPUINFO_SOURCE_DIR="$deps" -DPTHREADPOOL_SOURCE_DIR="$deps" -DFXDIV_SOURCE_DIR=/usr \
  || step_fail "XNNPACK build failed"
step_end

step_begin "TensorFlow Lite: C API (-j$jobs)"
ruy_dir="$(dirname "$(ls "$src"/ruy/usr/lib/*/cmake/ruy/ruyConfig.cmake)")"
farmhash_lib="$(ls /usr/lib/*/libfarmhash.a 2>/dev/null | head -n 1)"
[ -n "$farmhash_lib" ] || step_fail "libfarmhash.a not found (package libfarmhash-dev)"
configure tflite "$src/tensorflow/tensorflow/lite/c" \
  -DTFLITE_C_BUILD_SHARED_LIBS=ON -DBUILD_SHARED_LIBS=OFF \
  -DTFLITE_ENABLE_GPU=OFF -DTFLITE_ENABLE_NNAPI=OFF -DTFLITE_ENABLE_RUY=ON -DTFLITE_ENABLE_XNNPACK=ON \
  -DCMAKE_FIND_PACKAGE_PREFER_CONFIG=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
  -DSYSTEM_FARMHASH=ON -DFARMHASH_LIB="$farmhash_lib" \
  -DSYSTEM_PTHREADPOOL=OFF -DPTHREADPOOL_SOURCE_DIR="$src/pthreadpool" \
  -DFXDIV_SOURCE_DIR="$src/fxdiv-system" \
  -Dcpuinfo_DIR="$deps/share/cpuinfo" \
  -DFlatBuffers_DIR="$deps/lib/cmake/flatbuffers" \
  -Druy_DIR="$ruy_dir" \
  -DFETCHCONTENT_SOURCE_DIR_FFT2D="$src/oourafft" \
  -DFETCHCONTENT_SOURCE_DIR_XNNPACK="$src/xnnpack-prebuilt" \
  -DXNNPACK_PREBUILT_PREFIX="$deps" \
  || step_fail "configuring TensorFlow Lite failed"
run_logged "$build/tflite.build.log" cmake --build "$build/tflite" -j "$jobs" --target tensorflowlite_c \
  || step_fail "building TensorFlow Lite failed"
step_end

# ----------------------------------------------------------------- install

step_begin "TensorFlow Lite: install into $prefix"
rm -rf "$stage"
mkdir -p "$stage/lib" "$stage/bin" "$stage/include"
cp "$build/tflite/libtensorflowlite_c.so" "$stage/lib/" || step_fail "no libtensorflowlite_c.so"
cp "$deps/bin/flatc" "$stage/bin/" || step_fail "no flatc"
cp -r "$deps/include/flatbuffers" "$stage/include/" || step_fail "no flatbuffers headers"
tfl="$src/tensorflow/tensorflow/lite"
(
  cd "$src/tensorflow"
  for h in tensorflow/lite/builtin_ops.h tensorflow/lite/c/*.h tensorflow/lite/core/c/*.h \
           tensorflow/lite/core/async/c/*.h tensorflow/lite/delegates/xnnpack/xnnpack_delegate.h \
           tensorflow/lite/schema/schema.fbs tensorflow/lite/schema/schema_generated.h; do
    case "$h" in *_test.h|*test_util.h|*_internal.h|*c_api_for_testing.h) continue ;; esac
    mkdir -p "$stage/include/$(dirname "$h")"
    cp "$h" "$stage/include/$h"
  done
) || step_fail "copying the headers"
cp "$src/tensorflow/LICENSE" "$stage/LICENSE.tensorflow"
cp "$src/flatbuffers/LICENSE" "$stage/LICENSE.flatbuffers"
cp "$src/xnnpack/LICENSE" "$stage/LICENSE.xnnpack"

# Sanity: the C API headers compile on their own, the library links and the
# delegate entry points are exported.
cat >"$work/check.c" <<'EOF'
#include "tensorflow/lite/c/c_api.h"
#include "tensorflow/lite/c/c_api_experimental.h"
#include "tensorflow/lite/delegates/xnnpack/xnnpack_delegate.h"
#include <stdio.h>
int main(void) {
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  TfLiteDelegate* delegate = TfLiteXNNPackDelegateCreate(&options);
  TfLiteXNNPackDelegateDelete(delegate);
  printf("%s\n", TfLiteVersion());
  return 0;
}
EOF
cc -o "$work/check" "$work/check.c" -I"$stage/include" -L"$stage/lib" -ltensorflowlite_c \
  -Wl,-rpath,"$stage/lib" || step_fail "the installed C API does not compile or link"
version="$("$work/check")" || step_fail "the installed C API does not run"
[ "$version" = "2.14.1" ] || step_fail "TfLiteVersion() says '$version', expected 2.14.1"
{
  echo "TensorFlow Lite $version C API"
  echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(uname -m)"
  echo "XNNPACK delegate compiled in and enabled (XNNPACK_ENABLED)"
  grep -v '^#' "$here/pins.txt" | awk 'NF { print $1, $2, $3 }'
  for p in "$here"/patches/*.patch; do echo "patch $(basename "$p")"; done
} >"$stage/$stamp_name"
# The delegate is proven on whole networks of the project's structure with
# the patches applied (see the header of this file).
echo "XNNPACK delegate of TensorFlow Lite 2.14.1 with XNNPACK 2024-11-08 (patched)" >"$stage/XNNPACK_ENABLED"
mv "$stage" "$prefix" || step_fail "renaming $stage to $prefix"
step_end

if [ "${NELVARO_KEEP_TFLITE_WORK:-0}" != 1 ]; then
  rm -rf "$work"
fi
echo "TensorFlow Lite installed in $prefix"
