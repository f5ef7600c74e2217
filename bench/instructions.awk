# One thread's instruction count from a callgrind profile, and how much of it
# the Firebird client and engine executed. Used by scripts/bench.sh:
#
#   awk -f bench/instructions.awk <callgrind.out-01>
#
# prints "<instructions> <engine instructions>". The engine's part is the
# inclusive cost of every call the program itself (its executable) makes into
# the Firebird libraries (libfbclient and the engine's plugins under
# .../firebird/), so it holds whatever they call in turn (libc, libtommath,
# the engine's own calls back through libc). Loading them with the dynamic
# linker, their constructors and their exit handlers (well under 1 % here)
# are not part of it.
#
# The profile's names are compressed: "(n) name" defines object n, "(n)"
# refers to it. A call is "calls=" followed by one line with its inclusive
# cost; every other cost line is the current function's own.

function object(entry,   id, rest) {
  if (match(entry, /^\([0-9]+\)/)) {
    id = substr(entry, 2, RLENGTH - 2)
    rest = substr(entry, RLENGTH + 2)
    if (rest != "") names[id] = rest
    return names[id]
  }
  return entry
}

function firebird(o) { return o ~ /libfbclient|\/firebird\// }

# The executable, by its file name (the profile may name it by another path).
function base(path) { sub(/.*\//, "", path); return path }

/^cmd:/ { program = base($2); next }
/^ob=/ { ob = object(substr($0, 4)); next }
/^cob=/ { cob = object(substr($0, 5)); next }
/^fn=/ { cob = ""; next }
/^calls=/ { call = 1; next }
/^summary:/ { total = $2; next }
/^[0-9+*-]/ {
  if (call) {
    if (base(ob) == program && firebird(cob)) engine += $2
    call = 0
    cob = ""
  }
  next
}

END {
  if (total == "") exit 1
  printf "%.0f %.0f\n", total, engine
}
