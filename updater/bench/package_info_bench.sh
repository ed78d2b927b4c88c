#!/usr/bin/env bash
# Times the real program reading a package's version record from a package of many small
# members, as "-GetUpdInfo" does:
#   updater/bench/package_info_bench.sh [PONDREL] [RUNS] [MEMBERS]
# PONDREL defaults to build/updater/pondrel, RUNS to 10, MEMBERS to 5000. The package is
# made with Info-ZIP (encrypted with the development password, as real packages are) in a
# fresh temporary folder. Prints each run's wall time and the median, in milliseconds.
# PACKAGE_INFO_BENCH_KEEP=DIR keeps the package in DIR (for timing it with another tool).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pondrel=${1:-$root/build/updater/pondrel}
runs=${2:-10}
members=${3:-5000}
password=${PONDREL_OTA_PASSWORD:-0123456789abcdef0123456789abcdef}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg/fs/etc" "$work/pkg/payload" "$work/tmp"
printf 'NAME=mic\nVERSION=1.0.0\nBUILD_DATE=2026-01-15\nBUILD_TIME=10:00:00\n' >"$work/pkg/fs/etc/os-release"
# Members named as files of a root fragment; small, as most of a package's files are.
for ((i = 0; i < members - 4; i++)); do
  printf 'file %d of the root file system fragment\n' "$i" >"$work/pkg/payload/f$i.conf"
done
(cd "$work/pkg" && zip -q -r -X -P "$password" "$work/package.zip" fs payload)
if [ -n "${PACKAGE_INFO_BENCH_KEEP:-}" ]; then
  cp "$work/package.zip" "$PACKAGE_INFO_BENCH_KEEP/package.zip"
fi

export TMPDIR=$work/tmp PONDREL_OTA_PASSWORD=$password
out=$("$pondrel" -GetUpdInfo "$work/package.zip" -w "$work" VERSION=)
if [ "$out" != "1.0.0" ]; then
  echo "$0: unexpected answer: $out" >&2
  exit 1
fi
times=()
for ((r = 0; r < runs; r++)); do
  start=$(date +%s%N)
  "$pondrel" -GetUpdInfo "$work/package.zip" -w "$work" VERSION= >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000000)))
done
echo "runs (ms): ${times[*]}"
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "median: $median ms ($(unzip -Z1 "$work/package.zip" | wc -l) members)"
