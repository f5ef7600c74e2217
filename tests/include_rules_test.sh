#!/usr/bin/env bash
# scripts/check-includes.sh passes a copy of src/ as it is and fails it, with
# the offending line named, once one bad line is planted into one file.
set -uo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-includes.XXXXXX")
trap 'rm -rf "$work"' EXIT

# file under src/ | planted line | what the report must say
cases='
common/text.h                | #include "db/database.h"                               | common may not use db
db/query.cpp                 | #include "shell/ewform.h"                              | db may not use shell
session/dm.cpp               | #include <windows.h>                                   | includes <windows.h>
export/eksporter.cpp         | #include <unistd.h>                                    | includes <unistd.h>
shell/ewform.cpp             | #include <sys/socket.h>                                | includes <sys/socket.h>
export/rejestracja.cpp       | #include <pugixml.hpp>                                 | includes <pugixml.hpp>
erp_standin/automation.cpp   | #include "platform/posix/process.h"                    | erp_standin may not use platform/posix
erp_standin/automation.cpp   | #include <fcntl.h>                                     | includes <fcntl.h>
platform/win32/main.cpp      | #include "platform/posix/process.h"                    | platform/win32 may not use platform/posix
platform/posix/main.cpp      | #include "tests/check.h"                               | in no folder of the table
session/queue.cpp            | #ifdef _WIN32                                          | a platform #if
db/value.cpp                 | #elif defined(__linux__)                               | a platform #if
newlib/thing.cpp             | #include <string>                                      | in no folder of the table
platform/posix/host_link.cpp | #include "erp_standin/standin.h"                       | platform/posix may not use erp_standin
db/CMakeLists.txt            | target_link_libraries(trelvex_db PUBLIC trelvex_shell) | trelvex_db links the libraries of "common shell"
'

failed=0
cp -r src "$work/src"
if ! out=$(bash scripts/check-includes.sh "$work/src" 2>&1); then
  echo "FAIL: the tree as it is: $out"
  failed=$((failed + 1))
fi
while IFS='|' read -r file line expected; do
  read -r file <<<"$file"
  [ -n "$file" ] || continue
  read -r line <<<"$line"
  read -r expected <<<"$expected"
  mkdir -p "$(dirname "$work/src/$file")"
  touch "$work/src/$file"
  cp "$work/src/$file" "$work/kept"
  printf '%s\n' "$line" >>"$work/src/$file"
  if out=$(bash scripts/check-includes.sh "$work/src" 2>&1); then
    echo "FAIL: $file with '$line' passed"
    failed=$((failed + 1))
  elif [[ $out != *"src/$file"*"$expected"* ]]; then
    echo "FAIL: $file with '$line': expected \"$expected\", got: $out"
    failed=$((failed + 1))
  fi
  if [ -s "$work/kept" ]; then mv "$work/kept" "$work/src/$file"; else rm -r "$work/src/$file" "$work/kept"; fi
done <<<"$cases"
[ "$failed" -eq 0 ] && echo "include rules: every planted line caught"
[ "$failed" -eq 0 ]
