# The roots' harness, shared by .ci/fresh-system (fresh Debian systems for CI)
# and ./run device (device images of another architecture). Sourced by bash.
#
# A root runs in a user, mount and PID namespace of its own (.ci/root-init is
# its first process), entered with pivot_root: every mount made for it is in
# its mount namespace, every process in its PID namespace, and both end with
# it, also when this harness is killed. The user namespace maps every id to
# itself (the parent writes the maps), so files keep their owners; what a
# root's "root" may do is what a user namespace allows: no mknod, no sysfs or
# binfmt_misc of the machine's, only its own.
#
# The caller sets: say (a function), and uses:
#   find_archive / write_sources ROOT RELEASE   the machine's archive
#   ns_run ...                                  a command in a root
#   bootstrap RELEASE ARCH TARBALL              a pristine root, as a tarball
#   own_dir DIR / sweep_dirs PATTERN            directories of runs that died

root_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- this machine's archive -------------------------------------------------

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

# has_suite URI SUITE SCRATCH: whether the archive at URI has the suite (its
# InRelease can be fetched into the directory SCRATCH, a run's own).
has_suite() {
  local uri=$1 suite=$2 scratch=$3 status=0
  /usr/lib/apt/apt-helper download-file "$uri/dists/$suite/InRelease" "$scratch/InRelease" \
    >/dev/null 2>&1 || status=1
  rm -f "$scratch/InRelease"
  return "$status"
}

# write_sources ROOT RELEASE SCRATCH: the archive in ROOT's apt sources, as
# on a machine installed from it, and this machine's resolver.
write_sources() {
  local root=$1 release=$2 scratch=$3 list etc
  list=$(root_path "$root" /etc/apt/sources.list) || exit 1
  etc=$(root_path "$root" /etc) || exit 1
  {
    echo "deb $archive $release main"
    if has_suite "$archive" "$release-updates" "$scratch"; then echo "deb $archive $release-updates main"; fi
    if [ -n "$security" ] && has_suite "$security" "$release-security" "$scratch"; then
      echo "deb $security $release-security main"
    fi
  } >"$list"
  # (A symlink there is replaced, never followed.)
  rm -f "$etc/resolv.conf"
  cp -L /etc/resolv.conf "$etc/resolv.conf"
}

# root_path ROOT PATH: ROOT/PATH, for this machine to write: refused (the
# run ends) when PATH or a directory on the way is a symlink, which would
# take the write out of the root.
root_path() {
  local root=$1 rel=${2#/} path=$1 part parts
  IFS=/ read -r -a parts <<<"$rel"
  for part in "${parts[@]}"; do
    case $part in ''|.|..) say "refusing the path $2 in the root $root"; exit 1 ;; esac
    path=$path/$part
    if [ -L "$path" ]; then say "refusing to write $2 in the root: $path is a symlink"; exit 1; fi
  done
  echo "$path"
}

# --- architectures ----------------------------------------------------------

native_arch() { dpkg --print-architecture; }

# The qemu name of a Debian architecture.
qemu_name() {
  case $1 in
    arm64) echo aarch64 ;;
    armhf|armel) echo arm ;;
    amd64) echo x86_64 ;;
    i386) echo i386 ;;
    *) say "no qemu for the architecture $1"; exit 2 ;;
  esac
}

# binfmt_line ARCH: the binfmt_misc entry that runs ARCH's programs under
# qemu, from the qemu-user-static package's binfmt.d file (its magic and
# mask), with the static emulator of this machine as the interpreter and the
# flag F (the interpreter opened at registration, so that it runs inside a
# root that does not hold it).
binfmt_line() {
  local q conf interp line
  q=$(qemu_name "$1")
  conf=/usr/lib/binfmt.d/qemu-$q.conf
  interp=/usr/bin/qemu-$q-static
  if [ ! -f "$conf" ] || [ ! -x "$interp" ]; then
    say "running $1 programs needs qemu-user-static ($conf, $interp)"
    exit 1
  fi
  line=$(grep -m1 "^:qemu-$q:" "$conf") || { say "no entry in $conf"; exit 1; }
  # :name:type:offset:magic:mask:interpreter:flags
  awk -F: -v interp="$interp" 'BEGIN { OFS = ":" }
    { $7 = interp; if ($8 !~ /F/) $8 = $8 "F"; print }' <<<"$line"
}

# --- directories of runs that died ------------------------------------------

owner_file=.streamer-rotation-owner

# This process, as "PID START BOOT": a PID and its start time on this boot.
self_id() {
  # (BASHPID here, not inside $(...): that is a subshell's.)
  local pid=$BASHPID stat start
  stat=$(cat "/proc/$pid/stat")
  stat=${stat##*) }
  start=$(awk '{ print $20 }' <<<"$stat")
  echo "$pid $start $(cat /proc/sys/kernel/random/boot_id)"
}

# own_dir DIR: marks DIR (made by this run) as this run's.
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

# --- running a root ---------------------------------------------------------

# The kernel's number of prctl on this machine, for PR_SET_PDEATHSIG below.
prctl_nr() {
  case $(uname -m) in
    x86_64) echo 157 ;;
    aarch64) echo 167 ;;
    arm*|i?86) echo 172 ;;
    *) echo 0 ;;
  esac
}

