#!/usr/bin/env bash
# Installs the Debian packages the network tools need (training on CPU with
# Debian's PyTorch, speech and music synthesis, the peers of the quality
# table, flatc for the TFLite schema classes).
set -euo pipefail
packages=(
  python3-torch python3-numpy python3-scipy python3-flatbuffers
  libopenblas0-pthread flatbuffers-compiler
  espeak-ng festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  festvox-italp16k festvox-ca-ona-hts
  sox libsox-fmt-base ffmpeg
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "network tools: packages present"
