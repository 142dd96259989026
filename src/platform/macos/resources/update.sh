#!/bin/bash
# Swaps the installed application for the staged copy as one transaction. It runs as
# root, detached from the daemon that started it, and stops and restarts that daemon.
# Any exit before the commit runs the rollback (the exit handler): the old bundle and
# the saved launch definitions come back, and the failure marker is touched.
#
# The installer fills in the parameters below, each as one single-quoted shell word,
# so that no value can change what the script does. Nothing else is filled in.

# --- parameters
agent_plist=@P0@
gui_session_ids=@P1@
agent_label=@P2@
product=@P3@
daemon_label=@P4@
daemon_plist=@P5@
staging=@P6@
installed_app=@P7@
saved_daemon_plist=@P8@
saved_agent_plist=@P9@
staged_app=@P10@
# --- end of parameters

rollback_done=0
bundle_swapped=0

read -r -a session_uids <<< "$gui_session_ids"

log_file="$staging/korvane_root_update.log"
plist_writer_log="$staging/write-plists.log"
swap_copy="$staging/staged.app"
backup="$installed_app.bak"
failed_bundle="$installed_app.failed-update"
failure_marker="/var/root/.korvaneupdate_failed"
# While this names a live process, the daemon's recovery of interrupted updates waits:
# the daemon started part way through is this transaction's own.
running_mark="/var/run/korvane-update-script.pid"
daemon_socket="/tmp/$product-service/ipc_service"
bundle_prefix="/Applications/$product.app/"
agent_executable="/Applications/$product.app/Contents/MacOS/$product"
new_service="/Applications/$product.app/Contents/MacOS/service"

gui_uids=()
agent_pids=()
stopping_agent_pids=()
stopping_daemon_pid=""
stopping_loginwindow_asid=""
daemon_pid=""
restore_failed=0

# --- tools, by their absolute paths: the script trusts no PATH it was handed

launchctl() { /bin/launchctl "$@"; }
pgrep() { /usr/bin/pgrep "$@"; }
ps() { /bin/ps "$@"; }
ditto() { /usr/bin/ditto "$@"; }
mv() { /bin/mv "$@"; }
rm() { /bin/rm "$@"; }
# Used only by the exit handler, which shellcheck does not follow.
# shellcheck disable=SC2317
cp() { /bin/cp "$@"; }
# shellcheck disable=SC2317
touch() { /usr/bin/touch "$@"; }
cat() { /bin/cat "$@"; }
chown() { /usr/sbin/chown "$@"; }
chmod() { /bin/chmod "$@"; }
xattr() { /usr/bin/xattr "$@"; }
sleep() { /bin/sleep "$@"; }

# --- procedures

log() {
  printf '%s\n' "$1" >> "$log_file" 2>/dev/null
}

trim() {
  local s="$1"
  s="${s#"${s%%[![:space:]]*}"}"
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# A process id is a decimal number without leading zeros; 0 would address our own
# process group and a negative number many processes, so neither is ever alive.
is_pid() {
  case "$1" in
    '' | 0* | *[!0-9]*) return 1 ;;
  esac
  [ "${#1}" -le 9 ]
}

pid_alive() {
  is_pid "$1" && kill -0 "$1" 2>/dev/null
}

# Whether the argument text holds the word, bounded by white space or the text's ends.
has_word() {
  local padded=" ${1//[[:space:]]/ } "
  [[ "$padded" == *" $2 "* ]]
}

# The job's process id from launch manager output: the third field of the first line
# that begins, after optional white space, with "pid = ".
job_pid() {
  local line fields pattern='^[[:space:]]*pid = '
  while IFS= read -r line; do
    if [[ "$line" =~ $pattern ]]; then
      read -r -a fields <<< "$line"
      [ -n "${fields[2]:-}" ] || return 1
      printf '%s\n' "${fields[2]}"
      return 0
    fi
  done <<< "$1"
  return 1
}

job_running() {
  local line
  while IFS= read -r line; do
    [ "$(trim "$line")" = "state = running" ] && return 0
  done <<< "$1"
  return 1
}

