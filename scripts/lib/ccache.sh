# shellcheck shell=bash
# The compiler cache for the scripts' builds (scripts/test, scripts/fuzz), sourced by them.
#
#   pw_ccache_setup   true when ccache is there; it then exports the settings below, each only
#                     when the caller has not set it already
#
# The cache lives outside the checkout (ccache's own default directory, or CCACHE_DIR), so a
# fresh clone in another folder finds what this machine built before: paths below the checkout
# are hashed relative to it (CCACHE_BASEDIR), and the working directory, which only the debug
# information names, is left out of the hash (CCACHE_NOHASHDIR). A changed source, header, flag
# or compiler still misses: ccache hashes each compile's preprocessed input or its include
# manifest. `ccache -s` shows what hit.

pw_ccache_setup() {
  command -v ccache >/dev/null 2>&1 || return 1
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  return 0
}
