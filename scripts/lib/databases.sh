# Retail databases on a private Firebird server for the Windows program
# under Wine: created, loaded with placeholders filled in, and given the ERP
# stand-in's state. Sourced by scripts/test-windows.sh,
# scripts/demo-windows.sh and scripts/lib/compare-linux.sh, which set
# beforehand:
#   db_server     "127.0.0.1/<port>:"
#   db_password   the server administrator's password
# Every function returns non-zero on failure and says what failed.

# Z:\the\path, as Wine shows a Unix path to the Windows program.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# isql's complaints without its notice that dialect 1's DATE is a TIMESTAMP
# (which is what is meant).
quiet() { grep -v -e 'DATE data type is now called TIMESTAMP' -e '^-\?SQL warning code = 301' >&2 || true; }
db_isql() { isql-fb -q -b -user SYSDBA -password "$db_password" "$@"; }

# db_create FILE: a WIN1250 database of SQL dialect 1 with the retail schema.
db_create() {
  local db=$db_server$1
  printf "SET SQL DIALECT 1;\nCREATE DATABASE '%s' DEFAULT CHARACTER SET WIN1250;\n" "$db" |
    db_isql 2> >(quiet) || { echo "creating $1 failed" >&2; return 1; }
  db_isql -i sql/retail_schema.sql "$db" 2> >(quiet) || { echo "the schema of $1 failed" >&2; return 1; }
}

# db_load FILE ERPDIR XMLDIR SQL...: loads the SQL files (UTF-8) into the
# database, in order, with @ERPDIR@, @XMLDIR@ and @SYSDBA_PASSWORD@ filled in.
# The folders are written as given: Windows paths for Trelvex.exe, Unix
# paths for the Linux worker.
db_load() {
  local db=$db_server$1 erp=${2//\\/\\\\} xml=${3//\\/\\\\} sql
  shift 3
  for sql in "$@"; do
    sed -e "s|@ERPDIR@|$erp|g" -e "s|@XMLDIR@|$xml|g" -e "s|@SYSDBA_PASSWORD@|$db_password|g" "$sql" |
      db_isql -ch UTF8 "$db" >/dev/null 2> >(quiet) || { echo "loading $sql into $1 failed" >&2; return 1; }
  done
}

# standin_state DIR MEMBERS: the ERP stand-in's state in the ERP folder DIR:
# the shared fixture's (demo-data/optima-sim.json) with MEMBERS added beside
# its own, e.g. '"fail": { "Login": "..." }' for the calls that are to fail.
standin_state() {
  mkdir -p "$1" || return 1
  { sed '$d' demo-data/optima-sim.json | sed '$s/$/,/'; printf '  %s\n}\n' "$2"; } > "$1/optima-sim.json"
}

# The SQL file a short name of the table stands for: the Windows tests' own
# files first, then the shared ones.
sql_file() {
  local dir
  for dir in tests/win32/fbclient demo-data; do
    [ -f "$dir/$1.sql" ] && { printf '%s' "$dir/$1.sql"; return 0; }
  done
  echo "no SQL file $1 in tests/win32/fbclient or demo-data" >&2
  return 1
}

# wine_databases ROOT: every database of scripts/lib/wine-databases.txt as
# ROOT/db/<name>.fdb, with its ERP folder ROOT/<name>/optima and XML folder
# ROOT/<name>/xml.
wine_databases() {
  local root=$1 name paths loads standin sql erp xml files
  while IFS='|' read -r name paths loads standin; do
    read -r name <<<"$name"
    [[ -n $name && $name != \#* ]] || continue
    read -r paths <<<"$paths"
    read -r standin <<<"$standin"
    mkdir -p "$root/db" "$root/$name/xml" "$root/$name/optima" || return 1
    case $paths in
      windows) erp=$(windows_path "$root/$name/optima") xml=$(windows_path "$root/$name/xml") ;;
      linux) erp=$root/$name/optima xml=$root/$name/xml ;;
      *) echo "wine-databases.txt: $name: paths are windows or linux, not \"$paths\"" >&2; return 1 ;;
    esac
    files=()
    for sql in $loads; do
      sql=$(sql_file "$sql") || return 1
      files+=("$sql")
    done
    db_create "$root/db/$name.fdb" || return 1
    db_load "$root/db/$name.fdb" "$erp" "$xml" "${files[@]}" || return 1
    [ -z "$standin" ] || standin_state "$root/$name/optima" "$standin" || return 1
  done < scripts/lib/wine-databases.txt
}
