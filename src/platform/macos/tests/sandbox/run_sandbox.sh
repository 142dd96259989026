#!/bin/bash
# run_sandbox.sh ROOT: runs as pid 1 of a fresh pid namespace in a private mount
# namespace (unshare --mount --pid --fork). ROOT becomes the root folder of the run:
# the system's /usr and /etc are bound in read-only (with the sandbox's own passwd and
# group files over them), /dev and a /proc of this namespace are mounted, and
# /fake/inside.sh runs there. Every process of the run ends with this one.
set -eu
root="$1"
for d in usr etc dev proc; do mkdir -p "$root/$d"; done
for d in usr etc; do
  mount --bind "/$d" "$root/$d"
  mount -o remount,bind,ro "$root/$d"
done
mount --bind "$root/sandbox-etc/passwd" "$root/etc/passwd"
mount --bind "$root/sandbox-etc/group" "$root/etc/group"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
for d in bin sbin lib lib64; do
  [ -e "$root/$d" ] || [ ! -e "/usr/$d" ] || ln -s "usr/$d" "$root/$d"
done
set +e
chroot "$root" /usr/bin/env -i PATH=/fake/bin:/usr/bin:/usr/sbin HOME=/var/root \
  FAKE_SLEEP_SCALE="${FAKE_SLEEP_SCALE:-0.01}" /bin/bash /fake/inside.sh
