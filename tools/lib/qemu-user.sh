# qemu's static user-mode emulators for arm64 and armhf programs, unpacked
# from the archive's package into a cache of the project's own and never
# installed: installed, the package's /usr/lib/binfmt.d files (Debian 12's
# qemu-user-static ships them; Debian 13's depends on qemu-user-binfmt,
# which does) would have systemd register every qemu format machine-wide
# through its dpkg trigger. Nothing of the project registers a format
# outside a namespace of its own. Sourced by bash, by ./run and by
# tools/roots/root-lib.sh, after run-dirs.sh; the caller sets say (a
# function).
#
#   ensure_qemu           the cache filled (once)
#   qemu_emulator ARCH    the emulator of ARCH's programs
#   qemu_cross_file ARCH  a machine file that names it, after the cross
#                         file, where the cache is not the default one
#   binfmt_line ARCH      a binfmt_misc entry that runs them with it
#
# The cache is /var/cache/streamer-rotation-qemu (the cross files,
# cross/*.txt, name the emulators there); for a user who cannot write there
# and finds no emulators there, ${XDG_CACHE_HOME:-~/.cache}/streamer-rotation-qemu.
# QEMU_USER_CACHE names another.

qemu_default_cache=/var/cache/streamer-rotation-qemu

native_arch() { dpkg --print-architecture; }

# The qemu name of a Debian architecture.
qemu_name() {
  case $1 in
    arm64) echo aarch64 ;;
    armhf) echo arm ;;
    *) say "no qemu for the architecture $1"; exit 2 ;;
  esac
}

qemu_emulator() { echo "$qemu_cache/bin/qemu-$(qemu_name "$1")"; }

# Whether the cache (by default the one in use) holds both emulators and
# their binfmt.d entries.
qemu_cached() {
  local cache=${1:-$qemu_cache} q
  for q in aarch64 arm; do
    [ -x "$cache/bin/qemu-$q" ] && [ -f "$cache/binfmt.d/qemu-$q.conf" ] || return 1
  done
}

# The cache in use: the default one unless it is neither filled nor
# writable by this user (root always writes it).
qemu_cache=${QEMU_USER_CACHE:-$qemu_default_cache}
if [ -z "${QEMU_USER_CACHE:-}" ] && [ "$(id -u)" -ne 0 ] && ! qemu_cached &&
   ! { [ -d "$qemu_cache" ] && [ -w "$qemu_cache" ]; } &&
   ! { [ ! -e "$qemu_cache" ] && [ -w "$(dirname "$qemu_cache")" ]; }; then
  qemu_cache=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/streamer-rotation-qemu
fi

# qemu_cross_file ARCH: nothing where the cache is the default one (the
# cross files name it); otherwise a machine file in the cache, to follow
# the cross file, that names this cache's emulator instead.
qemu_cross_file() {
  [ "$qemu_cache" != "$qemu_default_cache" ] || return 0
  local file=$qemu_cache/cross-$1.txt text
  text=$(printf "[constants]\nqemu = '%s'" "$(qemu_emulator "$1")")
  # (Written only when it changes: meson reconfigures when it is newer.)
  [ "$(cat "$file" 2>/dev/null)" = "$text" ] || echo "$text" >"$file" || return 1
  echo "$file"
}

# qemu_in TREE Q: the static emulator qemu-Q in the unpacked TREE, under
# either of its names, as a file (a symlink there would point out of it).
qemu_in() {
  local from
  for from in "$1/usr/bin/qemu-$2-static" "$1/usr/bin/qemu-$2"; do
    if [ -f "$from" ] && [ ! -L "$from" ]; then echo "$from"; return 0; fi
  done
  return 1
}
qemu_found() { qemu_in "$1" aarch64 >/dev/null && qemu_in "$1" arm >/dev/null; }

# qemu_download DIR PACKAGE...: the packages' .deb files into DIR, without
# installing them; once more after apt-get update when apt has no lists
# (a fresh root) or old ones.
qemu_download() {
  local dir=$1; shift
  (cd "$dir" && apt-get -q -o APT::Sandbox::User=root download "$@" >/dev/null 2>&1) && return 0
  apt-get update -q >/dev/null
  (cd "$dir" && apt-get -q -o APT::Sandbox::User=root download "$@" >/dev/null)
}

