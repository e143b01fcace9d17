#!/usr/bin/env bash
# The banner's build time (cmake/build_time.cmake) for fixed SOURCE_DATE_EPOCH values is what
# date(1) writes for them in UTC, day padded with a blank; without it, the clock's time now.
#
#   tests/build_time_test.sh cmake/build_time.cmake
set -euo pipefail
script=${1:?usage: build_time_test.sh BUILD_TIME_CMAKE}
status=0
# A one-digit day, a two-digit day, a year's first and last second, the form's own sample.
for epoch in 1646225081 1640995200 1767225599 1700000000 0; do
  got=$(SOURCE_DATE_EPOCH=$epoch cmake -P "$script")
  want=$(LC_ALL=C date -u -d "@$epoch" '+%a %b %e %H:%M:%S UTC %Y')
  if [[ $got != "$want" ]]; then
    echo "SOURCE_DATE_EPOCH=$epoch: got '$got', want '$want'" >&2
    status=1
  fi
done
before=$(date -u +%s)
got=$(env -u SOURCE_DATE_EPOCH cmake -P "$script")
after=$(date -u +%s)
at=$(LC_ALL=C date -u -d "${got% UTC *} ${got##* } UTC" +%s) || { echo "unreadable: '$got'" >&2; exit 1; }
if ((at < before || at > after)); then
  echo "without SOURCE_DATE_EPOCH: '$got' is not the clock's time ($before..$after)" >&2
  status=1
fi
exit "$status"
