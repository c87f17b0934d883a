#!/bin/bash
# Builds the Debian package from a build folder and checks it as Debian would:
# lintian on the package, desktop-file-validate on its desktop entry and
# appstreamcli on its AppStream metadata, both as shipped.
# Usage: check-package.sh BUILD OUT ["accepted lintian tags, comma separated"]
# Exits 77 (skipped) when a tool is missing (scripts/install-deps installs them).
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
accepted=${3:-}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
    if ! command -v "$tool" >/dev/null; then
        echo "check-package: $tool is missing (scripts/install-deps installs it); skipped"
        exit 77
    fi
done

rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 \
    || { cat "$out/cpack.log"; echo "check-package: cpack failed"; exit 1; }
debs=("$out"/kelvaro_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "check-package: expected one package in $out"; exit 1; }
deb=${debs[0]}
echo "package: $deb"
dpkg-deb --field "$deb"

failed=0
fail() { echo "check-package: $*"; failed=1; }

# What a user meets: the dependencies dpkg-shlibdeps computed next to the two
# given by hand, the program and its files where the desktop looks for them.
depends=$(dpkg-deb --field "$deb" Depends)
for want in libqt6widgets6 libcurl4 libc6 qt6-qpa-plugins libqt6svg6 libcap2-bin libprometheus-cpp-core1.0 libcivetweb1; do
    grep -q "\\b$want\\b" <<<"$depends" || fail "Depends lacks $want: $depends"
done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in ./usr/bin/kelvaro ./usr/share/applications/kelvaro.desktop \
    ./usr/share/icons/hicolor/scalable/apps/kelvaro.svg ./usr/share/man/man1/kelvaro.1.gz \
    ./usr/share/doc/kelvaro/copyright ./usr/share/doc/kelvaro/changelog.gz \
    ./usr/bin/kelvaro-agent ./usr/share/man/man1/kelvaro-agent.1.gz ./usr/lib/systemd/system/kelvaro-agent.service \
    ./usr/share/kelvaro/prometheus/kelvaro-agent.rules.yml ./usr/share/kelvaro/prometheus/prometheus.yml; do
    grep -qxF "$file" <<<"$contents" || fail "the package lacks $file"
done
grep -qx './usr/share/metainfo/.*\.metainfo\.xml' <<<"$contents" || fail "the package lacks its AppStream metadata"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "the package lacks its postinst"

echo "--- lintian"
suppress=()
[[ -n $accepted ]] && suppress=(--suppress-tags "$accepted")
# Errors and warnings fail the check; information and pedantic notes are shown.
lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 "${suppress[@]}" "$deb" \
    || fail "lintian found errors or warnings"

root="$out/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
echo "--- desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/kelvaro.desktop" || fail "desktop entry"
echo "--- appstreamcli validate"
appstreamcli validate --no-net --pedantic "$root"/usr/share/metainfo/*.metainfo.xml || fail "AppStream metadata"

if [[ $failed != 0 ]]; then
    echo "check-package: FAILED"
    exit 1
fi
echo "check-package: all checks passed"
