#!/usr/bin/env bash
# Runs the test programs of scripts/lib/wine-programs.txt under Wine, on the
# display and in the Wine prefix (WINEPREFIX) it is given: those that expect
# no ERP, then the ERP stand-in's registration, then those that use it.
# Prints "== <program>", its output and "== exit <code>" for each. Started
# by scripts/test-windows.sh under xvfb-run, once per version of the test
# server.
#
#   scripts/lib/wine-run.sh BUILD LOCALES [VERSION]
#     BUILD     the Windows build folder (the programs and OptimaStandin.dll)
#     LOCALES   a folder holding the compiled locale pl_PL.UTF-8
#     VERSION   the test server's version (3, the default, or 4): the lines
#               whose servers name it
#   scripts/lib/wine-run.sh --list [VERSION]
#     the programs in the order they run, one a line, and nothing else
set -u
cd "$(dirname "$0")/../.."

# run CODEPAGE PROGRAM [ARGUMENT...]
run() {
  local codepage=$1
  shift
  echo "== $*"
  case $codepage in
    1252) (cd "$build" && timeout 300 wine "$@" 2>&1) ;;
    # Without the locale Wine gets no UTF-8 for the file names.
    1250) (cd "$build" && LOCPATH=$locales LC_ALL=pl_PL.UTF-8 timeout 300 wine "$@" 2>&1) ;;
    *) echo "wine-programs.txt: code page 1252 or 1250, not \"$codepage\""; false ;;
  esac | tr -d '\r'
  echo "== exit ${PIPESTATUS[0]}"
}

# The lines of the run list whose stand-in column is $1 and whose servers
# name $version: "CODEPAGE PROGRAM ...".
programs() {
  local standin codepage servers program
  while IFS='|' read -r standin codepage servers program; do
    read -r standin <<<"$standin"
    [[ -n $standin && $standin != \#* ]] || continue
    read -r codepage <<<"$codepage"
    read -r program <<<"$program"
    case $standin in
      yes | no) ;;
      *) echo "wine-programs.txt: stand-in is yes or no, not \"$standin\"" >&2; return 1 ;;
    esac
    [[ " $servers " == *" $version "* ]] || continue
    [ "$standin" != "$1" ] || echo "$codepage $program"
  done < scripts/lib/wine-programs.txt
}

if [ "${1:-}" = --list ]; then
  version=${2:-3}
  programs yes >/dev/null || exit 2
  programs no
  programs yes
  exit 0
fi
build=$1
locales=$2
version=${3:-3}
programs yes >/dev/null || exit 2

wineboot -i >/dev/null 2>&1
while read -r line; do
  # shellcheck disable=SC2086 # a program and its arguments, split by blanks
  run $line </dev/null
done < <(programs no)
if bash scripts/wine-standin.sh register "$WINEPREFIX" "$(cd "$build" && pwd)/OptimaStandin.dll"; then
  while read -r line; do
    # shellcheck disable=SC2086
    run $line </dev/null
  done < <(programs yes)
else
  while read -r line; do
    echo "== exit 1 (${line#* }: OptimaStandin.dll did not register)"
  done < <(programs yes)
fi
wineserver -w
