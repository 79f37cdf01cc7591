#!/bin/sh
# The library's folders include each other's internal headers one way only, from the lower
# floor up: foundation, storage (shared-storage), rules, context, detect, diag. Prints every
# include that reaches a higher floor and fails when there is one.
#   check_floors.sh SOURCE_DIR
set -eu
src=$1
floor() {
  case "$1" in
  core/foundation) echo 0 ;;
  shared-storage) echo 1 ;;
  core/rules) echo 2 ;;
  core/context) echo 3 ;;
  core/detect) echo 4 ;;
  core/diag) echo 5 ;;
  *) echo -1 ;;
  esac
}
folder_of() {  # a path relative to the source root -> its floor's folder
  case "$1" in
  shared-storage/*) echo shared-storage ;;
  core/*) echo "$1" | cut -d/ -f1-2 ;;
  *) echo "" ;;
  esac
}
bad=0
cd "$src"
for f in $(find core shared-storage -name '*.cpp' -o -name '*.h' | sort); do
  from=$(floor "$(folder_of "$f")")
  for inc in $(sed -n 's/^#include "\(\(core\|shared-storage\)\/[^"]*\)".*/\1/p' "$f"); do
    to=$(floor "$(folder_of "$inc")")
    if [ "$to" -gt "$from" ]; then
      echo "$f includes $inc, a floor above its own"
      bad=1
    fi
  done
done
[ $bad = 0 ] && echo "every include of core/ and shared-storage/ goes down or stays on its floor"
exit $bad
