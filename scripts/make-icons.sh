#!/usr/bin/env bash
# Draws the application icon once at 1024 × 1024 and writes every size the build uses from it:
# pages/icon.png (256, RGBA), icons/32x32.png, icons/128x128.png and icons/icon.ico (16, 24, 32,
# 48, 64 and 256 pixels). Needs ImageMagick's `convert`. The outputs are kept in the repository;
# run this again after changing the artwork.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PNG output without time stamps or other ancillary chunks, so that remaking gives the same bytes.
png_opts=(-strip -define png:exclude-chunks=date,time,tIME -define png:color-type=6 -define png:bit-depth=8 -interlace none)

# The artwork, drawn four times larger than the biggest size and scaled down by area averaging.
# A rounded square in the product's red, darker towards the bottom, with a white "N" made of
# three straight strokes and a soft shadow under it.
s=1024
convert -size ${s}x${s} gradient:'#f05252-#b01a1a' "$work/fill.png"
convert -size ${s}x${s} xc:black -fill white -draw "roundrectangle 0,0 $((s-1)),$((s-1)) 232,232" "$work/mask.png"
n_shape=(-draw "rectangle 284,280 432,744"
         -draw "rectangle 592,280 740,744"
         -draw "polygon 284,280 432,280 740,744 592,744")
convert -size ${s}x${s} xc:none -fill 'rgba(60,0,0,0.45)' "${n_shape[@]}" \
        -channel A -blur 0x18 +channel -roll +0+20 "$work/shadow.png"
convert -size ${s}x${s} xc:none -fill white "${n_shape[@]}" "$work/glyph.png"
convert "$work/fill.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite \
        "$work/shadow.png" -compose Over -composite \
        "$work/glyph.png" -compose Over -composite \
        "$work/mask.png" -alpha off -compose CopyOpacity -composite \
        "PNG32:$work/master.png"

resize() { # size output
  convert "$work/master.png" -filter Box -resize "$1x$1" "${png_opts[@]}" "PNG32:$2"
}

mkdir -p icons pages
resize 256 pages/icon.png
resize 32 icons/32x32.png
resize 128 icons/128x128.png
for n in 16 24 32 48 64 256; do resize "$n" "$work/ico-$n.png"; done
convert "$work"/ico-16.png "$work"/ico-24.png "$work"/ico-32.png "$work"/ico-48.png \
        "$work"/ico-64.png "$work"/ico-256.png icons/icon.ico
echo "make-icons: wrote pages/icon.png icons/32x32.png icons/128x128.png icons/icon.ico"
