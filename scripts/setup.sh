#!/usr/bin/env bash
# Installs what building and testing Arbitrix needs on Debian 12, where it is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ binutils clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      qt6-base-dev xvfb xdotool xauth python3 tigervnc-standalone-server tigervnc-tools x11-utils iproute2)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
