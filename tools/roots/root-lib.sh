# The roots' harness: how fresh-system makes and runs a root (a fresh
# Debian system for CI and ./run package --release, a device image of
# another architecture for ./run device). Sourced by bash, by fresh-system
# and harness-cases.
#
# How a root runs (ns_run here, root-init its first process): in a user,
# mount and PID namespace of its own, every uid and gid mapped to itself
# (the harness writes the maps, so files keep their owners), entered with
# pivot_root, not chroot (a process in a chroot may not make a user
# namespace; one in such a root can, which is what lets ./run device run
# inside a fresh root). What the root's uid 0 may do is what a user
# namespace allows: no mknod, no sysfs or binfmt_misc of the machine's.
#
# - /proc is the root's own, with /proc/sys, /proc/sysrq-trigger,
#   /proc/irq, /proc/bus, /proc/acpi, /proc/scsi and /proc/fs read-only:
#   the root's uid 0 is the machine's wherever the kernel compares uids
#   instead of asking for a capability, and the kernel's settings there
#   would be writable. The command runs in a second user and mount
#   namespace nested in the first (identity maps again, written from
#   outside it), so these mounts are locked there: it cannot unmount them,
#   make them writable again, or mount a fresh proc (which the kernel allows
#   only where a fully visible one exists). --nesting gives that up, so that
#   a root inside can mount a proc of its own.
# - /sys is the machine's, bound read-only with every mount under it (a user
#   namespace may not mount a sysfs); /dev a tmpfs with null, zero, full,
#   random, urandom and tty bound from the machine's /dev; devpts a new
#   instance; /dev/shm and /tmp tmpfs; /proc/sys/fs/binfmt_misc a
#   binfmt_misc of the namespace's own (Linux 6.7 and later), where a
#   foreign root's qemu entry is registered (flag F: the emulator is opened
#   at registration, from tools/lib/qemu-user.sh's cache). The machine's
#   binfmt_misc is never mounted nor changed.
# - Every mount is made only on a path whose every component is a real
#   directory inside the root (a symlink there stops the run), and goes
#   with the namespace: nothing is unmounted at the end.
# - mmdebstrap (bootstrap) runs in such namespaces too, but --bare: in this
#   machine's own tree and /proc, as its uid 0 (no pivot_root, no read-only
#   /proc/sys). What --bare gives is that its mounts stay in its mount
#   namespace, its processes die with it, and the qemu entry is registered
#   in its own binfmt_misc; the maintainer scripts of the archive's packages
#   run with the rights they have in an mmdebstrap run on the machine.
# - When the harness dies, even by SIGKILL, the namespace's processes die:
#   unshare gets SIGKILL with its parent, the namespace's first process
#   with unshare, the rest with it. Each run marks its directories as its
#   own (tools/lib/run-dirs.sh), and a later run removes those of a run
#   that has ended. An interrupt under `| tee` does not end the harness by
#   SIGPIPE before it has cleaned up (fresh-system ignores SIGPIPE).
#
# The caller sets: say (a function), and uses:
#   find_archive / probe_sources RELEASE SCRATCH / write_sources ROOT RELEASE
#                                               the machine's archive
#   ns_run ...                                  a command in a root
#   bootstrap RELEASE ARCH TARBALL              a pristine root, as a tarball
# and what tools/lib/ gives: run-dirs.sh, qemu-user.sh and apt-sources.sh
# (find_archive).

root_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$root_lib_dir/../lib/run-dirs.sh"
. "$root_lib_dir/../lib/qemu-user.sh"
. "$root_lib_dir/../lib/apt-sources.sh"

# --- this machine's archive (found by find_archive) -------------------------

