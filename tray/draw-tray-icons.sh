#!/usr/bin/env bash
# Redraws the tray icons (16 px and 32 px "@2x") with ImageMagick: the figure alone when idle,
# with a recording dot when active; light for dark panels, "-ink" for light panels, "Template"
# as black with alpha.
set -euo pipefail
cd "$(dirname "$0")"
draw() {  # name colour dot-colour size
  local name=$1 fg=$2 dot=$3 px=$4 s=$(( $4 * 8 / 16 ))
  local glyph=(-fill "$fg" -stroke none
    -draw "circle $((7*s)),$((5*s)) $((7*s)),$((5*s + 26*s/10))"
    -draw "ellipse $((7*s)),$((15*s)) $((45*s/10)),$((55*s/10)) 180,360")
  local extra=()
  if [ "$dot" != none ]; then
    extra=(-fill "$dot" -draw "circle $((125*s/10)),$((35*s/10)) $((125*s/10)),$((35*s/10 + 25*s/10))")
  else
    extra=(-fill none -stroke "$fg" -strokewidth $((12*s/10))
      -draw "path 'M $((11*s)),$((4*s)) A $((32*s/10)),$((32*s/10)) 0 0 1 $((11*s)),$((10*s))'")
  fi
  convert -size $((16*s))x$((16*s)) xc:none "${glyph[@]}" "${extra[@]}" \
    -resize "${px}x${px}" -define png:exclude-chunks=date,time -strip "PNG32:$name"
}
for px in 16 32; do
  suffix=""; [ "$px" = 32 ] && suffix="@2x"
  draw "tray-idle${suffix}.png" '#E6E8EE' none "$px"
  draw "tray-active${suffix}.png" '#E6E8EE' '#F0514F' "$px"
  draw "tray-idle-ink${suffix}.png" '#1F2329' none "$px"
  draw "tray-active-ink${suffix}.png" '#1F2329' '#D93B39' "$px"
  draw "tray-idleTemplate${suffix}.png" '#000000' none "$px"
  draw "tray-activeTemplate${suffix}.png" '#000000' '#000000' "$px"
done
