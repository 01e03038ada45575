# SPDX-License-Identifier: MIT
# Prints Class::name for every member that a class of the public headers declares in a
# private or protected section (functions, nested types, data), one per line.
function strip(line) {
  sub(/\/\/.*/, "", line)
  return line
}
{
  line = strip($0)
  if (depth == 0 && !pending && line ~ /^(class|struct) / && line !~ /;[[:space:]]*$/) {
    head = line
    sub(/[:{].*/, "", head)
    n = split(head, words, /[[:space:]]+/)
    name = ""
    for (i = n; i >= 1; --i) {
      if (words[i] != "" && words[i] != "final" && words[i] != "NETCLOCK_API") { name = words[i]; break }
    }
    cls = name
    access = (line ~ /^class /) ? "private" : "public"
    pending = 1
  }
  if (pending || depth > 0) {
    if (depth == 1 && line ~ /^[[:space:]]*(public|private|protected):/) {
      access = line
      sub(/^[[:space:]]*/, "", access)
      sub(/:.*/, "", access)
    } else if (depth == 1 && access != "public" && line ~ /[A-Za-z_]/) {
      decl = line
      if (decl ~ /\(/) {
        sub(/\(.*/, "", decl)
      } else {
        sub(/[[:space:]]*(\{.*|=.*|;.*)$/, "", decl)
      }
      gsub(/\[[^]]*\]/, "", decl)
      if (match(decl, /[A-Za-z_][A-Za-z_0-9]*[[:space:]]*$/)) {
        member = substr(decl, RSTART, RLENGTH)
        sub(/[[:space:]]+$/, "", member)
        if (member != "" && member != "friend" && member != "struct" && member != "class")
          print cls "::" member
      }
    }
    opens = gsub(/\{/, "{", line)
    closes = gsub(/\}/, "}", line)
    if (opens > 0) pending = 0
    depth += opens - closes
    if (depth == 0 && !pending) cls = ""
  }
}
