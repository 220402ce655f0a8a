#!/usr/bin/env bash
# Fetches the caption font, Geist SemiBold from npm geist@1.7.2, into .cache/npm/ of the
# repository, where the build embeds it into the core. Later versions of the package carry
# a different font, so the file is pinned by its exact size and SHA-256 and anything else
# is refused. Quick when the checked file is already there.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

package=geist@1.7.2
font_member=package/dist/fonts/geist-sans/Geist-SemiBold.ttf
licence_member=package/LICENSE.txt
font_size=127872
font_sha256=612ec98df33935354f39e81e54101656961ab6e5549f64b63eb57868ba7bab8d

dest="$root/.cache/npm/geist-1.7.2"
font="$dest/Geist-SemiBold.ttf"
licence="$dest/LICENSE.txt"

font_ok() {
    [[ -f "$1" ]] || return 1
    [[ $(stat -c %s "$1") == "$font_size" ]] || return 1
    [[ $(sha256sum "$1" | cut -d' ' -f1) == "$font_sha256" ]] || return 1
}

if font_ok "$font" && [[ -s "$licence" ]]; then
    exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm is needed to fetch the caption font ($package)" >&2
    exit 1
fi

source "$root/scripts/logged_step.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch() ( cd "$work" && npm pack "$package" )
logged_step "$root/.cache/setup/npm-geist.log" "fetching the caption font ($package) into ${dest#"$root"/}" fetch || exit 1
tarball=$(ls "$work"/geist-1.7.2.tgz 2>/dev/null || true)
if [[ -z "$tarball" ]]; then
    echo "setup: npm pack $package produced no tarball" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" "$font_member" "$licence_member"

got="$work/$font_member"
if ! font_ok "$got"; then
    echo "setup: $package's Geist-SemiBold.ttf is not the pinned font" \
        "(want $font_size bytes, SHA-256 $font_sha256;" \
        "got $(stat -c %s "$got" 2>/dev/null || echo 0) bytes," \
        "SHA-256 $(sha256sum "$got" 2>/dev/null | cut -d' ' -f1))" >&2
    exit 1
fi

mkdir -p "$dest"
cp "$work/$licence_member" "$licence.tmp" && mv "$licence.tmp" "$licence"
cp "$got" "$font.tmp" && mv "$font.tmp" "$font"
