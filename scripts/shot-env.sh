# Sourced by the screenshot scripts (from the repository's top folder): a private store and
# runtime folder below /tmp, removed at exit together with the window's process ($pid).
bin="$PWD/build/bin"
root="$(mktemp -d /tmp/quor-shot-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
export QUOR_ROOT="$root" XDG_RUNTIME_DIR="$root/xdg"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
