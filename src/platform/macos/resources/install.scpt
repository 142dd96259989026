-- Installs the launch definitions and the user's configuration for the daemon.
-- Parameters: daemon definition text, agent definition text, user name.
on run {daemon_plist, agent_plist, user}
	set daemon_path to "/Library/LaunchDaemons/com.pellund.Korvane_service.plist"
	set agent_path to "/Library/LaunchAgents/com.pellund.Korvane_server.plist"
	set prefs to "/Library/Preferences/com.pellund.Korvane/"
	set sh to "echo " & quoted form of daemon_plist & " > " & daemon_path & " && "
	set sh to sh & "echo " & quoted form of agent_plist & " > " & agent_path & " && "
	set sh to sh & "chown root:wheel " & daemon_path & " " & agent_path & " && "
	set sh to sh & "mkdir -p /var/root" & prefs & " && "
	set sh to sh & "cp -f " & quoted form of ("/Users/" & user & prefs & "Korvane.toml") & " /var/root" & prefs & " ; "
	set sh to sh & "cp -f " & quoted form of ("/Users/" & user & prefs & "Korvane2.toml") & " /var/root" & prefs & " ; "
	set sh to sh & "(launchctl bootout system " & daemon_path & " || launchctl unload -w " & daemon_path & ") ; "
	set sh to sh & "launchctl bootstrap system " & daemon_path & " || launchctl load -w " & daemon_path
	do shell script sh with prompt "Korvane wants to install daemon and agent" with administrator privileges
end run
