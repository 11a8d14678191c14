# The directories a run makes for itself (a root, a package build, a device
# image's files), marked as that run's, and the sweep that removes those of
# runs killed before they could clean up. Sourced by bash, by ./run and by
# tools/roots/root-lib.sh; the caller sets say (a function).
#
# The mark is a file in the directory naming the run's process by PID, start
# time and boot: a PID reused later, or a boot since, is not the run. A
# directory is removed only when it holds such a file of a run that has
# ended, and nothing is mounted under it.
#
#   new_run_dir PARENT PREFIX   run_dir, a new PARENT/PREFIX.XXXXXX of this run's
#   own_dir DIR                 marks DIR (made by this run) as this run's
#   remove_own_dir DIR          removes it, its mark last
#   keep_own_dir DIR            unmarks it: it is no run's any more, and
#                               no sweep removes it
#   sweep_dirs PARENT PREFIX    removes what ended runs left there

owner_file=.streamer-rotation-owner kept_file=.streamer-rotation-kept

# This process, as "PID START BOOT": a PID and its start time on this boot.
self_id() {
  # (BASHPID here, not inside $(...): that is a subshell's.)
  local pid=$BASHPID stat start
  stat=$(cat "/proc/$pid/stat")
  stat=${stat##*) }
  start=$(awk '{ print $20 }' <<<"$stat")
  echo "$pid $start $(cat /proc/sys/kernel/random/boot_id)"
}

# (The mark.)
own_dir() { self_id >"$1/$owner_file"; }

# remove_own_dir DIR: removes DIR, a run's own, its owner file last: a
# removal cut short leaves it still marked, for a later run to sweep.
remove_own_dir() {
  local dir=$1
  [ -d "$dir" ] || return 0
  find "$dir" -mindepth 1 -maxdepth 1 ! -name "$owner_file" -exec rm -rf --one-file-system -- {} + || true
  rm -f -- "$dir/$owner_file"
  rmdir -- "$dir"
}

# keep_own_dir DIR: DIR (a run's own) kept at the run's end, as asked: its
# mark gives way to a note that says so, which no sweep takes for a run's.
keep_own_dir() {
  { echo "kept at the end of the run $(cut -d' ' -f1 "$1/$owner_file"), $(date -u '+%Y-%m-%d %H:%M:%S UTC'); remove it by hand"
  } >"$1/$kept_file"
  rm -f -- "$1/$owner_file"
}

# Whether the run named in the owner file FILE has ended.
owner_gone() {
  local pid start boot now_start stat
  read -r pid start boot <"$1" 2>/dev/null || return 1
  case $pid in ''|*[!0-9]*) return 1 ;; esac
  [ "$boot" = "$(cat /proc/sys/kernel/random/boot_id)" ] || return 0
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # (A zombie has ended too: its parent has not reaped it yet.)
  [ "${stat%% *}" != Z ] || return 0
  now_start=$(awk '{ print $20 }' <<<"$stat")
  [ "$now_start" != "$start" ]
}

# Whether anything is mounted at or under DIR (in this mount namespace).
# mountinfo escapes space, tab, newline and backslash as octal.
mounted_under() {
  local dir=$1
  awk -v d="$dir" '
    function unescape(s,   out, i, c) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" && substr(s, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
          out = out sprintf("%c", (substr(s, i + 1, 1) * 64) + (substr(s, i + 2, 1) * 8) + substr(s, i + 3, 1))
          i += 3
        } else out = out c
      }
      return out
    }
    { p = unescape($5); if (p == d || index(p, d "/") == 1) { found = 1; exit } }
    END { exit !found }' /proc/self/mountinfo
}

# sweep_dirs PARENT PREFIX: removes each directory PARENT/PREFIX* that holds
# an owner file of a run that has ended (a run killed before it could
# clean up). Anything else there is left alone.
sweep_dirs() {
  local parent=$1 prefix=$2 d
  for d in "$parent/$prefix"*; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ -f "$d/$owner_file" ] && [ ! -L "$d/$owner_file" ] || continue
    owner_gone "$d/$owner_file" || continue
    if mounted_under "$d"; then
      say "not removing $d, left by a run that ended: something is mounted under it"
      continue
    fi
    say "removing $d, left by a run that ended ($(cut -d' ' -f1 "$d/$owner_file"))"
    remove_own_dir "$d" || say "could not remove all of $d"
  done
}

# new_run_dir PARENT PREFIX: run_dir, a new directory PARENT/PREFIX.XXXXXX
# marked as this run's; first, those of PREFIX that ended runs left are
# removed.
new_run_dir() {
  local parent=$1 prefix=$2
  sweep_dirs "$parent" "$prefix."
  run_dir=$(mktemp -d "$parent/$prefix.XXXXXX")
  own_dir "$run_dir"
}
