#!/usr/bin/env bash
# Renders the PNG icon sizes that were not drawn by hand from the scalable
# icon. The 32, 128 and 256 px files are the original drawings and stay as
# they are; the SVG follows their look.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 16 24 48 64; do
  rsvg-convert --width "$size" --height "$size" velmoran-access.svg -o "velmoran-access-$size.png"
done
