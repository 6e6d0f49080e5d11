#!/usr/bin/env bash
# The artefacts of scripts/package against the checks a distribution applies: lintian without
# errors on the .deb, desktop-file-validate on its menu entry, appstreamcli on its metainfo
# (whose newest release must be the package's version), and the portable archive's layout.
# Skips (exit 77) when dist/ holds no artefacts of this commit.
set -euo pipefail
src=${TAVRO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
dist=$src/dist
skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

[[ -f $dist/source.txt ]] || skip "no dist/ here: run scripts/package first"
built_from=$(cat "$dist/source.txt")
head=$(git -C "$src" rev-parse HEAD 2>/dev/null || echo unknown)
[[ ${built_from%-dirty} == "$head" ]] ||
  skip "dist/ was built from $built_from, this tree is $head: run scripts/package again"
deb=$(ls "$dist"/tavro_*.deb | head -n1)
archive=$(ls "$dist"/tavro-*-linux-x86_64.tar.gz | head -n1)
for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian: errors fail, warnings are shown.
lintian --allow-root --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors"

dpkg-deb -x "$deb" "$work/deb"
version=$(dpkg-deb -f "$deb" Version)
desktop-file-validate "$work/deb/usr/share/applications/app.tavro.Tavro.desktop" ||
  fail "desktop-file-validate"
metainfo=$work/deb/usr/share/metainfo/app.tavro.Tavro.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n1 | cut -d'"' -f2)
[[ $newest == "$version" ]] || fail "the metainfo's newest release is $newest, the package's version $version"
deps=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libwebkit2gtk-4.1-0 libgtk-3-0; do
  [[ $deps == *"$lib"* ]] || fail "Depends lacks $lib: $deps"
done
[[ $(dpkg-deb -f "$deb" Recommends) == *libportaudio2* ]] || fail "Recommends lacks the audio library"

# The portable archive: one folder tavro/ with the program's tree and the config.json that
# keeps its data beside the executable.
listing=$(tar -tzf "$archive")
for f in tavro/tavro tavro/bin/tavro tavro/bin/config.json tavro/lib/tavro/tavro-window \
         tavro/lib/tavro/libtavro_tray.so tavro/lib/tavro/tavro-deck-sim \
         tavro/share/tavro/templates/index.html tavro/share/tavro/installed_as; do
  grep -qx "$f" <<<"$listing" || fail "the archive lacks $f"
done
grep -qv '^tavro/' <<<"$listing" && fail "the archive has entries outside tavro/"

[[ $failures == 0 ]] || exit 1
echo "PASSED: lintian, desktop-file-validate, appstreamcli, the archive's layout"
