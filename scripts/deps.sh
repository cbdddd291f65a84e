#!/usr/bin/env bash
# Installs the Debian packages Quillpost needs to build, test, package and run, when any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev qt6-base-dev libgl-dev
          libssl-dev openssl libgsasl-dev qtkeychain-qt6-dev
          python3-aiosmtpd postfix gnome-keyring dbus libsecret-tools
          xvfb xauth fonts-dejavu-extra clang libclang-rt-14-dev curl msmtp make
          dpkg-dev file desktop-file-utils appstream lintian xdg-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # The tests run Postfix as their own instance; the system one stays unconfigured and stopped.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo_cmd debconf-set-selections
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