# probe_suite URI SUITE SCRATCH: stops the run, saying why, unless the
# archive at URI has the suite (its InRelease can be fetched into the
# directory SCRATCH, a run's own). A root is never made without its
# -updates or -security. A host name that does not resolve stops it at once
# (no network: apt would retry for 7 s); with a proxy, apt alone tells.
probe_suite() {
  local uri=$1 suite=$2 scratch=$3 host proxy= error
  case $uri in
    http://*|https://*)
      host=${uri#*://} host=${host%%/*} host=${host##*@} host=${host%:[0-9]*}
      eval "$(apt-config shell proxy "Acquire::${uri%%:*}::Proxy")"
      if [ -z "$proxy" ] && [ -z "${http_proxy:-}${https_proxy:-}" ] && ! getent ahosts "$host" >/dev/null; then
        say "cannot resolve $host (is there a network?): not making a root without $suite"
        exit 1
      fi ;;
  esac
  if ! error=$(/usr/lib/apt/apt-helper download-file "$uri/dists/$suite/InRelease" "$scratch/InRelease" 2>&1); then
    say "cannot fetch $uri/dists/$suite/InRelease ($(grep -m1 '^E:' <<<"$error" || echo "${error##*$'\n'}")): not making a root without $suite"
    exit 1
  fi
  rm -f "$scratch/InRelease"
}

# probe_sources RELEASE SCRATCH: the run stops unless this machine's
# archive has the release, its -updates and its -security.
probe_sources() {
  local release=$1 scratch=$2
  if [ -z "$security" ]; then
    say "this machine's apt sources name no $release-security archive: not making a root without it"
    exit 1
  fi
  probe_suite "$archive" "$release" "$scratch"
  probe_suite "$archive" "$release-updates" "$scratch"
  probe_suite "$security" "$release-security" "$scratch"
}

# write_sources ROOT RELEASE: the archive in ROOT's apt sources, as on a
# machine installed from it (probe_sources has found each suite), and this
# machine's resolver.
write_sources() {
  local root=$1 release=$2 list etc
  list=$(root_path "$root" /etc/apt/sources.list) || exit 1
  etc=$(root_path "$root" /etc) || exit 1
  printf 'deb %s main\n' "$archive $release" "$archive $release-updates" "$security $release-security" >"$list"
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

# --- running a root ---------------------------------------------------------

# chrooted: whether this process's root is not its mount namespace's root
# (a chroot: the kernel gives such a process no user namespace). Told
# without /proc/1/root, which not every machine lets even root read. Where
# this process may enter its own mount namespace (root there), entering it
# moves a process to the namespace's root: a "/" of another device and
# inode is a chroot. Otherwise, from the mountinfo: the mount that holds
# "/" (its id from the fdinfo of a descriptor open on "/") is listed there
# at "/" only when "/" is that mount's root (a chroot into a directory
# inside a mount hides it), and PID 1, when its mountinfo holds that
# mount, sees it at "/" too; /proc/1/root, where it can be read, is
# compared last.
chrooted() {
  local fd id here pid1 ns_root
  if ns_root=$(nsenter --mount=/proc/self/ns/mnt stat -c %d:%i / 2>/dev/null); then
    [ "$ns_root" != "$(stat -c %d:%i /)" ]
    return
  fi
  exec {fd}</
  id=$(awk '$1 == "mnt_id:" { print $2 }' "/proc/self/fdinfo/$fd" 2>/dev/null)
  exec {fd}<&-
  [ -n "$id" ] || return 1
  here=$(awk -v id="$id" '$1 == id { print $5 }' /proc/self/mountinfo)
  [ "$here" = / ] || return 0
  pid1=$(awk -v id="$id" '$1 == id { print $5 }' /proc/1/mountinfo 2>/dev/null) || pid1=
  [ -z "$pid1" ] || [ "$pid1" = / ] || return 0
  readlink /proc/1/root >/dev/null 2>&1 && ! [ / -ef /proc/1/root ]
}

chroot_line="this runs in a chroot, and the kernel gives no user namespace to a process in a chroot: run it outside the chroot (a root of tools/roots/fresh-system is entered with pivot_root, and can)"

# can_run_roots: the run stops with one line saying why, unless this
# process can run a root: root, outside a chroot, with /proc, allowed a
# user namespace. Checked before anything is installed or fetched.
can_run_roots() {
  if [ ! -r /proc/self/mountinfo ]; then
    say "no /proc here (a chroot without it?): a root runs in namespaces, which need /proc; mount it, or run outside"
    exit 1
  fi
  if chrooted; then say "$chroot_line"; exit 1; fi
  if [ "$(id -u)" -ne 0 ]; then
    say "needs root: a root runs in a user namespace whose every uid and gid is mapped to itself, which only root can write (run it with sudo)"
    exit 1
  fi
  user_ns_possible
}

# user_ns_possible: the run stops, saying why, unless this process may make
# a user namespace (a container's default confinement refuses it).
user_ns_possible() {
  local error
  error=$(unshare --user true 2>&1) && return 0
  if chrooted; then
    say "$chroot_line"
  else
    say "cannot make a user namespace ($error): in a container, allow it (e.g. seccomp and AppArmor unconfined, or CAP_SYS_ADMIN), or run it on the machine"
  fi
  exit 1
}

# ns_run [root-init options] ROOT CWD COMMAND...: runs COMMAND in ROOT in
# namespaces of its own (see root-init), in the background, and waits
# for it; the status is the command's. ns_pid is the namespace's first
# process as this machine sees it, for ns_stop. The namespace's processes
# die with this script: unshare gets SIGKILL when its parent dies (setpriv
# sets that before unshare starts, and the shell between them stops if the
# parent has gone already), and its child, the namespace's first process,
# when unshare dies.
ns_pid= ns_unshare=
ns_run() {
  local status=0 self_ns parent=$BASHPID
  user_ns_possible
  self_ns=$(readlink /proc/self/ns/user)
  # The caller's stdin is never the command's (root-init gives it /dev/null).
  setpriv --pdeathsig KILL "$BASH" -c '[ "$PPID" = "$1" ] || exit 137; shift; exec "$@"' ns_run "$parent" \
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
# made by mmdebstrap in a directory of the tarball's, kept as TARBALL. A
# foreign architecture is made in the same one pass, its programs run
# under qemu. The whole of mmdebstrap runs in namespaces of its own: its
# mounts and processes end with it.
bootstrap() {
  local release=$1 arch=$2 tarball=$3 cache dir start status=0
  cache=$(dirname "$tarball")
  mkdir -p "$cache"
  dir=$(mktemp -d "$cache/.bootstrap-$release-$arch.XXXXXX")
  own_dir "$dir"
  bootstrap_dir=$dir
  start=$SECONDS
  say "bootstrapping a minimal $release for $arch (once; kept as $tarball)"
  local binfmt=() options=(--variant=minbase --mode=root --format=directory --architectures="$arch"
    --skip=check/empty,check/qemu,check/signed-by)
  # apt can fetch over https only with the CA certificates, not in minbase.
  case $archive in https:*) options+=(--include=ca-certificates) ;; esac
  [ "$arch" = "$(native_arch)" ] || binfmt=(--binfmt "$(binfmt_line "$arch")")
  # (mmdebstrap binds this machine's device nodes into the root itself: no
  # mknod in a user namespace. Its temporary files stay in the directory.)
  mkdir "$dir/tmp"
  ns_run --bare "${binfmt[@]}" / / env TMPDIR="$dir/tmp" \
    mmdebstrap "${options[@]}" "$release" "$dir/root" "$archive" >"$dir/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$dir/log" >&2
    cp "$dir/log" "$cache/bootstrap-$release-$arch.log"
    say "mmdebstrap failed (status $status); its log: $cache/bootstrap-$release-$arch.log"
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