# ns_run [root-init options] ROOT CWD COMMAND...: runs COMMAND in ROOT in
# namespaces of its own (see .ci/root-init), in the background, and waits
# for it; the status is the command's. ns_pid is the namespace's first
# process as this machine sees it, for ns_stop. The namespace's processes
# die with this script: unshare gets SIGKILL when its parent dies (perl is
# in every Debian system), and its child, the namespace's first process,
# when unshare dies.
ns_pid= ns_unshare=
ns_run() {
  local nr status=0 self_ns parent=$BASHPID
  nr=$(prctl_nr)
  self_ns=$(readlink /proc/self/ns/user)
  # The caller's stdin is never the command's (root-init gives it /dev/null).
  perl -e '
      my ($nr, $parent) = (shift, shift);
      # PR_SET_PDEATHSIG = 1, SIGKILL = 9; a parent gone already: stop.
      syscall($nr, 1, 9) == 0 or die "prctl: $!\n" if $nr;
      exit 137 if getppid() != $parent;
      exec { $ARGV[0] } @ARGV or die "exec $ARGV[0]: $!\n";' \
    "$nr" "$parent" \
    unshare --user --mount --pid --fork --kill-child=SIGKILL --propagation private \
    "$BASH" "$root_lib_dir/root-init" "$@" </dev/null &
  ns_unshare=$!
  # The maps, once unshare has made the namespace: every id as itself.
  local i
  for i in $(seq 1 1000); do
    [ "$(readlink "/proc/$ns_unshare/ns/user" 2>/dev/null)" = "$self_ns" ] || break
    sleep 0.01
  done
  if ! { echo '0 0 4294967295' >"/proc/$ns_unshare/uid_map" &&
         echo '0 0 4294967295' >"/proc/$ns_unshare/gid_map"; } 2>/dev/null; then
    say "could not write the namespace's uid/gid maps"
    kill -KILL "$ns_unshare" 2>/dev/null || true
  fi
  # unshare's one child, once forked.
  for i in $(seq 1 500); do
    ns_pid=$(cat "/proc/$ns_unshare/task/$ns_unshare/children" 2>/dev/null | awk '{ print $1 }')
    [ -z "$ns_pid" ] || break
    kill -0 "$ns_unshare" 2>/dev/null || break
    sleep 0.01
  done
  wait "$ns_unshare" || status=$?
  ns_unshare= ns_pid=
  return "$status"
}

# ns_stop: TERM to every process of the running namespace (its first
# process passes it on), and after a grace of 10 s KILL to its first
# process, which takes all the others with it.
ns_stop() {
  local pid=$ns_pid grace=10 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { ns_reap; return 0; }
    sleep 0.1
  done
  say "the root's processes did not end in $grace s: killing them"
  kill -KILL "$pid" 2>/dev/null || true
  ns_reap
}

# ns_reap: waits for unshare, which ends after the namespace's first
# process, and that only once every other process of it has ended.
ns_reap() {
  [ -z "$ns_unshare" ] || wait "$ns_unshare" 2>/dev/null || true
}

# --- the pristine root ------------------------------------------------------

# bootstrap RELEASE ARCH TARBALL: a minimal root of RELEASE for ARCH,
# made in a directory of the tarball's, kept as TARBALL. A foreign
# architecture is bootstrapped in two stages, the second under qemu. The
# whole of debootstrap runs in namespaces of its own: its mounts and
# processes end with it.
bootstrap() {
  local release=$1 arch=$2 tarball=$3 cache dir start status=0
  cache=$(dirname "$tarball")
  mkdir -p "$cache"
  dir=$(mktemp -d "$cache/.bootstrap-$release-$arch.XXXXXX")
  own_dir "$dir"
  bootstrap_dir=$dir
  start=$SECONDS
  say "bootstrapping a minimal $release for $arch (once; kept as $tarball)"
  local include=() binfmt=() foreign=()
  # apt can fetch over https only with the CA certificates, not in minbase.
  case $archive in https:*) include=(--include=ca-certificates) ;; esac
  if [ "$arch" != "$(native_arch)" ]; then
    binfmt=(--binfmt "$(binfmt_line "$arch")")
    foreign=(--foreign)
  fi
  # debootstrap cannot make device nodes here: files for root-init to bind
  # the machine's onto (debootstrap makes only those missing, and skips its
  # mknod probe in a container it knows).
  mkdir -p "$dir/root/dev"
  local script='set -e
    export container=lxc
    debootstrap --variant=minbase --arch "$1" "${@:5}" "$2" "$3" "$4"
    if [ -x "$3/debootstrap/debootstrap" ]; then
      chroot "$3" /debootstrap/debootstrap --second-stage
    fi'
  ns_run --bare "${binfmt[@]}" "$dir/root" / "$BASH" -c "$script" bash \
    "$arch" "$release" "$dir/root" "$archive" "${foreign[@]}" "${include[@]}" \
    >"$dir/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$dir/log" >&2
    cp "$dir/log" "$cache/bootstrap-$release-$arch.log"
    say "debootstrap failed (status $status); its log: $cache/bootstrap-$release-$arch.log"
    exit 1
  fi
  # Each run writes the archive's address afresh; the tarball holds none,
  # nor the package lists fetched from it (their names hold the address).
  rm -f "$dir/root/etc/apt/sources.list"
  find "$dir/root/var/lib/apt/lists" -maxdepth 1 -type f ! -name lock -delete
  rm -f "$dir"/root/var/cache/apt/*.bin
  tar -C "$dir/root" --numeric-owner --xattrs -cpf "$dir/tar" .
  mv "$dir/tar" "$tarball"
  remove_own_dir "$dir"
  bootstrap_dir=
  say "bootstrapped $release for $arch in $((SECONDS - start)) s"
}
