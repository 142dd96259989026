#!/bin/bash
# Inside the sandbox: bring up the old installation (/var/fake/setup.sh), arm the
# injected faults, run the update script as the installer would, and record the end
# state for the test.
cd / || exit 2
/bin/bash /var/fake/setup.sh >/var/fake/setup.out 2>&1 || { echo "setup failed" >/var/fake/setup.failed; exit 2; }
: >/var/fake/calls.log
: >>/var/fake/lock
# The tools also run as the signed-in users.
/host-usr/bin/chmod 666 /var/fake/calls.log /var/fake/lock
[ -f /var/fake/switches.armed ] && cp /var/fake/switches.armed /var/fake/switches.json
# In a process group of its own, as the installer starts it, and with a PATH where no
# tool is found: the script calls each by its absolute path.
setsid --wait /usr/bin/env -i PATH=/var/empty /bin/bash "$(cat /var/fake/script-path)" </dev/null >/var/fake/script.out 2>&1
echo "$?" >/var/fake/status
rm -f /var/fake/switches.json
[ -f /var/fake/next-start.sh ] && /bin/bash /var/fake/next-start.sh >/var/fake/next-start.out 2>&1
ps -eo pid=,pgid=,uid=,stat=,args= >/var/fake/ps.txt
