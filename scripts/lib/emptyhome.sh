# A home of their own for the test and benchmark runs, sourced by scripts/test and
# scripts/bench: nothing a test or benchmark keeps (a service history above all) may reach the
# user's home or, through MMP_HISTORY, a shop's shared history. Only those runs get it: the
# build keeps the real home (ccache, the package tools).

# mmp_in_empty_home COMMAND [ARGUMENTS...]: runs the command with HOME and XDG_DATA_HOME in an
# empty folder, without MMP_HISTORY and the other XDG folders (which would lead around it), and
# fails when anything is left in that folder, listing it. Returns the command's status, or 1.
mmp_in_empty_home() {
  local home status=0
  home=$(mktemp -d)
  env -u MMP_HISTORY -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    HOME="$home" XDG_DATA_HOME="$home/.local/share" "$@" || status=$?
  if [ -n "$(find "$home" -mindepth 1 -print -quit)" ]; then
    echo "FAIL: $* wrote into its empty home folder, where nothing of it belongs:" >&2
    find "$home" -mindepth 1 | sed "s|^$home|  ~|" >&2
    status=1
  fi
  rm -rf "$home"
  return "$status"
}
