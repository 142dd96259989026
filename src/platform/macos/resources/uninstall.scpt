-- Unloads the daemon and removes both launch definitions.
set daemon_path to "/Library/LaunchDaemons/com.pellund.Korvane_service.plist"
set agent_path to "/Library/LaunchAgents/com.pellund.Korvane_server.plist"
set sh to "launchctl unload -w " & daemon_path & " ; rm -f " & daemon_path & " " & agent_path
do shell script sh with prompt "Korvane wants to unload daemon" with administrator privileges