candidates() {
  pgrep -u "$1" -x "$product" 2>/dev/null
}

process_args() {
  ps -p "$1" -o args= 2>/dev/null
}

is_agent_process() {
  local args
  args="$(process_args "$1")" || return 1
  [[ "$args" == *"$agent_executable"* ]] && has_word "$args" --server
}

is_bundle_process() {
  local args
  args="$(process_args "$1")" || return 1
  [[ "$args" == *"$bundle_prefix"* ]]
}

is_window_process() {
  local args
  args="$(process_args "$1")" || return 1
  [[ "$args" == *"$bundle_prefix"* ]] &&
    ! has_word "$args" --server && ! has_word "$args" --service && ! has_word "$args" --update
}

bootstrap_agent() {
  local uid="$1"
  if [ "$uid" != 0 ]; then
    launchctl bootstrap "gui/$uid" "$agent_plist" 2>/dev/null ||
      launchctl bootstrap "user/$uid" "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  else
    # The login window has no gui/0 domain.
    launchctl load -w -S LoginWindow "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  fi
}

bootstrap_agents() {
  local uid
  for uid in "${session_uids[@]}"; do
    bootstrap_agent "$uid" || return 1
  done
  return 0
}

loginwindow_asid() {
  local out line fields pattern='^asid = [0-9]+$'
  out="$(launchctl print user/0 2>/dev/null)"
  while IFS= read -r line; do
    line="$(trim "$line")"
    if [[ "$line" =~ $pattern ]]; then
      read -r -a fields <<< "$line"
      printf '%s\n' "${fields[2]}"
      return 0
    fi
  done <<< "$out"
  return 1
}

bootout_agents() {
  local uid
  stopping_loginwindow_asid=""
  for uid in "${session_uids[@]}"; do
    if [ "$uid" != 0 ]; then
      launchctl bootout "gui/$uid/$agent_label" 2>/dev/null
      launchctl bootout "user/$uid/$agent_label" 2>/dev/null
    else
      launchctl unload -w -S LoginWindow "$agent_plist" 2>/dev/null
      stopping_loginwindow_asid="$(loginwindow_asid)" || stopping_loginwindow_asid=""
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/$agent_label" 2>/dev/null
      fi
      launchctl bootout "user/0/$agent_label" 2>/dev/null
      launchctl bootout "system/$agent_label" 2>/dev/null
      launchctl unload -w "$agent_plist" 2>/dev/null
    fi
  done
  return 0
}

find_agent_pid() {
  local pid pids
  mapfile -t pids < <(candidates "$1")
  for pid in "${pids[@]}"; do
    if is_agent_process "$pid"; then
      printf '%s\n' "$pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  local out
  out="$(launchctl print "gui/$1/$agent_label" 2>/dev/null)" ||
    out="$(launchctl print "user/$1/$agent_label" 2>/dev/null)" || return 1
  job_running "$out" && job_pid "$out"
}

agent_pid_for_uid() {
  if [ "$1" = 0 ]; then
    find_agent_pid "$1"
  else
    launchd_agent_pid "$1"
  fi
}

agent_process_matches() {
  local uid
  is_pid "$2" || return 1
  uid="$(ps -p "$2" -o uid= 2>/dev/null)" || return 1
  uid="${uid//[[:space:]]/}"
  [ "$uid" = "$1" ] && is_agent_process "$2"
}

capture_stopping_agent_pids() {
  local uid pid pids
  stopping_agent_pids=()
  for uid in "${session_uids[@]}"; do
    mapfile -t pids < <(candidates "$uid")
    for pid in "${pids[@]}"; do
      if agent_process_matches "$uid" "$pid"; then
        stopping_agent_pids+=("$pid")
      fi
    done
  done
  return 0
}

terminate_agent_processes() {
  local uid pid pids
  for uid in "${session_uids[@]}"; do
    mapfile -t pids < <(candidates "$uid")
    for pid in "${pids[@]}"; do
      if agent_process_matches "$uid" "$pid"; then
        kill -9 "$pid" 2>/dev/null
      fi
    done
  done
  return 0
}

