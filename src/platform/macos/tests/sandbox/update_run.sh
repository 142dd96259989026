#!/bin/bash
# Inside the sandbox, in a network namespace of its own: the update host and the API
# server are names in /etc/hosts for loopback, where nginx serves them on port 443 with
# a certificate of the test CA, which stands for the system's roots. Then the old
# installation comes up (/var/fake/setup.sh): its agent, and its daemon, the real
# `service` program, whose scheduler finds, downloads and installs the update and
# starts the update script. The run ends when the script has ended or the daemon has
# logged a failed cycle, bounded; the end state is recorded for the test.
cd / || exit 2
mount --bind /sandbox-etc/hosts /etc/hosts || exit 2
mount --bind /srv/tls/ca.crt /etc/ssl/certs/ca-certificates.crt || exit 2
ip link set lo up || exit 2
nginx -p /srv/nginx -c /srv/nginx/nginx.conf -e /srv/nginx/error.log || { echo "nginx failed" >/var/fake/setup.failed; exit 2; }

: >/var/fake/calls.log
: >>/var/fake/lock
/host-usr/bin/chmod 666 /var/fake/calls.log /var/fake/lock
/bin/bash /var/fake/setup.sh >/var/fake/setup.out 2>&1 || { echo "setup failed" >/var/fake/setup.failed; exit 2; }

service_log=/var/root/Library/Logs/Korvane/service/service_rCURRENT.log
seen_staging=""
for _ in $(seq 1 2000); do
  # The script logs into its staging folder, which a committed update removes: a
  # second name keeps the log. The folder is there for the installation's 3 s pause
  # before the script writes anything.
  if [ -z "$seen_staging" ]; then
    for d in /tmp/.korvaneupdate-root-*; do
      [ -d "$d" ] || continue
      seen_staging="$d"
      : >>"$d/korvane_root_update.log"
      ln -f "$d/korvane_root_update.log" /var/fake/update.log
    done
  fi
  grep -qE '^\[root-update\] (Done!|Rollback daemon and agents verified healthy|CRITICAL: rollback restoration failed)$' \
    /var/fake/update.log 2>/dev/null && break
  grep -qE 'Update check failed|Active session in progress' "$service_log" 2>/dev/null && break
  /host-usr/bin/sleep 0.1
done
for _ in $(seq 1 300); do
  pgrep -f korvane_update.sh >/dev/null || break
  /host-usr/bin/sleep 0.1
done
echo "$seen_staging" >/var/fake/staging
ps -eo pid=,pgid=,uid=,stat=,args= >/var/fake/ps.txt
cp "$service_log" /var/fake/service.log 2>/dev/null
kill "$(cat /srv/nginx/nginx.pid)" 2>/dev/null
exit 0
