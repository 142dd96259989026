-- Interactive update from a folder. Stops at the first failing step.
-- Parameters: daemon definition text, agent definition text, user name, caller's pid, source folder.
on run {daemon_plist, agent_plist, user, caller_pid, source}
	set daemon_path to "/Library/LaunchDaemons/com.pellund.Korvane_service.plist"
	set agent_path to "/Library/LaunchAgents/com.pellund.Korvane_server.plist"
	set app to "/Applications/Korvane.app"
	set sh to "set -e; test -d " & quoted form of source & "; "
	set sh to sh & "uid=$(id -u " & quoted form of user & "); "
	set sh to sh & "launchctl bootout gui/$uid " & agent_path & " || launchctl bootout user/$uid " & agent_path & " || launchctl unload -w " & agent_path & " || true; "
	set sh to sh & "launchctl unload -w " & daemon_path & " || true; "
	set sh to sh & "for p in $(pgrep -x Korvane); do [ \"$p\" = " & caller_pid & " ] || kill -9 \"$p\"; done; "
	set sh to sh & "rm -rf " & app & "; ditto " & quoted form of source & " " & app & "; "
	set sh to sh & "chown -R " & quoted form of user & ":staff " & app & "; xattr -r -d com.apple.quarantine " & app & " || true; "
	set sh to sh & "echo " & quoted form of daemon_plist & " > " & daemon_path & "; "
	set sh to sh & "echo " & quoted form of agent_plist & " > " & agent_path & "; "
	set sh to sh & "chown root:wheel " & daemon_path & " " & agent_path & "; "
	set sh to sh & "launchctl load -w " & daemon_path & "; "
	set sh to sh & "launchctl bootstrap gui/$uid " & agent_path & " || launchctl bootstrap user/$uid " & agent_path & " || launchctl load -w " & agent_path & "; "
	set sh to sh & "launchctl kickstart -k gui/$uid/com.pellund.Korvane_server || launchctl kickstart -k user/$uid/com.pellund.Korvane_server"
	do shell script sh with prompt "Korvane wants to update itself" with administrator privileges
end run