# ensure_qemu: unpacks qemu-user-static (and, where it is a transitional
# package, the qemu packages it depends on) and keeps of it the two
# emulators and their binfmt.d entries, as $qemu_cache/bin/qemu-Q and
# $qemu_cache/binfmt.d/qemu-Q.conf. Runs side by side take turns.
ensure_qemu() {
  qemu_cached && return 0
  mkdir -p "$qemu_cache" || { say "cannot make $qemu_cache for qemu's emulators (QEMU_USER_CACHE names another)"; exit 1; }
  local lock
  exec {lock}>"$qemu_cache/.lock"
  flock "$lock"
  if ! qemu_cached; then
    sweep_dirs "$qemu_cache" .fetch
    local dir q deb deps=()
    dir=$(mktemp -d "$qemu_cache/.fetch.XXXXXX")
    own_dir "$dir"
    say "unpacking qemu-user-static into $qemu_cache (not installed: no binfmt.d file reaches the machine)"
    mkdir "$dir/debs" "$dir/tree" "$dir/bin" "$dir/binfmt.d"
    qemu_download "$dir/debs" qemu-user-static || { say "could not download qemu-user-static"; exit 1; }
    dpkg-deb -x "$dir"/debs/qemu-user-static_*.deb "$dir/tree"
    # Debian 13's is transitional: the emulators are in what it depends on.
    if ! qemu_found "$dir/tree"; then
      mapfile -t deps < <(dpkg-deb -f "$dir"/debs/qemu-user-static_*.deb Depends | tr ',|' '\n\n' |
                          sed -e 's/^ *//' -e 's/[ (:].*//' | grep '^qemu-' | sort -u)
      [ ${#deps[@]} -gt 0 ] && qemu_download "$dir/debs" "${deps[@]}" ||
        { say "could not download what qemu-user-static depends on (${deps[*]:-nothing named qemu-})"; exit 1; }
      for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/tree"; done
    fi
    qemu_found "$dir/tree" || { say "no emulator qemu-aarch64 or qemu-arm in $(cd "$dir/debs" && echo *.deb)"; exit 1; }
    for q in aarch64 arm; do
      cp "$(qemu_in "$dir/tree" "$q")" "$dir/bin/qemu-$q"
      cp "$dir/tree/usr/lib/binfmt.d/qemu-$q.conf" "$dir/binfmt.d/" ||
        { say "no binfmt.d entry for qemu-$q in $(cd "$dir/debs" && echo *.deb)"; exit 1; }
    done
    (cd "$dir/debs" && ls *.deb) >"$dir/packages"
    rm -rf "$qemu_cache/bin" "$qemu_cache/binfmt.d" "$qemu_cache/packages"
    mv "$dir/packages" "$qemu_cache/packages"
    mv "$dir/binfmt.d" "$qemu_cache/binfmt.d"
    mv "$dir/bin" "$qemu_cache/bin"
    remove_own_dir "$dir"
  fi
  exec {lock}>&-
}

# binfmt_line ARCH: the binfmt_misc entry that runs ARCH's programs under
# qemu: the package's magic and mask, the cached static emulator as the
# interpreter, and the flag F (the interpreter opened at registration, so
# that it runs inside a root that does not hold it).
binfmt_line() {
  local q conf interp line
  q=$(qemu_name "$1")
  conf=$qemu_cache/binfmt.d/qemu-$q.conf
  interp=$(qemu_emulator "$1")
  if [ ! -f "$conf" ] || [ ! -x "$interp" ]; then
    say "running $1 programs needs qemu's emulator in $qemu_cache ($conf, $interp)"
    exit 1
  fi
  line=$(grep -m1 "^:qemu-$q:" "$conf") || { say "no entry in $conf"; exit 1; }
  # :name:type:offset:magic:mask:interpreter:flags
  awk -F: -v interp="$interp" 'BEGIN { OFS = ":" }
    { $7 = interp; if ($8 !~ /F/) $8 = $8 "F"; print }' <<<"$line"
}
