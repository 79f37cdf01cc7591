#!/usr/bin/env bash
# Builds the Debian packages and checks the installed copy the way its users meet it:
#   1. a Release build for prefix /usr in build-package/, its packages made with cpack;
#   2. every .deb read with dpkg-deb (names, versions, dependencies, file lists);
#   3. the packages unpacked with dpkg -x, and the same build installed with
#      cmake --install --prefix: both trees must hold the same files;
#   4. in both trees: the consumer example (packaging/consumer/) compiled against the staged
#      header with pkg-config only, and through find_package(zarn); run with the staged
#      library on a pack the staged zarn-pack writes, once per rule source;
#   5. the staged tools run: zarn-pack, pd-combined-compile (ZARN_ROOT in a temp dir) and
#      zarn-replay when it is built.
# Nothing is written outside build-package/ and a temporary directory. Ends with
# "package-check: ok" or the first failure (exit status 1).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
scripts/setup.sh

fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step "build (Release, prefix /usr) in build-package/"
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZARN_TESTS=OFF -DZARN_BENCH=OFF -DZARN_SANITIZE=OFF -DZARN_FUZZ=OFF >/dev/null
cmake --build build-package
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
major=${version%%.*}
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build-package/CMakeCache.txt)
[ -n "$version" ] && [ -n "$libdir" ] || fail "no project version or library directory in the cache"