terminate_user_bundle_processes() {
  local uid pid pids
  for uid in "${session_uids[@]}"; do
    mapfile -t pids < <(candidates "$uid")
    for pid in "${pids[@]}"; do
      if is_pid "$pid" && is_bundle_process "$pid"; then
        kill -9 "$pid" 2>/dev/null
      fi
    done
  done
  return 0
}

user_bundle_processes_absent() {
  local uid pid pids
  for uid in "${session_uids[@]}"; do
    mapfile -t pids < <(candidates "$uid")
    for pid in "${pids[@]}"; do
      is_bundle_process "$pid" && return 1
    done
  done
  return 0
}

stop_user_bundle_processes() {
  terminate_user_bundle_processes
  for _ in $(/usr/bin/seq 1 30); do
    if user_bundle_processes_absent; then
      sleep 2
      user_bundle_processes_absent && return 0
    fi
    terminate_user_bundle_processes
    sleep 1
  done
  return 1
}

agent_jobs_absent() {
  local uid
  for uid in "${session_uids[@]}"; do
    if [ "$uid" != 0 ]; then
      launchctl print "gui/$uid/$agent_label" >/dev/null 2>&1 && return 1
      launchctl print "user/$uid/$agent_label" >/dev/null 2>&1 && return 1
    else
      launchctl print "system/$agent_label" >/dev/null 2>&1 && return 1
      launchctl print "user/0/$agent_label" >/dev/null 2>&1 && return 1
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl print "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1 && return 1
      fi
    fi
    find_agent_pid "$uid" >/dev/null && return 1
  done
  return 0
}

captured_agent_pids_gone() {
  local pid
  for pid in "${stopping_agent_pids[@]}"; do
    pid_alive "$pid" && return 1
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  for _ in $(/usr/bin/seq 1 30); do
    if agents_stopped; then
      sleep 2
      agents_stopped && return 0
    fi
    terminate_agent_processes
    sleep 1
  done
  return 1
}

capture_agent_snapshot() {
  local uid pid
  agent_pids=()
  for uid in "${session_uids[@]}"; do
    pid="$(agent_pid_for_uid "$uid")" || return 1
    [ -S "/tmp/$product-$uid/ipc" ] || return 1
    pid_alive "$pid" || return 1
    agent_process_matches "$uid" "$pid" || return 1
    agent_pids+=("$uid:$pid")
  done
  return 0
}

agent_snapshot_stable() {
  local pair uid pid now
  for pair in "${agent_pids[@]}"; do
    uid="${pair%%:*}"
    pid="${pair#*:}"
    now="$(agent_pid_for_uid "$uid")" || return 1
    [ "$now" = "$pid" ] || return 1
    [ -S "/tmp/$product-$uid/ipc" ] || return 1
    pid_alive "$pid" || return 1
    agent_process_matches "$uid" "$pid" || return 1
  done
  return 0
}

agent_ready() {
  for _ in $(/usr/bin/seq 1 30); do
    if capture_agent_snapshot; then
      sleep 2
      agent_snapshot_stable && return 0
    fi
    sleep 1
  done
  return 1
}

daemon_snapshot_stable() {
  local out
  out="$(launchctl print "system/$daemon_label" 2>/dev/null)"
  [ -n "$daemon_pid" ] && [ "$(job_pid "$out")" = "$daemon_pid" ] && job_running "$out" &&
    [ -S "$daemon_socket" ] && pid_alive "$daemon_pid"
}

daemon_ready() {
  local out
  daemon_pid=""
  for _ in $(/usr/bin/seq 1 30); do
    out="$(launchctl print "system/$daemon_label" 2>/dev/null)"
    daemon_pid="$(job_pid "$out")" || daemon_pid=""
    if [ -n "$daemon_pid" ] && job_running "$out" && [ -S "$daemon_socket" ] && pid_alive "$daemon_pid"; then
      sleep 2
      daemon_snapshot_stable && return 0
    fi
    sleep 1
  done
  return 1
}

