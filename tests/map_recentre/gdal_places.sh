# shellcheck shell=bash
# GDAL's reading of a grid, for the map_recentre tests (sourced): the
# western edge, the bands' types and nodata, a quarter cell into every cell as "lon lat" lines with lon
# put into the 360 degrees east of an edge, and the values at such places.
# Where columns run from the east, the origin is the eastern edge.
# Each *_of reads gdalinfo's text on standard input, so that one gdalinfo
# run of a grid serves them all; the plain names run gdalinfo themselves.
edge_of() {
  awk '
    /^Size is/ { sub(",", "", $3); w = $3 }
    /^Origin =/ { x0 = $3; sub("[(]", "", x0); sub(",.*", "", x0) }
    /^Pixel Size =/ { dx = $4; sub("[(]", "", dx); sub(",.*", "", dx) }
    END { if (dx < 0) printf "%.15f\n", x0 + w * dx; else print x0 }'
}
west_edge() { gdalinfo "$1" | edge_of; }

# places_of EDGE
places_of() {
  awk -v out="$1" '
    /^Size is/ { sub(",", "", $3); w = $3; h = $4 }
    /^Origin =/ { gsub("[(),]", " "); x0 = $3; y0 = $4 }
    /^Pixel Size =/ { gsub("[(),]", " "); dx = $4; dy = -$5 }
    END {
      for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
        east = x0 + (x + 0.25) * dx - out
        turns = int(east / 360); if (east < 360 * turns) turns--
        printf "%.9f %.9f\n", out + east - 360 * turns, y0 - (y + 0.5) * dy
      }
    }'
}
# places MAP EDGE
places() { gdalinfo "$1" | places_of "$2"; }

# values MAP PLACES: every band's, a line each.
values() { gdallocationinfo -valonly -geoloc "$1" < "$2"; }

# bands MAP: each band's type and nodata.
bands_of() { grep -E '^Band |NoData Value='; }
bands() { gdalinfo "$1" | bands_of; }
