#!/usr/bin/env bash
# The Windows bundle as an operator or a packager takes it: the program without its debug
# information (kept beside the build and named by the program's debug link), a README that
# says what the bundle needs, and the licence notices of what the program links, all with
# Windows line ends.
#   bundle_test.sh OBJDUMP BUNDLE_DIR DEBUG_FILE
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
objdump=$1
bundle=$2
debug=$3
exe=$bundle/korvane_shell.exe

sections=$("$objdump" -h "$exe" | awk '$2 ~ /^\./ {print $2}')
debug_sections=$(grep '^\.debug_' <<<"$sections" | tr '\n' ' ')
[[ -z $debug_sections ]] || fail "the shipped program carries debug sections: $debug_sections"
grep -qx '\.gnu_debuglink' <<<"$sections" || fail "the shipped program names no debug file"
size=$(stat -c %s "$exe")
# Stripped it is a few megabytes; with its debug information it is over a hundred.
((size < 16 * 1024 * 1024)) || fail "the shipped program is $size bytes"
"$objdump" -h "$debug" 2>/dev/null | grep -q ' \.debug_info ' ||
  fail "the debug information beside the build ($debug) has no .debug_info"

# Every text file of the bundle's own has Windows line ends only.
crlf_only() {
  [[ -s $1 ]] && ! LC_ALL=C grep -q $'[^\r]$' "$1" && ! LC_ALL=C grep -q $'^$' "$1"
}
readme=$bundle/README.txt
if [[ -e $readme ]]; then
  crlf_only "$readme" || fail "README.txt is empty or has bare line feeds"
  text=$(tr -d '\r' <"$readme")
  for expected in "Windows 10 version 1607 or later" "WebView2 Runtime" \
    "https://developer.microsoft.com/microsoft-edge/webview2/" \
    'vendor\python-runtime\python.exe' 'vendor\ffmpeg-bin\ffmpeg.exe' \
    'vendor\ffmpeg-bin\ffprobe.exe' '%APPDATA%\com.korvane.shell' "startup-error.txt"; do
    grep -qF -- "$expected" <<<"$text" || fail "README.txt does not say: $expected"
  done
else
  fail "the bundle has no README.txt"
fi

# Each notice with words of the licence it carries.
declare -A notices=(
  [brotli.txt]="Brotli Authors"
  [uriparser.txt]="Sebastian Pipping"
  [webview2-loader.txt]="Microsoft Corporation"
  [nlohmann-json.txt]="Niels Lohmann"
  [mingw-w64-runtime.txt]="winpthreads"
)
for name in "${!notices[@]}"; do
  notice=$bundle/licenses/$name
  if [[ ! -e $notice ]]; then
    fail "the licence notice licenses/$name is missing"
    continue
  fi
  crlf_only "$notice" || fail "licenses/$name is empty or has bare line feeds"
  grep -qF -- "${notices[$name]}" "$notice" || fail "licenses/$name does not name ${notices[$name]}"
done

((failures == 0)) || exit 1
echo "bundle: all passed"