capture_stopping_daemon_pid() {
  stopping_daemon_pid="$(job_pid "$(launchctl print "system/$daemon_label" 2>/dev/null)")" ||
    stopping_daemon_pid=""
}

daemon_stopped() {
  pid_alive "$stopping_daemon_pid" && return 1
  ! launchctl print "system/$daemon_label" >/dev/null 2>&1
}

stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout "system/$daemon_label" 2>/dev/null ||
    launchctl unload -w "$daemon_plist" 2>/dev/null
  for _ in $(/usr/bin/seq 1 30); do
    if daemon_stopped; then
      sleep 2
      daemon_stopped && return 0
    fi
    sleep 1
  done
  return 1
}

write_new_plists() {
  local writer
  "$new_service" --write-plists >"$plist_writer_log" 2>&1 &
  writer=$!
  for _ in $(/usr/bin/seq 1 60); do
    if ! kill -0 "$writer" 2>/dev/null; then
      wait "$writer"
      return
    fi
    sleep 1
  done
  kill -TERM "$writer" 2>/dev/null
  sleep 1
  kill -KILL "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  return 124
}

# Reached only through the exit handler, which shellcheck does not follow.
# shellcheck disable=SC2317
restore_old_bundle() {
  [ "$bundle_swapped" = 1 ] || return 0
  if [ ! -d "$backup" ] || [ -L "$backup" ]; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  # One exchange puts the old bundle back with no moment of nothing installed; the
  # two moves below remain for a new program that cannot do it.
  if [ -d "$installed_app" ] && [ ! -L "$installed_app" ] &&
    "$installed_app/Contents/MacOS/service" --exchange-bundles "$backup" "$installed_app" 2>/dev/null; then
    rm -rf "$backup" 2>/dev/null
    bundle_swapped=0
    return 0
  fi
  if [ -e "$installed_app" ] || [ -L "$installed_app" ]; then
    if [ -e "$failed_bundle" ] || [ -L "$failed_bundle" ] || ! mv "$installed_app" "$failed_bundle"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv "$backup" "$installed_app"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if [ ! -e "$installed_app" ] && [ ! -L "$installed_app" ]; then
      mv "$failed_bundle" "$installed_app" 2>/dev/null
    fi
    return 1
  fi
  rm -rf "$failed_bundle" 2>/dev/null
  bundle_swapped=0
  return 0
}

load_daemon() {
  launchctl load -w "$daemon_plist" 2>/dev/null ||
    launchctl bootstrap system "$daemon_plist" 2>/dev/null
}

# shellcheck disable=SC2317
rollback_transaction() {
  [ "$rollback_done" = 0 ] || return 0
  rollback_done=1
  restore_failed=0
  stop_daemon || restore_failed=1
  capture_stopping_agent_pids || restore_failed=1
  stop_agents || restore_failed=1
  restore_old_bundle || restore_failed=1
  cp "$saved_daemon_plist" "$daemon_plist" || restore_failed=1
  cp "$saved_agent_plist" "$agent_plist" || restore_failed=1
  touch "$failure_marker" || restore_failed=1
  load_daemon || restore_failed=1
  daemon_ready || restore_failed=1
  bootstrap_agents || restore_failed=1
  agent_ready || restore_failed=1
  if [ "$restore_failed" = 0 ]; then
    if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
      restore_failed=1
    fi
  fi
  if [ "$restore_failed" = 1 ]; then
    log "[root-update] CRITICAL: rollback restoration failed"
  else
    log "[root-update] Rollback daemon and agents verified healthy"
  fi
  rm -f "$running_mark"
}

# --- main sequence

trap rollback_transaction EXIT
printf '%s\n' "$$" > "$running_mark" 2>/dev/null

for uid in "${session_uids[@]}"; do
  mapfile -t pids < <(candidates "$uid")
  for pid in "${pids[@]}"; do
    if is_window_process "$pid"; then
      gui_uids+=("$uid")
      break
    fi
  done
done