step "cpack"
rm -rf build-package/packages
(cd build-package && cpack -G DEB -B "$PWD/packages" >/dev/null) || fail "cpack"
debs=(build-package/packages/*.deb)
want_debs=4
has_php=""
if [ -f build-package/php-ext/zarn.so ]; then
  want_debs=5
  has_php=1
fi
[ ${#debs[@]} -eq $want_debs ] || fail "expected $want_debs packages, got: ${debs[*]}"
ls -l "${debs[@]}"

# Field of a package's control data.
field() { dpkg-deb -f "$1" "$2"; }
deb_of() {
  for d in "${debs[@]}"; do
    [ "$(field "$d" Package)" = "$1" ] && { echo "$d"; return; }
  done
  fail "no package $1"
}
lib_deb=$(deb_of "libzarn$major")
dev_deb=$(deb_of libzarn-dev)
tools_deb=$(deb_of zarn-tools)
rules_deb=$(deb_of zarn-rules)
php_deb=""
[ -n "$has_php" ] && php_deb=$(deb_of php8.2-zarn)

step "package control data"
for d in "$lib_deb" "$dev_deb" "$tools_deb" "$rules_deb" $php_deb; do
  dpkg-deb -I "$d" >/dev/null || fail "$d unreadable"
  [ "$(field "$d" Version)" = "$version" ] || fail "$d: version $(field "$d" Version), want $version"
  [ "$(field "$d" Architecture)" = "$(dpkg --print-architecture)" ] || fail "$d: architecture"
  [ -n "$(field "$d" Maintainer)" ] && [ -n "$(field "$d" Description)" ] || fail "$d: maintainer or description"
  echo "$(field "$d" Package) $version: Depends: $(field "$d" Depends)"
done
# Dependency names, without versions.
depends() { field "$1" Depends | tr ',' '\n' | sed -E 's/^ *//; s/ .*//' | sort -u; }
for want in libpcre3 libhyperscan5 libssl3 libc6; do
  depends "$lib_deb" | grep -qx "$want" || fail "libzarn$major does not depend on $want"
done
dpkg-deb -I "$lib_deb" shlibs | grep -qx "libzarn $major libzarn$major (>= $version)" ||
  fail "libzarn$major has no shlibs entry"
depends "$tools_deb" | grep -qx libyaml-cpp0.7 || fail "zarn-tools does not depend on libyaml-cpp0.7"
for d in "$dev_deb" "$tools_deb"; do
  field "$d" Depends | grep -q "libzarn$major (= $version)" || fail "$d does not depend on libzarn$major (= $version)"
done

step "package contents"
# Regular files and links of a package, as paths without the leading ".".
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||'; }
expect_in() {
  local deb=$1
  shift
  for p in "$@"; do
    contents "$deb" | grep -qx "$p" || fail "$(field "$deb" Package) lacks $p"
  done
}
expect_in "$lib_deb" "/usr/$libdir/libzarn.so.$version" "/usr/$libdir/libzarn.so.$major"
expect_in "$dev_deb" /usr/include/zarn.h "/usr/$libdir/libzarn.so" "/usr/$libdir/pkgconfig/zarn.pc" \
  "/usr/$libdir/cmake/zarn/zarnConfig.cmake" "/usr/$libdir/cmake/zarn/zarnConfigVersion.cmake" \
  "/usr/$libdir/cmake/zarn/zarnTargets.cmake"
for h in include/zarn/*.h; do
  expect_in "$dev_deb" "/usr/$h"
done
expect_in "$tools_deb" /usr/bin/pd-combined-compile /usr/bin/zarn-pack
if [ -n "$php_deb" ]; then
  # The extension alone, with its ini file where phpenmod finds it, enabled on installation.
  ext_dir=$(php-config8.2 --extension-dir)
  expect_in "$php_deb" "$ext_dir/zarn.so" /etc/php/8.2/mods-available/zarn.ini
  [ "$(contents "$php_deb" | wc -l)" -eq 2 ] || fail "php8.2-zarn holds more than zarn.so and zarn.ini: $(contents "$php_deb")"
  dpkg-deb -I "$php_deb" conffiles | grep -qx /etc/php/8.2/mods-available/zarn.ini || fail "zarn.ini is no conffile"
  dpkg-deb -I "$php_deb" postinst | grep -q 'phpenmod -v 8.2 zarn' || fail "php8.2-zarn does not enable the module"
  for want in libpcre3 libhyperscan5 libssl3 phpapi-20220829; do
    depends "$php_deb" | grep -qx "$want" || fail "php8.2-zarn does not depend on $want"
  done
fi
if [ -e build-package/replay/zarn-replay ]; then
  expect_in "$tools_deb" /usr/bin/zarn-replay
fi
# The default rule pack at the library's fixed paths, and its source for reference.
expect_in "$rules_deb" /usr/share/zarn-php-opts/.rules /usr/share/zarn-php-opts/.rulesdump \
  /usr/share/zarn-php-opts/.rules.v2 /usr/share/zarn/default-pack/pack.yaml
# Nothing of the build's own: no static archive, tests, benchmarks or fuzzers.
for d in "${debs[@]}"; do
  contents "$d" | grep -E '\.a$|/test_|/bench_|/fuzz_|crs-to-pack' && fail "$d holds build-only files"
done
for d in "${debs[@]}"; do
  contents "$d" | grep -Ev '^/usr/(bin|include|lib|share/zarn-php-opts|share/zarn)/' | grep -v '^/usr/share/doc/' |
    grep -vx /etc/php/8.2/mods-available/zarn.ini &&
    fail "$d installs outside /usr/{bin,include,lib}, the rule pack's folders and the extension's ini file"
done

step "staging: dpkg -x and cmake --install"
debroot=$tmp/deb
instroot=$tmp/inst
for d in "${debs[@]}"; do
  dpkg -x "$d" "$debroot"
done
DESTDIR= cmake --install build-package --prefix "$instroot/usr" >/dev/null
# For the prefix /usr the php component's ini file goes to /etc/php/...: staged through DESTDIR.
[ -n "$has_php" ] && DESTDIR=$instroot cmake --install build-package --component php >/dev/null
(cd "$debroot" && find . ! -type d | sort) >"$tmp/deb.list"
(cd "$instroot" && find . ! -type d | sort) >"$tmp/inst.list"
diff "$tmp/deb.list" "$tmp/inst.list" || fail "the packages and cmake --install hold different files"
# The PHP extension is installed only on request; under another prefix, everything of it
# (the ini file too) stays under that prefix.
if [ -n "$has_php" ]; then
  DESTDIR= cmake --install build-package --prefix "$tmp/php/usr" --component php >/dev/null
  [ "$(cd "$tmp/php" && find . ! -type d | sort | tr '\n' ' ')" = "./usr/etc/php/8.2/mods-available/zarn.ini ./usr/$(php-config8.2 --extension-dir | sed 's|^/usr/||')/zarn.so " ] ||
    fail "the php component installs outside the prefix: $(cd "$tmp/php" && find . ! -type d)"
  # The module of the package loads into PHP with its ini file, and says its version.
  ver=$(php8.2 -n -d "extension=$debroot$ext_dir/zarn.so" -r 'echo phpversion("zarn");')
  [ "$ver" = "$version" ] || fail "zarn.so says version '$ver', the packages $version"
fi

# The pack the consumer runs on, written by the staged builder; pd database and rules file
# in one root, the rules file alone in another.
"$debroot/usr/bin/zarn-pack" examples/pack.yaml "$tmp/data-pd" >/dev/null || fail "staged zarn-pack"
"$debroot/usr/bin/zarn-pack" --only rules,script-rules examples/pack.yaml "$tmp/data-rules" >/dev/null ||
  fail "staged zarn-pack --only"

for stage in "$debroot" "$instroot"; do
  name=$(basename "$stage")
  lib="$stage/usr/$libdir"
  step "$name: library"
  soname=$(readelf -d "$lib/libzarn.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libzarn.so.$major" ] || fail "soname '$soname'"
  file -L "$lib/libzarn.so" | grep -q 'ELF 64-bit LSB shared object' || fail "libzarn.so is no shared object"
  [ "$(readlink "$lib/libzarn.so")" = "libzarn.so.$major" ] || fail "libzarn.so link"
  [ "$(readlink "$lib/libzarn.so.$major")" = "libzarn.so.$version" ] || fail "libzarn.so.$major link"

  step "$name: consumer through pkg-config"
  export PKG_CONFIG_PATH="$lib/pkgconfig"
  [ "$(pkg-config --modversion zarn)" = "$version" ] || fail "pkg-config version"
  flags=$(pkg-config --cflags --libs zarn)
  echo "pkg-config --cflags --libs zarn: $flags"
  case "$flags" in *"$src"*) fail "pkg-config points into the checkout" ;; esac
  for f in $flags; do
    case "$f" in
    -I*) [ "$(realpath -m "${f:2}")" = "$(realpath -m "$stage/usr/include")" ] || fail "pkg-config gives $f" ;;
    -L*) [ "$(realpath -m "${f:2}")" = "$(realpath -m "$lib")" ] || fail "pkg-config gives $f" ;;
    esac
  done
  # A copy of the source, so that no header of the checkout can be found beside it.
  mkdir -p "$tmp/$name-pc"
  cp packaging/consumer/consumer.c "$tmp/$name-pc/"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$tmp/$name-pc/consumer" "$tmp/$name-pc/consumer.c" $flags ||
    fail "consumer does not compile against the staged copy"
  unset PKG_CONFIG_PATH

  step "$name: consumer through find_package(zarn)"
  cp -r packaging/consumer "$tmp/$name-cmake-src"
  cmake -S "$tmp/$name-cmake-src" -B "$tmp/$name-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" >/dev/null || fail "find_package(zarn)"
  cmake --build "$tmp/$name-cmake" >/dev/null || fail "CMake consumer build"
  grep -q "$stage/usr/include" "$tmp/$name-cmake/build.ninja" || fail "CMake consumer not built against the staged header"

  for consumer in "$tmp/$name-pc/consumer" "$tmp/$name-cmake/zarn-consumer"; do
    ldd_line=$(LD_LIBRARY_PATH="$lib" ldd "$consumer" | grep 'libzarn\.so')
    case "$ldd_line" in *"$lib/libzarn.so.$major"*) ;; *) fail "consumer loads $ldd_line" ;; esac
    for source in pd rules; do
      out=$(LD_LIBRARY_PATH="$lib" "$consumer" "$tmp/data-$source") || fail "consumer on the $source pack: $out"
      echo "$out" | sed "s|^|  $(basename "$consumer") $source: |"
      echo "$out" | grep -q "^rule source: $source " || fail "consumer used another rule source than $source"
    done
  done

  step "$name: tools"
  "$stage/usr/bin/zarn-pack" --help >/dev/null || fail "zarn-pack --help"
  "$stage/usr/bin/zarn-pack" --only whitelists examples/pack.yaml "$tmp/$name-pack" >/dev/null ||
    fail "zarn-pack on the example"
  ldd "$stage/usr/bin/pd-combined-compile" | grep -q 'not found' && fail "pd-combined-compile misses a library"
  croot=$tmp/$name-filter
  mkdir -p "$croot/etc/sysconfig/tessark/malware-filters-admin-conf" "$croot/usr/share/zarn-php-opts"
  printf '%s\n' '^/tmp/' '\.cache\.php$' >"$croot/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt"
  out=$(ZARN_ROOT="$croot" "$stage/usr/bin/pd-combined-compile" /tmp/sess_1.php) || fail "pd-combined-compile"
  [ "$out" = "/tmp/sess_1.php match" ] || fail "pd-combined-compile printed '$out'"
  out=$(ZARN_ROOT="$croot" "$stage/usr/bin/pd-combined-compile" /var/www/index.php)
  [ "$out" = "/var/www/index.php no match" ] || fail "pd-combined-compile printed '$out'"
  [ -s "$croot/usr/share/zarn-php-opts/pd-combined-compiled" ] || fail "no compiled pattern written"
  echo "  pd-combined-compile: match / no match, $(stat -c %s "$croot/usr/share/zarn-php-opts/pd-combined-compiled") bytes stored"
  if [ -x "$stage/usr/bin/zarn-replay" ]; then
    # Its library comes from the staged copy alone.
    if ldd "$stage/usr/bin/zarn-replay" | grep -q 'libzarn\.so'; then
      ldd "$stage/usr/bin/zarn-replay" | grep 'libzarn\.so' | grep -q "$stage" ||
        fail "zarn-replay does not find the staged library"
    fi
    shopt -s nullglob
    traces=(examples/traces/*.jsonl)
    shopt -u nullglob
    if [ ${#traces[@]} -gt 0 ]; then
      last=$("$stage/usr/bin/zarn-replay" --root "$tmp/data-pd" --quiet "${traces[@]}" | tail -n 1) ||
        fail "zarn-replay"
      case "$last" in throughput:*) echo "  zarn-replay: $last" ;; *) fail "zarn-replay ended with '$last'" ;; esac
    fi
    # The installed default pack, read where the library looks with the stage as its root:
    # both rule sources block the command in eval and the mail port, and pass the rest.
    for source in pd rules; do
      out=$("$stage/usr/bin/zarn-replay" --root "$stage" --source "$source" packs/default/smoke.jsonl) ||
        fail "zarn-replay on the installed default pack ($source)"
      hits=$(echo "$out" | grep -oE '\b(31001|35001)\b' | sort -u | tr '\n' ' ')
      [ "$hits" = "31001 35001 " ] || fail "installed default pack ($source): hits '$hits' in: $out"
      echo "  installed default pack ($source): rules 31001 and 35001 decide the smoke trace"
    done
  fi
done

echo "package-check: ok ($(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' '))"
