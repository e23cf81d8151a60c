#!/usr/bin/env bash
# A man page formats without a warning, and man shows its NAME line and
# sections.
# usage: man_page_test.sh MAN_PAGE NAME_LINE SECTION...   (exit 77: skipped)
set -euo pipefail
page=$1
name_line=$2
shift 2
if ! command -v groff >/dev/null || ! command -v man >/dev/null; then
  echo "SKIPPED: groff or man is not installed"
  exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "FAIL: groff warns:"; echo "$warnings"; exit 1; }
shown=$(MANWIDTH=80 man -l "$page" 2>&1)
for section in "$@"; do
  grep -q "^$section" <<<"$shown" || { echo "FAIL: no $section section"; exit 1; }
done
grep -qF "$name_line" <<<"$shown" || { echo "FAIL: NAME line"; exit 1; }
echo "1 passed, 0 failed"
