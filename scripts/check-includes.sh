#!/usr/bin/env bash
# Checks the #include lines of every file under src/ against the libraries'
# one-way dependencies (the table below), that each library links what the
# table lets it use, and keeps platform headers and platform #if out of the
# subsystems. Run by CTest (test include_rules).
#
#   scripts/check-includes.sh [SRC]   SRC: the folder to check (default src/)
#
# Prints every offending line as "file:line: why" and exits 1, or prints a
# one-line count and exits 0.
set -uo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

# One line per library folder, or per file where a file differs from its
# folder (the longest entry naming a file wins):
#   entry        the folder or file under src/
#   library      the folder's library: its target_link_libraries in the
#                folder's CMakeLists.txt name exactly the libraries of the
#                entries it uses
#   uses         the entries whose headers it may include, besides its own;
#                whatever those may include, it may include too (the arrows
#                point one way: common <- db <- session <- export <- shell <-
#                a platform layer <- the executable)
#   headers      <...> headers besides the C and C++ standard library; * for
#                any, which also allows a platform #if (the platform layers)
rules='
common                       | trelvex_common      |                            |
db                           | trelvex_db          | common                     | ibase.h
session                      | trelvex_session     | db                         |
export                       | trelvex_export      | session                    |
shell                        | trelvex_shell       | export                     |
platform/posix               | trelvex_posix       | shell                      | *
platform/posix/main.cpp      |                     | platform/posix erp_standin | *
platform/win32               | trelvex_win32       | shell                      | *
erp_standin                  | trelvex_erp_standin | export                     | pugixml.hpp nlohmann/json.hpp
erp_standin/files_posix.cpp  |                     | erp_standin                | *
erp_standin/files_win32.cpp  |                     | erp_standin                | *
'

# The C standard library's headers (the C++ ones have no file ending).
c_headers=' assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h
  stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h '
# What tells one platform from another in a platform #if.
platform_macros='_WIN32|_WIN64|__MINGW32__|__MINGW64__|_MSC_VER|__linux__|__unix__|__APPLE__|__CYGWIN__'

declare -A library uses headers entry_of_library
entries=()
while IFS='|' read -r entry lib use header; do
  # Without the blanks around the columns.
  read -r entry <<<"$entry"
  read -r lib <<<"$lib"
  read -r use <<<"$use"
  read -r header <<<"$header"
  [ -n "$entry" ] || continue
  entries+=("$entry")
  library[$entry]=$lib
  [ -z "$lib" ] || entry_of_library[$lib]=$entry
  uses[$entry]=$use
  headers[$entry]=$header
done <<<"$rules"

# found=the entry a path under src/ belongs to: the longest entry that is
# the path or one of its folders ("" for none).
entry_of() {
  local e
  found=''
  for e in "${entries[@]}"; do
    if [[ $1 == "$e" || $1 == "$e"/* ]] && [ ${#e} -gt ${#found} ]; then found=$e; fi
  done
}

# What each entry may include: its own folder and, along the arrows, every
# entry it uses directly or through others (" a b c ").
declare -A reach
for e in "${entries[@]}"; do reach[$e]=" $e ${uses[$e]} "; done
for _ in "${entries[@]}"; do
  for e in "${entries[@]}"; do
    for u in ${reach[$e]}; do
      for v in ${reach[$u]:-}; do [[ ${reach[$e]} == *" $v "* ]] || reach[$e]+="$v "; done
    done
  done
done

errors=0
files=0
includes=0
report() {
  echo "$1: $2" >&2
  errors=$((errors + 1))
}
for e in "${entries[@]}"; do
  for u in ${uses[$e]}; do
    [ -n "${uses[$u]+set}" ] || report scripts/check-includes.sh "$e uses $u, which has no line of its own"
  done
done

# Each library links the libraries of the entries it uses, and no other of
# the table's.
for e in "${entries[@]}"; do
  lib=${library[$e]}
  [ -n "$lib" ] || continue
  linked=''
  if [ -f "$src/$e/CMakeLists.txt" ]; then
    for word in $(tr '\n' ' ' <"$src/$e/CMakeLists.txt" | grep -oE "target_link_libraries\($lib[[:space:]][^)]*\)" |
                  grep -oE 'trelvex_[a-z0-9_]+'); do
      [ "$word" != "$lib" ] && [ -n "${entry_of_library[$word]+set}" ] && linked+=" ${entry_of_library[$word]}"
    done
  fi
  linked=$(printf '%s\n' $linked | sort -u | xargs)
  wanted=$(printf '%s\n' ${uses[$e]} | sort -u | xargs)
  [ "$linked" = "$wanted" ] ||
    report "$src/$e/CMakeLists.txt" "$lib links the libraries of \"$linked\", the table lets it use \"$wanted\""
done

angle='<([^>]+)>'
quoted='"([^"]+)"'
platform_if="^[[:space:]]*#[[:space:]]*(el)?if.*($platform_macros)"
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  files=$((files + 1))
  entry_of "$rel"
  entry=$found
  if [ -z "$entry" ]; then
    report "$src/$rel" "in no folder of the table in scripts/check-includes.sh"
    continue
  fi
  while IFS=: read -r line text; do
    if [[ $text =~ $platform_if ]]; then
      [ "${headers[$entry]}" = '*' ] || report "$src/$rel:$line" "a platform #if outside the platform layers"
      continue
    fi
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include ]] || continue
    includes=$((includes + 1))
    if [[ $text =~ $angle ]]; then
      header=${BASH_REMATCH[1]}
      [[ $header != *.* ]] && continue                         # the C++ standard library
      [[ $c_headers == *" $header "* ]] && continue            # the C standard library
      [ "${headers[$entry]}" = '*' ] && continue
      [[ " ${headers[$entry]} " == *" $header "* ]] && continue
      report "$src/$rel:$line" "includes <$header>: only the platform layers include platform or other library headers (table in scripts/check-includes.sh)"
    elif [[ $text =~ $quoted ]]; then
      header=${BASH_REMATCH[1]}
      [[ $header == */* ]] || continue                         # beside the including file
      entry_of "$header"
      target=$found
      if [ -z "$target" ]; then
        report "$src/$rel:$line" "includes \"$header\", in no folder of the table in scripts/check-includes.sh"
      elif [[ ${reach[$entry]} != *" $target "* ]]; then
        report "$src/$rel:$line" "includes \"$header\": $entry may not use $target (table in scripts/check-includes.sh)"
      fi
    else
      report "$src/$rel:$line" "an #include of neither <...> nor \"...\""
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*(include|if|elif)' "$file")
done < <(find "$src" -type f -print0 | sort -z)

if [ "$errors" -gt 0 ]; then
  echo "include rules: $errors offending lines" >&2
  exit 1
fi
echo "include rules: $files files, $includes includes, all within the table"
