#!/usr/bin/env bash
# map_recentre with an output that is the input, or one of the files GDAL
# reads with it, under another name: a hard link, a symbolic link, the
# header, a sidecar, a file in another directory, and the names written
# beside the output. Each is refused with one "Error! " line and nothing
# changed, or, for a link read with links to all of the input's files,
# re-centred in place exactly as under the input's own name. Needs no GDAL.
# usage: recentre_names_test.sh MAP_RECENTRE
set -euo pipefail
# The test globe: cells, envi_header, esri_header.
# shellcheck source=recentre_globe.sh
source "$(dirname "${BASH_SOURCE[0]}")/recentre_globe.sh"
recentre=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$1"; }

prj='GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["Degree",0.0174532925199433]]'
# shellcheck disable=SC2034 # used by the table's changes
aux='<PAMDataset><PAMRasterBand band="1"><NoDataValue>7</NoDataValue></PAMRasterBand></PAMDataset>'

# Every name in the folder, what it is and where a link leads; and with
# every file's bytes.
names() { find . -printf '%p %y %l\n' | sort; }
state() { names; find . -type f -exec md5sum {} + | sort; }

# NAME | FORM (envi: g.map with g.hdr, esri: g.bil with g.hdr and g.prj) |
# CHANGE, run in the case's folder | OUTPUT | the one error line, or
# "in place": re-centred to the same bytes as under the input's own name.
rows=0
while IFS='|' read -r name form change out expected; do
  name=$(trim "$name")
  if [ -z "$name" ] || [[ $name == \#* ]]; then continue; fi
  rm -rf case && mkdir case && cd case
  m=g.map
  if [ "$(trim "$form")" = esri ]; then
    m=g.bil
    esri_header > g.hdr
    echo "$prj" > g.prj
  else
    envi_header > g.hdr
  fi
  cells > "$m"
  eval "$change"
  out=$(trim "$out")
  expected=$(trim "$expected")
  before=$(state)
  names_before=$(names)
  if [ "$expected" = "in place" ]; then
    cp -a . ../own
    (cd ../own && "$recentre" "$m" "$m" > /dev/null) || fail "$name: own name: exit status $?"
    "$recentre" "$m" "$out" > ../stdout.txt 2> ../stderr.txt || fail "$name: exit status $?: $(cat ../stderr.txt)"
    [ ! -s ../stderr.txt ] || fail "$name: $(cat ../stderr.txt)"
    for f in "$m" g.hdr; do
      cmp -s "$f" "../own/$f" || fail "$name: $f differs from a run under the input's own name"
    done
    # Every name still leads where it did.
    [ "$(names)" = "$names_before" ] || fail "$name: the names changed"
    rm -rf ../own
  else
    if "$recentre" "$m" "$out" > ../stdout.txt 2> ../stderr.txt; then fail "$name: not refused"; fi
    [ "$(cat ../stderr.txt)" = "$expected" ] || fail "$name: wrong message: $(cat ../stderr.txt)"
    [ ! -s ../stdout.txt ] || fail "$name: output on a refusal"
    [ "$(state)" = "$before" ] || fail "$name: a refusal changed something"
  fi
  cd ..
  rows=$((rows + 1))
done <<'TABLE'
# The map under another name.
hard link                    | envi | ln g.map y.map                          | y.map         | Error! y.map is g.map under another name: give the input's own name to re-centre it in place.
hard link, ESRI              | esri | ln g.bil y.bil                          | y.bil         | Error! y.bil is g.bil under another name: give the input's own name to re-centre it in place.
hard link in another folder  | envi | mkdir d; ln g.map d/g.map; cp g.hdr d/ | d/g.map       | Error! d/g.map is g.map under another name: give the input's own name to re-centre it in place.
symlink without a header     | envi | ln -s g.map y.map                       | y.map         | Error! y.map is g.map under another name: give the input's own name to re-centre it in place.
symlink, header a copy       | envi | ln -s g.map y.map; cp g.hdr y.hdr       | y.map         | Error! y.map is g.map under another name: give the input's own name to re-centre it in place.
symlink, header hard-linked  | envi | ln -s g.map y.map; ln g.hdr y.hdr       | y.map         | Error! y.map is g.map under another name: give the input's own name to re-centre it in place.
symlink, aux.xml not linked  | envi | echo "$aux" > g.map.aux.xml; ln -s g.map y.map; ln -s g.hdr y.hdr | y.map | Error! y.map is g.map under another name: give the input's own name to re-centre it in place.
symlink, .prj not linked     | esri | ln -s g.bil y.bil; ln -s g.hdr y.hdr   | y.bil         | Error! y.bil is g.bil under another name: give the input's own name to re-centre it in place.
symlink, every file linked   | esri | echo "$aux" > g.bil.aux.xml; for f in bil hdr prj bil.aux.xml; do ln -s g.$f y.$f; done | y.bil | in place
symlink in another folder    | envi | mkdir d; ln -s ../g.map d/y.map; ln -s ../g.hdr d/y.hdr | d/y.map | in place
folder by a link             | envi | ln -s . here                            | here/g.map    | in place
# In place, a world file is replaced under its own spelling.
world file in capitals        | esri | printf '45\n0\n0\n-45\n22.5\n67.5\n' > G.BLW | g.bil | in place
# A file GDAL reads with the map, as the output.
the header                   | envi | mv g.hdr g.map.hdr                      | g.map.hdr     | Error! g.map.hdr is g.map.hdr, a file of g.map: name a new grid.
a header name GDAL tries     | envi |                                         | g.map.hdr     | Error! g.map.hdr is g.map.hdr, a file of g.map: name a new grid.
the header, ESRI             | esri |                                         | g.hdr         | Error! g.hdr is g.hdr, a file of g.bil: name a new grid.
a link to the header         | envi | ln -s g.hdr y.map                       | y.map         | Error! y.map is g.hdr, a file of g.map: name a new grid.
the .prj                     | esri |                                         | g.prj         | Error! g.prj is g.prj, a file of g.bil: name a new grid.
the aux.xml                  | envi | echo "$aux" > g.map.aux.xml             | g.map.aux.xml | Error! g.map.aux.xml is g.map.aux.xml, a file of g.map: name a new grid.
the aux.xml's name, any case | envi |                                         | G.MAP.AUX.XML | Error! G.MAP.AUX.XML is g.map.aux.xml, a file of g.map: name a new grid.
the mask's name              | envi |                                         | g.map.msk     | Error! g.map.msk is g.map.msk, a file of g.map: name a new grid.
# The names written beside a new output.
aux.xml linked to the input's | envi | echo "$aux" > g.map.aux.xml; mkdir d; ln -s ../g.map.aux.xml d/y.map.aux.xml | d/y.map | Error! d/y.map.aux.xml is g.map.aux.xml, a file of g.map: name a new grid.
.prj hard-linked to the input's | esri | mkdir d; ln g.prj d/y.prj                            | d/y.bil | Error! d/y.prj is g.prj, a file of g.bil: name a new grid.
.sta linked to the input's   | envi | echo 'stats' > g.sta; mkdir d; ln -s ../g.sta d/y.sta | d/y.map | Error! d/y.sta is g.sta, a file of g.map: name a new grid.
# A mask beside the input: it would be lost to a new grid.
a mask                       | envi | : > g.map.msk                           | y.map         | Error! g.map.msk places or holds cells that the move would leave behind: move or remove it first.
a mask in capitals           | esri | : > g.bil.MSK                           | y.bil         | Error! g.bil.MSK places or holds cells that the move would leave behind: move or remove it first.
TABLE
echo "$rows output names"
