# This machine's apt sources and the Debian archive they name, read afresh
# at each run. Sourced by bash, by tools/roots/root-lib.sh (the archive a
# root's apt uses) and by tools/tsan-glib (the deb-src entries it makes);
# the caller sets say (a function).
#
#   host_sources    "URI SUITE" for every deb source of this machine
#   find_archive    archive and security, the archive's URIs

# Prints "URI SUITE" for every deb source of this machine, deb822 files first.
host_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (deb && !disabled) for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j]
        deb = 0; disabled = 0; nu = 0; ns = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
      tolower($1) == "uris:" { for (i = 2; i <= NF; i++) u[++nu] = $i }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) s[++ns] = $i }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
  done
}

# The archive's URI (the source of a suite that is neither -security nor
# -updates nor -backports) and, when this machine has one, the security
# archive's URI.
find_archive() {
  archive=$(host_sources | awk '$2 !~ /-(security|updates|backports)$/ && $2 !~ /\/updates$/ { print $1; exit }')
  security=$(host_sources | awk '$2 ~ /-security$/ || $2 ~ /\/updates$/ { print $1; exit }')
  if [ -z "$archive" ]; then
    say "no Debian archive found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
    exit 1
  fi
  archive=${archive%/} security=${security%/}
}
