#!/usr/bin/env bash
# Runs every sh block of the recipes file, top to bottom, in a scratch copy
# of the examples with the build's programs first on the PATH. A block fails
# the test when any of its commands fails; a block whose tools are missing
# is skipped, and then the whole test reports itself skipped. A block that
# uses what an earlier block made says so on a line "# needs: FILE...", and
# is skipped with that block; a needed file that no block made fails.
# RECIPES_WITHOUT="PACKAGE..." runs them as if those Debian packages were
# missing, as on a machine that has only the README's apt line.
# usage: recipes_test.sh BIN_DIR EXAMPLES_DIR RECIPES_MD   (exit 77: skipped)
set -euo pipefail
bin=$(realpath "$1")
examples=$(realpath "$2")
recipes=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tools" "$work/try" "$work/blocks"
cp "$examples"/* "$work/try/"

# Some machines put stand-ins (a convert that is not ImageMagick, a python3
# without numpy) before Debian's own; the recipes mean the real ones.
is_imagemagick() { "$1" -version 2>/dev/null | grep -q '^Version: ImageMagick'; }
has_numpy() { "$1" -c 'import numpy' 2>/dev/null; }
real_tool() {
  local name=$1 probe=$2 candidate
  for candidate in $(type -ap "$name") "/usr/bin/$name"; do
    if [ -x "$candidate" ] && $probe "$candidate"; then
      ln -sf "$candidate" "$work/tools/$name"
      return 0
    fi
  done
  return 1
}
# Each tool the recipes use, and the Debian package it comes from. netCDF
# stands for GDAL's netCDF driver, which a GDAL built without it lacks
# (GDAL_SKIP=netCDF hides it): a block that names it in any case needs it.
tools=(convert python3 gdalinfo gdal_translate gdallocationinfo gdalmdimtranslate gdalwarp zstd pv netCDF)
declare -A package_of=([convert]=imagemagick [python3]=python3-numpy [gdalinfo]=gdal-bin
  [gdal_translate]=gdal-bin [gdallocationinfo]=gdal-bin [gdalmdimtranslate]=gdal-bin [gdalwarp]=gdal-bin
  [zstd]=zstd [pv]=pv [netCDF]="gdal-bin's netCDF driver")
without=" ${RECIPES_WITHOUT:-} "
missing=()
for tool in "${tools[@]}"; do
  if [ "$tool" = netCDF ] && [[ $without == *" gdal-bin "* ]]; then
    package_of[netCDF]=gdal-bin
  fi
  if [[ $without == *" ${package_of[$tool]} "* ]]; then
    missing+=("$tool")
    continue
  fi
  case $tool in
  convert) real_tool convert is_imagemagick || missing+=(convert) ;;
  python3) real_tool python3 has_numpy || missing+=(python3) ;;
  netCDF)
    if ! command -v gdalinfo >/dev/null; then
      package_of[netCDF]=gdal-bin
      missing+=(netCDF)
    elif ! gdalinfo --format netCDF >/dev/null 2>&1; then
      missing+=(netCDF)
    fi
    ;;
  *) command -v "$tool" >/dev/null || missing+=("$tool") ;;
  esac
done
# Only the build's own map_recentre counts, never one installed elsewhere.
[ -x "$bin/map_recentre" ] || { missing+=(map_recentre) && package_of[map_recentre]="the build's map_recentre"; }

# Each block into its own file, named by the line its fence opens on.
awk -v dir="$work/blocks" '
  /^```sh$/ { file = sprintf("%s/%05d.sh", dir, NR); next }
  /^```/ { file = ""; next }
  file != "" { print > file }' "$recipes"
blocks=("$work"/blocks/*.sh)
[ -e "${blocks[0]}" ] || { echo "FAIL: no sh blocks in $recipes"; exit 1; }

export PATH="$work/tools:$bin:$PATH"
passed=0
skipped=0
for block in "${blocks[@]}"; do
  line=$((10#$(basename "$block" .sh)))
  # Each package once, however many of its tools the block uses.
  needs=()
  for tool in "${missing[@]}"; do
    package=${package_of[$tool]}
    flags=(-qw)
    [ "$tool" != netCDF ] || flags+=(-i)
    if grep "${flags[@]}" -- "$tool" "$block" && [[ " ${needs[*]} " != *" $package "* ]]; then
      needs+=("$package")
    fi
  done
  # Files from earlier blocks: there when those blocks ran.
  # shellcheck disable=SC2013 # several names, by words, on one line
  for file in $(sed -n 's/^# needs: *//p' "$block"); do
    [ -e "$work/try/$file" ] && continue
    if [ $skipped -eq 0 ]; then
      echo "FAIL: the block at line $line of $(basename "$recipes") needs $file, which no block above made"
      exit 1
    fi
    needs+=("$file, from a skipped block")
  done
  if [ ${#needs[@]} -gt 0 ]; then
    echo "skipped: the block at line $line needs $(printf '%s; ' "${needs[@]}" | sed 's/; $//')"
    skipped=$((skipped + 1))
    continue
  fi
  if ! (cd "$work/try" && bash -euo pipefail "$block") >"$work/log" 2>&1; then
    echo "FAIL: the block at line $line of $(basename "$recipes"):"
    sed 's/^/    /' "$block"
    echo "  printed:"
    sed 's/^/    /' "$work/log"
    exit 1
  fi
  passed=$((passed + 1))
done
if [ $skipped -gt 0 ]; then
  echo "SKIPPED: $passed blocks passed, $skipped skipped"
  exit 77
fi
echo "$passed passed, 0 failed"
