#!/bin/sh
# Runs the Korean profile-string case of the backend tests under a Korean
# locale, built into the build tree the first time (the system may have none).
#   korean_locale.sh LOCALE_DIR TEST_EXE
set -eu
locdir=$1
exe=$2
if [ ! -d "$locdir/ko_KR.UTF-8" ]; then
  mkdir -p "$locdir"
  # localedef exits non-zero for mere warnings; the directory is what counts.
  localedef -i ko_KR -f UTF-8 "$locdir/ko_KR.UTF-8" || true
  [ -d "$locdir/ko_KR.UTF-8" ] || { echo "could not build the ko_KR.UTF-8 locale" >&2; exit 1; }
fi
LOCPATH=$locdir LANG=ko_KR.UTF-8 LC_ALL=ko_KR.UTF-8 \
  exec wine "$exe" --gtest_filter='KoreanProfile.*'
