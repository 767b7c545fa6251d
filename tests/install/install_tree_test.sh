#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed tool the
# way a user would: through <prefix>/bin on the PATH, from a directory with no
# bundle nearby, with no option and no BRAMBLE_APP_PATH. The tool must find
# the bundle that encloses its resolved executable and start the installed
# worker, which must take up the task. (That an installed worker transcribes
# is shown once, by the package test, scripts/test-package.)
#
#   install_tree_test.sh <cmake> <build-dir> <audio-file>
set -uo pipefail
cmake=$1 build=$2 audio=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/bramble-install-XXXXXX")
container=$work/home/Library/Group\ Containers/group.com.bramble.shared
finish() {
  # The worker leaves once idle; wait for it so nothing outlives the test.
  [[ -e $container/bramble-worker.lock ]] && flock -w 60 "$container/bramble-worker.lock" true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $container/bramble-worker.log ]] && tail -n 20 "$container/bramble-worker.log" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}
prefix=$work/prefix
bundle=$prefix/lib/bramble/Bramble.app
for file in "$bundle/Contents/Info.plist" "$bundle/Contents/MacOS/Bramble" "$bundle/Contents/Helpers/BrambleCLI" \
  "$prefix/share/man/man1/BrambleCLI.1" "$prefix/share/man/man1/Bramble.1" \
  "$prefix/share/bash-completion/completions/BrambleCLI"; do
  [[ -f $file ]] || fail "not installed: ${file#"$prefix"/}"
done
link=$(readlink "$prefix/bin/BrambleCLI") || fail "bin/BrambleCLI is not a symbolic link"
[[ $link == ../lib/bramble/Bramble.app/Contents/Helpers/BrambleCLI ]] || fail "bin/BrambleCLI points to $link"

mkdir -p "$work/home" "$work/elsewhere"
cd "$work/elsewhere" || exit 1
export HOME=$work/home PATH=$prefix/bin:$PATH BRAMBLE_WORKER_IDLE_SECONDS=1
unset BRAMBLE_APP_PATH
[[ $(command -v BrambleCLI) == "$prefix/bin/BrambleCLI" ]] || fail "BrambleCLI is not the installed one"

out=$(BrambleCLI --enqueue-transcription --audio "$audio" --language en-US) || fail "enqueue"
id=${out#TASK_ID=}
deadline=$((SECONDS + 240))
while :; do
  record=$(BrambleCLI --task-status "$id") || fail "status"
  case $record in
    *'"status":"running"'* | *'"status":"summarizing"'* | *'"status":"succeeded"'*) break ;;
    *'"status":"failed"'* | *'"status":"cancelled"'*) fail "task ended: $record" ;;
  esac
  ((SECONDS < deadline)) || fail "the installed worker did not take up the task within 240 s: $record"
  sleep 0.5
done
# Its work is not this test's: stopped, and the worker gone, before the
# uninstall.
BrambleCLI --cancel-task "$id" >/dev/null 2>&1 || true

# The uninstall route of a prefix install: the build's uninstall target
# removes every installed file and our own directories, nothing else. A later
# install elsewhere (cpack's staging for the package rewrites
# install_manifest.txt with /usr paths) must not change what it removes.
[[ -e $container/bramble-worker.lock ]] && flock -w 60 "$container/bramble-worker.lock" true
mkdir -p "$prefix/share/doc/other" && touch "$prefix/share/doc/other/keep"
mkdir -p "$work/package" && touch "$work/package/BrambleCLI"
manifest=$build/install_manifest.txt
cp "$manifest" "$work/manifest.saved"
printf '%s\n' "$work/package/BrambleCLI" >"$manifest"
"$cmake" --build "$build" --target uninstall >"$work/uninstall.log" 2>&1
uninstalled=$?
mv "$work/manifest.saved" "$manifest"
((uninstalled == 0)) || {
  cat "$work/uninstall.log" >&2
  fail "uninstall target"
}
[[ -f $work/package/BrambleCLI ]] || fail "uninstall removed a file of another install's manifest"
left=$(cd "$prefix" && find . \( -type f -o -type l \) ! -path ./share/doc/other/keep | sort)
[[ -z $left ]] || fail "left after uninstall: $left"
for dir in lib/bramble share/doc/bramble; do [[ ! -e $prefix/$dir ]] || fail "$dir left after uninstall"; done
[[ -f $prefix/share/doc/other/keep ]] || fail "uninstall removed a file it did not install"

# A record naming files outside its prefix, or files a Debian package owns
# (a stand-in for dpkg owns one): those stay, the rest goes.
other=$work/other-prefix
mkdir -p "$other/lib/bramble/Bramble.app/Contents/MacOS" "$other/share/man/man1"
touch "$other/lib/bramble/Bramble.app/Contents/MacOS/Bramble" "$other/share/man/man1/Bramble.1" \
  "$work/package/outside"
printf '%s\n' "$other" "$other/lib/bramble/Bramble.app/Contents/MacOS/Bramble" "$other/share/man/man1/Bramble.1" \
  "$work/package/outside" "$other/../package/BrambleCLI" >"$work/record.txt"
printf '#!/bin/sh\n[ "$2" = "%s" ] && { echo "bramble: $2"; exit 0; }\nexit 1\n' \
  "$other/share/man/man1/Bramble.1" >"$work/dpkg" && chmod +x "$work/dpkg"
"$cmake" -DRECORD="$work/record.txt" -DDPKG="$work/dpkg" -P "$here/../../packaging/uninstall.cmake" \
  >"$work/uninstall.log" 2>&1 || {
  cat "$work/uninstall.log" >&2
  fail "uninstall script"
}
[[ ! -e $other/lib/bramble ]] || fail "uninstall kept a file of its record"
[[ -f $other/share/man/man1/Bramble.1 ]] || fail "uninstall removed a file that a package owns"
[[ -f $work/package/outside && -f $work/package/BrambleCLI ]] || fail "uninstall removed a file outside its prefix"
# CMake wraps a warning's lines: the words are looked for across them.
tr -s ' \n' '  ' <"$work/uninstall.log" | grep -q "the Debian package bramble owns it" ||
  fail "no word of the package's file"
echo "PASS: installed tool found its bundle; its worker took up task $id; uninstall removed the tree and only it"
