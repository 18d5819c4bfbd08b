# The one Wine the stage is written against: what it relies on of Wine's kernel (which routines
# are implemented, which are stubs, which Plug and Play requests it sends) was found on this
# version, and the stage's checks name its messages. Sourced by setup.sh and run.sh.
BRISVEL_WINE_PACKAGE_VERSION="8.0~repack-4"
BRISVEL_WINE_LOADER=/usr/lib/wine/wine64
BRISVEL_WINE_SERVER=/usr/lib/wine/wineserver64

check_wine_version() {
  local installed
  installed="$(dpkg-query -W -f='${Version}' wine64 2>/dev/null || true)"
  if [ "$installed" != "$BRISVEL_WINE_PACKAGE_VERSION" ]; then
    echo "wine stage: it expects Debian's wine64 $BRISVEL_WINE_PACKAGE_VERSION, but" \
         "${installed:-no wine64} is installed; its checks were made on that version only" >&2
    return 1
  fi
  if [ ! -x "$BRISVEL_WINE_LOADER" ] || [ ! -x "$BRISVEL_WINE_SERVER" ]; then
    echo "wine stage: $BRISVEL_WINE_LOADER or $BRISVEL_WINE_SERVER is missing" >&2
    return 1
  fi
}
