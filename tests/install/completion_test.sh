#!/usr/bin/env bash
# The bash completion registers for BrambleCLI and offers, at each position,
# what the tool accepts there: command words, a command's options, the three
# formats, .app directories, files, and the identifiers of the stored tasks.
#
#   completion_test.sh <completion-file>
set -uo pipefail
completion=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/bramble-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work
tasks="$HOME/Library/Group Containers/group.com.bramble.shared/CLITasks"
mkdir -p "$tasks" "$work/cwd/Tools.app" "$work/cwd/sub dir"
touch "$tasks/0C6A1B2E-3D4F-4A5B-8C7D-9E0F1A2B3C4D.json" "$tasks/7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3.json"
touch "$work/cwd/talk.wav"
cd "$work/cwd" || exit 1

# shellcheck source=/dev/null
source "$completion"
registered=$(complete -p BrambleCLI)
failed=0
[[ $registered == "complete -F _BrambleCLI BrambleCLI" ]] || {
  echo "FAIL: complete -p BrambleCLI: $registered" >&2
  failed=1
}

# The words offered with the cursor on the last element given, sorted.
offered() {
  COMP_WORDS=(BrambleCLI "$@")
  COMP_CWORD=$#
  COMP_LINE="BrambleCLI $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _BrambleCLI 2>/dev/null
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|'
}

cases=(
  "--ta"$'\t'"--task-status"
  "--enqueue-transcription --audio talk.wav --format "$'\t'"docx|md|txt"
  "--enqueue-transcription --audio talk.wav --s"$'\t'"--summary"
  "--task-status "$'\t'"0C6A1B2E-3D4F-4A5B-8C7D-9E0F1A2B3C4D|7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3"
  "--remove-task 7"$'\t'"7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3"
  "--enqueue-transcription --app-bundle "$'\t'"Tools.app|sub dir/"
  "--enqueue-transcription --audio t"$'\t'"talk.wav"
  "--list-tasks --status running,s"$'\t'"running,succeeded|running,summarizing"
  "--re"$'\t'"--remove-task|--retry-task"
  "--cancel-task 0C6A1B2E-3D4F-4A5B-8C7D-9E0F1A2B3C4D 7"$'\t'"7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3"
  "--wait-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --"$'\t'"--app-bundle|--timeout"
  "--wait-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --timeout 5 "$'\t'"--app-bundle|--timeout"
  "--export-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --as "$'\t'"json|md|srt|txt|vtt"
  "--export-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --"$'\t'"--as|--output"
  "--export-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --as srt --output t"$'\t'"talk.wav"
  "--export-task 7F00A1B2-C3D4-4E5F-A6B7-C8D9E0F1A2B3 --as srt --output -"$'\t'"-"
  "--list-tasks --t"$'\t'"--table"
  "--worker-log --"$'\t'"--follow"
  "--list-"$'\t'"--list-models|--list-tasks"
  "--list-models --"$'\t'"--app-bundle"
  "--list-models --app-bundle "$'\t'"Tools.app|sub dir/"
)
for entry in "${cases[@]}"; do
  line=${entry%%$'\t'*}
  want=${entry#*$'\t'}
  read -ra words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  got=$(offered "${words[@]}")
  if [[ $got != "$want" ]]; then
    echo "FAIL: BrambleCLI $line<TAB> offered [$got], want [$want]" >&2
    failed=1
  fi
done
((failed == 0)) && echo "PASS"
exit $failed
