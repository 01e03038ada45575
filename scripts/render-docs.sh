#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the diagrams kept as Graphviz source in docs/ to SVG beside them, with
# Debian's graphviz (apt-get install graphviz).
set -euo pipefail

cd "$(dirname "$0")/.."
command -v dot >/dev/null || { echo "dot not found: apt-get install graphviz" >&2; exit 1; }
for source in docs/*.dot; do
  dot -Tsvg "$source" -o "${source%.dot}.svg"
  echo "rendered ${source%.dot}.svg"
done
