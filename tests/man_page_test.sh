#!/usr/bin/env bash
# The man page formats without a warning, and man shows it.
# usage: man_page_test.sh MAN_PAGE   (exit 77: skipped)
set -euo pipefail
page=$1
if ! command -v groff >/dev/null || ! command -v man >/dev/null; then
  echo "SKIPPED: groff or man is not installed"
  exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "FAIL: groff warns:"; echo "$warnings"; exit 1; }
shown=$(MANWIDTH=80 man -l "$page" 2>&1)
for section in NAME SYNOPSIS DESCRIPTION ARGUMENTS "FILE FORMAT" "EXIT STATUS" DIAGNOSTICS EXAMPLES NOTES; do
  grep -q "^$section" <<<"$shown" || { echo "FAIL: no $section section"; exit 1; }
done
grep -q "map_shift - shift a map of 16-bit cells cyclically" <<<"$shown" || { echo "FAIL: NAME line"; exit 1; }
echo "1 passed, 0 failed"
