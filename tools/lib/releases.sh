# The Debian releases the project is built and tested on, oldest first,
# each as CODENAME:NUMBER: the one list that ./run, CI and the fresh-root
# harness read (a release added or dropped here is added or dropped for
# all of them). Sourced by bash.
#
#   releases               the codenames, oldest first
#   release_number NAME    its number (12 for bookworm); status 1 for a
#                          name not in the list
#   is_release NAME        whether NAME is in the list
#   releases_said          "bookworm or trixie", for messages
#   releases_alternatives  "bookworm|trixie", for usage lines
#   machine_release        this machine's release, by its os-release (its
#                          codename; empty where it names none)

release_list=(bookworm:12 trixie:13)
releases=("${release_list[@]%%:*}")

release_number() {
  local r
  for r in "${release_list[@]}"; do
    [ "${r%%:*}" != "$1" ] || { echo "${r#*:}"; return 0; }
  done
  return 1
}

is_release() { release_number "$1" >/dev/null; }

releases_said() {
  local n=${#releases[@]}
  if [ "$n" -eq 1 ]; then echo "${releases[0]}"; return; fi
  local first=("${releases[@]:0:n-1}")
  echo "$(IFS=,; echo "${first[*]}" | sed 's/,/, /g') or ${releases[n-1]}"
}

releases_alternatives() { (IFS='|'; echo "${releases[*]}"); }

machine_release() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }
