#!/bin/bash
# run_sandbox.sh ROOT: runs as pid 1 of a fresh pid namespace in a private mount
# namespace (unshare --mount --pid --fork). ROOT becomes the root folder of the run:
# the system's /etc is bound in read-only (with the sandbox's own passwd and group files
# over it), its /usr lies under a layer that holds the fake macOS tools at their system
# paths, /dev and a /proc of this namespace are mounted, and /fake/inside.sh runs there. Every process of the run ends with this one.
set -eu
root="$1"
for d in usr etc dev proc; do mkdir -p "$root/$d"; done
for d in etc host-usr; do mkdir -p "$root/$d"; done
mount --bind /etc "$root/etc"
mount -o remount,bind,ro "$root/etc"
mount --bind /usr "$root/host-usr"
mount -o remount,bind,ro "$root/host-usr"
# The daemon starts the macOS tools by their absolute paths: the fakes stand at those
# paths in a layer in memory over the system's /usr (kept unchanged at /host-usr).
layer="$root/fake/usr-layer"
mkdir -p "$layer"
mount -t tmpfs tmpfs "$layer"
# The update script's own tools that a test watches or fails stand there too (its
# sleep scaled down); the system's own are under /host-usr.
mkdir -p "$layer/upper/bin" "$layer/upper/sbin" "$layer/upper/libexec" "$layer/work"
for t in launchctl hdiutil ditto who id open xattr sleep mv chmod; do ln -s /fake/bin/fake_tool.py "$layer/upper/bin/$t"; done
ln -s /fake/bin/fake_tool.py "$layer/upper/sbin/chown"
ln -s /fake/bin/fake_tool.py "$layer/upper/libexec/PlistBuddy"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$layer/upper,workdir=$layer/work" "$root/usr"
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
