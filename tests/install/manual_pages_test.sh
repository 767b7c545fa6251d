#!/usr/bin/env bash
# The manual pages format without a warning, carry a NAME line that the
# whatis index accepts, and name every error code, option and setting that
# the programs' sources use, so the pages cannot fall behind the code.
#
#   manual_pages_test.sh <source-dir> <BrambleCLI.1> <Bramble.1>
set -uo pipefail
source_dir=$1 tool_page=$2 worker_page=$3
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for page in "$tool_page" "$worker_page"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page: man --warnings:"$'\n'"$warnings"
  lexgrog "$page" >/dev/null || fail "$page: lexgrog finds no NAME line"
done

# What a page must mention, as it appears in the rendered text.
rendered() { LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$1" 2>/dev/null; }
tool_text=$(rendered "$tool_page")
worker_text=$(rendered "$worker_page")
must_mention() {
  local text=$1 page=$2 word
  shift 2
  for word; do
    grep -qF -- "$word" <<<"$text" || fail "$page does not mention $word"
  done
}

# Upper-case words quoted in the sources are error codes and setting names.
quoted_codes() { cat "$@" | grep -oE '"[A-Z][A-Z_]{4,}"' | tr -d '"' | sort -u; }
mapfile -t tool_codes < <(quoted_codes "$source_dir"/src/cli/*.h "$source_dir"/src/cli/*.cc)
mapfile -t options < <(cat "$source_dir"/src/cli/*.cc "$source_dir"/src/launcher/*.h |
  grep -oE '"--[a-z][a-z-]+"' | tr -d '"' | grep -vx -- --worker | sort -u)
mapfile -t worker_codes < <(quoted_codes "$source_dir"/app/*.cc "$source_dir"/app/*/*.h "$source_dir"/app/*/*.cc)
((${#tool_codes[@]} >= 5 && ${#options[@]} >= 5 && ${#worker_codes[@]} >= 10)) ||
  fail "too few codes, options or settings found in the sources"
must_mention "$tool_text" BrambleCLI.1 "${tool_codes[@]}" "${options[@]}" -h BRAMBLE_APP_PATH
must_mention "$worker_text" Bramble.1 "${worker_codes[@]}" bramble-worker.log
((failed == 0)) && echo "PASS"
exit $failed
