#!/bin/sh
# Runs a command in a mount namespace of its own whose mounts are private,
# so that nothing it mounts is seen anywhere else: as root with
# "unshare -m", else in a user namespace of its own with "unshare -Urm"
# where the kernel allows one, else as it is (a test that mounts then
# skips).
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private "$@"
fi
if unshare -Urm --propagation private true 2>/dev/null; then
  exec unshare -Urm --propagation private "$@"
fi
echo "no mount namespace of its own can be made here: running $1 as it is" >&2
exec "$@"
