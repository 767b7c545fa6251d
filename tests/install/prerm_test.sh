#!/usr/bin/env bash
# The package's prerm, on removal, stops the workers of the installed bundle
# while they work, after letting them record their tasks as interrupted, and
# leaves the workers of any other bundle running.
#
# The build's bundle is copied to a private place that stands in for the
# installed one, so that the workers of other tests are never touched.
#
#   prerm_test.sh <prerm.in> <build-dir> <audio-file>
set -uo pipefail
template=$1 build=$2 audio=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/bramble-prerm-XXXXXX")
bystander=""
finish() {
  # Every worker this test started runs a program under $work.
  for process in /proc/[0-9]*; do
    [[ $(readlink "$process/exe" 2>/dev/null) == "$work"/* ]] && kill -KILL "${process#/proc/}" 2>/dev/null
  done
  rm -rf "$work"
}
trap finish EXIT
container() { echo "$1/Library/Group Containers/group.com.bramble.shared"; }
fail() {
  echo "FAIL: $*" >&2
  [[ -f $(container "$work/home")/bramble-worker.log ]] && tail -n 20 "$(container "$work/home")/bramble-worker.log" >&2
  exit 1
}

installed=$work/usr/lib/bramble/Bramble.app
other=$work/elsewhere/Bramble.app
mkdir -p "${installed%/*}" "${other%/*}" "$work/home" "$work/other-home"
cp -a "$build/Bramble.app" "$installed" && cp -a "$build/Bramble.app" "$other" || fail "copying the bundle"
sed "s|@BRAMBLE_INSTALLED_BUNDLE@|$installed|" "$template" >"$work/prerm"

# A recording long enough to be still in work when the prerm runs.
sox "$audio" "$audio" "$audio" "$audio" "$audio" "$audio" "$audio" "$audio" "$work/long.wav" ||
  fail "sox could not make the recording"
for _ in 1 2; do sox "$work/long.wav" "$work/long.wav" "$work/longer.wav" && mv "$work/longer.wav" "$work/long.wav"; done

export BRAMBLE_WORKER_IDLE_SECONDS=120 BRAMBLE_WORKER_CONCURRENCY=1
unset BRAMBLE_APP_PATH
tool=$installed/Contents/Helpers/BrambleCLI
out=$(HOME=$work/home "$tool" --enqueue-transcription --audio "$work/long.wav" --language en-US) || fail "enqueue: $out"
id=${out#TASK_ID=}

# A worker of another bundle, idle, with a home of its own.
HOME=$work/other-home "$other/Contents/MacOS/Bramble" --worker &
bystander=$!

deadline=$((SECONDS + 120))
until record=$(HOME=$work/home "$tool" --task-status "$id") && [[ $record == *'"status":"running"'* ]]; do
  [[ $record == *'"status":"succeeded"'* || $record == *'"status":"failed"'* ]] && fail "ended before the prerm: $record"
  ((SECONDS < deadline)) || fail "the task never ran: $record"
  sleep 0.2
done
worker=$(jq -r '.workerId | split(":") | last' <<<"$record")
[[ $(readlink "/proc/$worker/exe") == "$installed/Contents/MacOS/Bramble" ]] || fail "worker $worker is not the bundle's"

output=$(sh "$work/prerm" remove) || fail "prerm exited with $?: $output"
[[ $output == *"Stopping the Bramble workers of this package: $worker"* ]] || fail "prerm said: $output"
[[ $output != *killed* ]] || fail "the worker had to be killed: $output"
[[ ! -e /proc/$worker ]] || [[ $(readlink "/proc/$worker/exe" 2>/dev/null) != "$installed"/* ]] ||
  fail "worker $worker still runs after the prerm"
kill -0 "$bystander" 2>/dev/null || fail "the other bundle's worker was stopped too"

record=$(HOME=$work/home "$tool" --task-status "$id")
[[ $(jq -r '.status + " " + .errorCode' <<<"$record") == "failed WORKER_INTERRUPTED" ]] || fail "record: $record"
[[ $(jq -r .errorDetail <<<"$record") == *SIGTERM* ]] || fail "detail: $record"
log=$(cat "$(container "$work/home")/bramble-worker.log")
[[ $log == *"received SIGTERM"* && $log == *"stopped by SIGTERM"* ]] || fail "the log does not name the signal"

# An upgrade keeps the running workers.
output=$(sh "$work/prerm" upgrade 1.2.0) || fail "prerm upgrade exited with $?"
[[ -z $output ]] && kill -0 "$bystander" 2>/dev/null || fail "prerm upgrade: $output"
echo "PASS: prerm stopped worker $worker, its task recorded as interrupted; another bundle's worker runs on"
