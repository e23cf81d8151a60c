#!/usr/bin/env bash
# The version set in CMake reaches the banner's third line, map_recentre
# --version, both man pages' headers and the top entry of the package's
# changelog.
# usage: version_test.sh MAP_SHIFT MAN_PAGE MAP_RECENTRE RECENTRE_MAN_PAGE CHANGELOG VERSION PACKAGE_REVISION
set -euo pipefail
map_shift=$1 page=$2 recentre=$3 recentre_page=$4 changelog=$5 version=$6 revision=$7
fail() { echo "FAIL: $*"; exit 1; }

line3=$("$map_shift" | sed -n 3p) || true
want="map_shift $version, copyright (C) 2026 the map_shift developers"
[ "$line3" = "$want" ] || fail "banner line 3 is \"$line3\", not \"$want\""
[ ${#line3} -le 72 ] || fail "banner line 3 is longer than 72 characters"

header=$(head -n 1 "$page")
[[ $header == ".TH MAP_SHIFT 1 "*" \"map_shift $version\" "* ]] || fail "man page header is: $header"

shown=$("$recentre" --version) || fail "map_recentre --version exits non-zero"
want="map_recentre $version, copyright (C) 2026 the map_shift developers"
[ "$shown" = "$want" ] || fail "map_recentre --version printed \"$shown\", not \"$want\""

header=$(head -n 1 "$recentre_page")
[[ $header == ".TH MAP_RECENTRE 1 "*" \"map_shift $version\" "* ]] || fail "map_recentre's man page header is: $header"

top=$(head -n 1 "$changelog")
[[ $top == "map-shift ($version-$revision) "* ]] || fail "changelog's top entry is: $top"
echo "5 passed, 0 failed"
