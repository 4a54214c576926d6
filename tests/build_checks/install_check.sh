#!/bin/sh
# Installs the build into a temporary prefix: orlune and tavrin land in its
# bin/, and tavrin's systemd user unit runs the installed tavrin --play and
# passes systemd's own check.
#   install_check.sh BUILD_FOLDER
set -eu
prefix=$(mktemp -d /tmp/orlune-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
for program in orlune tavrin; do
  test -x "$prefix/bin/$program" || { echo "no $program in $prefix/bin"; exit 1; }
done
"$prefix/bin/tavrin" --help | grep -q -- '--play' || { echo "the installed tavrin does not run"; exit 1; }
unit=$prefix/lib/systemd/user/tavrin.service
grep -qx "ExecStart=$prefix/bin/tavrin --play" "$unit" || { echo "the unit runs:"; grep ExecStart "$unit"; exit 1; }
grep -qx "Restart=on-failure" "$unit" || { echo "the unit is not restarted on failure"; exit 1; }
grep -q "^After=.*pulseaudio.service" "$unit" || { echo "the unit does not start after the sound server"; exit 1; }
systemd-analyze verify "$unit"
echo "installed in $prefix: bin/orlune, bin/tavrin, lib/systemd/user/tavrin.service"
