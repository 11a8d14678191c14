#!/bin/bash
# Fails unless the README and docs/testing.md give the stages of ./run test
# as ./run lists them (./run test --list-stages): the README's line of
# `./run test --stages=` (the default stages, then in parentheses those run
# only when named) and the first column of testing.md's table of the
# stages (the default ones, in order).
# Usage: check-stage-list.sh SOURCE_ROOT
set -euo pipefail
root=$1
listed=$("$root/run" test --list-stages)
default=$(sed -n 's/^default: //p' <<<"$listed")
named=$(sed -n 's/^named: //p' <<<"$listed")
[ -n "$default" ] || { echo "./run test --list-stages named no default stage: $listed"; exit 1; }
echo "./run: default stages: $default; named: ${named:-none}"
status=0

# "# some of the stages: native, chaos, ..., arm64 (armhf)"
want="${default// /, }${named:+ (${named// /, })}"
line=$(grep -E '^ +\./run test --stages=.*# some of the stages: ' "$root/README.md" || true)
got=${line#*# some of the stages: }
if [ -z "$line" ]; then
  echo "README.md: no line '    ./run test --stages=...  # some of the stages: ...'"; status=1
elif [ "$got" != "$want" ]; then
  echo "README.md gives the stages as '$got', ./run as '$want'"; status=1
fi

# The rows "| `NAME` | ..." of the table under "## The stages of `./run
# test`", above its first subsection.
got=$(awk '/^#/ { in_section = ($0 == "## The stages of `./run test`") }
           in_section && /^\| `[a-z0-9]+` \|/ { split($0, cell, "`"); printf "%s%s", sep, cell[2]; sep = " " }' \
        "$root/docs/testing.md")
if [ "$got" != "$default" ]; then
  echo "docs/testing.md's table of the stages gives '$got', ./run's default stages are '$default'"; status=1
fi
[ "$status" -ne 0 ] || echo "README.md and docs/testing.md agree"
exit "$status"