if ! capture_agent_snapshot; then
  log "[root-update] old LaunchAgent readiness check failed before shutdown"
  exit 1
fi
capture_stopping_agent_pids

if ! stop_daemon; then
  log "[root-update] daemon did not stop before bundle swap"
  exit 1
fi
if ! stop_agents; then
  log "[root-update] old LaunchAgent did not stop before bundle swap"
  exit 1
fi
if ! stop_user_bundle_processes; then
  log "[root-update] Korvane GUI process did not stop before bundle swap"
  exit 1
fi

if [ -e "$swap_copy" ] || [ -L "$swap_copy" ]; then
  log "[root-update] staged bundle path already exists, aborting"
  exit 1
fi
if ! ditto "$staged_app" "$swap_copy" 2>/dev/null; then
  log "[root-update] ditto failed, aborting update"
  rm -rf "$swap_copy"
  exit 1
fi
staged_ok=1
[ -d "$swap_copy/Contents/MacOS" ] || staged_ok=0
for file in "Contents/MacOS/$product" Contents/MacOS/service Contents/Info.plist; do
  if [ ! -f "$swap_copy/$file" ] || [ -L "$swap_copy/$file" ]; then
    staged_ok=0
  fi
done
if [ "$staged_ok" != 1 ]; then
  log "[root-update] staged bundle validation failed, aborting"
  rm -rf "$swap_copy"
  exit 1
fi

# The copy is made root-owned and closed to others before it is moved in, so the
# install path never holds an unhardened bundle.
if ! chown -R root:wheel "$swap_copy" || ! chmod -R go-w "$swap_copy"; then
  log "[root-update] chown failed, restoring backup"
  rm -rf "$swap_copy"
  exit 1
fi
xattr -r -d com.apple.quarantine "$swap_copy" >/dev/null 2>&1
for path in "$swap_copy" "$swap_copy/Contents" "$swap_copy/Contents/MacOS" \
  "$swap_copy/Contents/MacOS/service" "$swap_copy/Contents/MacOS/$product"; do
  if ! chown root:wheel "$path" || ! chmod 755 "$path"; then
    log "[root-update] hardening failed, restoring backup"
    rm -rf "$swap_copy"
    exit 1
  fi
done

# One atomic exchange: the install path holds the old bundle or the new one, never
# neither. The new program does it (the shell has no such call).
if ! "$swap_copy/Contents/MacOS/service" --exchange-bundles "$swap_copy" "$installed_app" 2>/dev/null; then
  log "[root-update] replacement mv failed, restoring backup"
  rm -rf "$swap_copy"
  exit 1
fi
if ! mv "$swap_copy" "$backup"; then
  log "[root-update] backup mv failed, aborting"
  # The old bundle goes back in place; nothing else was changed yet.
  "$installed_app/Contents/MacOS/service" --exchange-bundles "$swap_copy" "$installed_app" 2>/dev/null
  exit 1
fi
bundle_swapped=1

if ! write_new_plists; then
  log "[root-update] CRITICAL: new binary failed to write plists"
  cat "$plist_writer_log" >> "$log_file" 2>/dev/null
  exit 1
fi
log "[root-update] Plist definitions written by new binary"

if ! load_daemon; then
  log "[root-update] CRITICAL: daemon reload failed, restoring backup"
  exit 1
fi
if ! daemon_ready; then
  log "[root-update] CRITICAL: daemon failed readiness check, restoring"
  exit 1
fi
if ! bootstrap_agents || ! agent_ready; then
  log "[root-update] CRITICAL: agent bootstrap failed, rolling back"
  exit 1
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
  log "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
  exit 1
fi

# --- commit
rollback_done=1
bundle_swapped=0
if ! rm -rf "$backup"; then
  log "[root-update] WARNING: committed update but could not remove backup"
fi
for uid in "${gui_uids[@]}"; do
  launchctl asuser "$uid" /usr/bin/open -a "$installed_app" >/dev/null 2>&1
done
log "[root-update] Done!"
rm -f "$running_mark"
rm -rf "$staging"
exit 0
