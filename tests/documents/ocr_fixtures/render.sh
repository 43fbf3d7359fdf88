#!/usr/bin/env bash
# Renders the OCR test pictures into this folder with FreeType and Debian's fonts
# (fonts-wqy-microhei, fonts-dejavu-core, libfreetype-dev, libstb-dev). Run once; the results are
# committed and the tests do not need this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O1 -o "$tmp/render" "$here/render_fixtures.cpp" $(pkg-config --cflags --libs freetype2 stb)
"$tmp/render" "$here"
