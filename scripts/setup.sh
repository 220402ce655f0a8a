#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already here.
# Debian packages come from scripts/packages.d/*.txt (one name a line, '#' comments);
# npm assets are fetched by pinned version and checked before use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

wanted=$(cat "$here"/packages.d/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
missing=()
for pkg in $wanted; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine's Node.js may come with its own npm, which Debian's npm package conflicts
# with: install Debian's pair only where no npm exists at all.
if ! command -v npm >/dev/null 2>&1; then
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends nodejs npm
fi

for script in "$here"/setup.d/*.sh; do
    [[ -e "$script" ]] || continue
    bash "$script" "$root"
done
