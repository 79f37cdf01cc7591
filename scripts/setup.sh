#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test, fuzz and benchmark the project.
# Does nothing (and needs no network) when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libpcre3-dev libhyperscan-dev libssl-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  nlohmann-json3-dev      # the replay driver's trace reader
  php8.2-dev php8.2-cli   # the PHP extension and its .phpt tests
  php8.2-fpm              # the extension's per-pool settings test starts php-fpm on 127.0.0.1
  nginx                   # the live-workers test puts nginx in front of php-fpm on 127.0.0.1
  modsecurity-crs   # rule data only: the detection benchmark converts some of its rules into a pack
  dpkg-dev file     # scripts/package-check.sh: dpkg-shlibdeps for the Debian packages, file for the check
  jq                # scripts/perf-report.sh reads the benchmarks' JSON output
  # tests/apps: real applications served by php-fpm and nginx on 127.0.0.1, and their benchmark
  php8.2-fpm nginx-light php8.2-sqlite3 php8.2-intl php8.2-mbstring php8.2-xml
  php8.2-zip        # tests/corpus: ZipArchive extraction attacks and look-alikes (26 kB, with libzip4)
  dokuwiki mediawiki
  apache2-utils     # ab, the load generator of the application benchmark
  time              # scripts/bench-builder.sh: GNU time's wall clock and peak memory of zarn-pack
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
