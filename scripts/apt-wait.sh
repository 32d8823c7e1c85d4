# Sourced by the scripts that install packages. apt_get runs apt-get (through $SUDO when set), and
# when another apt or dpkg holds the package manager's lock (unattended upgrades, a software
# centre, a second install) it waits for that one to finish instead of failing at once: up to
# VZ_APT_LOCK_WAIT seconds (default 600) in all, saying so once, then it fails with apt's message.
apt_get() {
  # Real time in microseconds: $SECONDS counts whole seconds of the clock, so it could give up
  # almost a second early.
  local - limit=${VZ_APT_LOCK_WAIT:-600} start=${EPOCHREALTIME/[.,]/} said="" rc err waited
  set +e
  err=$(mktemp)
  while :; do
    waited=$(((${EPOCHREALTIME/[.,]/} - start) / 1000000))
    # apt waits for dpkg's lock by itself when asked; the lists' lock (apt-get update) and the
    # archives' lock it does not wait for, so those are retried here. Its errors are shown as
    # they come and kept (in English) to be read below.
    { ${SUDO:-} env LC_ALL=C apt-get -o DPkg::Lock::Timeout=$((limit - waited)) "$@" 2>&1 1>&3 3>&- |
        tee "$err" >&2 3>&-
      rc=${PIPESTATUS[0]}; } 3>&1
    waited=$(((${EPOCHREALTIME/[.,]/} - start) / 1000000))
    if [ "$rc" -eq 0 ] || ! grep -q "Could not get lock" "$err" || [ "$waited" -ge "$limit" ]; then
      rm -f "$err"
      [ "$rc" -eq 0 ] || [ -z "$said" ] ||
        echo "apt-get: gave up after waiting ${limit} s for another package manager to finish" >&2
      return "$rc"
    fi
    if [ -z "$said" ]; then
      echo "apt-get: another package manager is running ($(grep -m1 -o "It is held by .*" "$err" || echo "its lock is held"));" \
        "waiting up to ${limit} s for it to finish" >&2
      said=1
    fi
    sleep 2
  done
}
