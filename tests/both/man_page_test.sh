#!/usr/bin/env bash
# A man page formats without a warning, and man shows its NAME line and
# sections; with --words, every row of the tool's table of words is in its
# DIAGNOSTICS (man_words.cpp says how they are matched).
# usage: man_page_test.sh [--words MAN_WORDS TOOL] MAN_PAGE NAME_LINE SECTION...   (exit 77: skipped)
set -euo pipefail
words=()
if [ "${1-}" = --words ]; then
  words=("$2" "$3")
  shift 3
fi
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
checks=1
if [ ${#words[@]} -gt 0 ]; then
  # Each paragraph on one line, italics as underlined overstrikes.
  diagnostics=$(groff -man -Tascii -P-c -P-b -rLL=5000n "$page" 2>/dev/null |
    sed -n '/^DIAGNOSTICS$/,/^[A-Z]/p')
  "${words[0]}" "${words[1]}" <<<"$diagnostics" || { echo "FAIL: DIAGNOSTICS lacks words"; exit 1; }
  checks=2
fi
echo "$checks passed, 0 failed"
