#!/bin/sh
# Fails unless the module's only defined dynamic symbol is the plugin entry.
# Usage: check-exports.sh NM MODULE
set -eu
nm=$1
module=$2
symbols=$("$nm" -D --defined-only "$module" | awk '{ print $NF }' | sort)
echo "exported: $symbols"
[ "$symbols" = "tessivar_plugin_init" ]
