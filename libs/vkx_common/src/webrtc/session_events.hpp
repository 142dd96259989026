// What the event handlers of a WebRTC session decide on their own: the text of a
// local ICE candidate handed to the caller, and which remote data channel carries
// the session's frames.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace webrtc {

// {"candidate":"candidate:…","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null},
// compact. `candidate` is the attribute as the stack writes it, with or without
// its "candidate:" prefix.
std::string local_candidate_text(std::string_view candidate);

enum class ChannelChoice { Take, Refuse, Extra };

// A remote channel is used only when ordered and fully reliable (the frames'
// fragments are not numbered), and only the first such channel of a session:
// `taken` flips once, so of two arriving at once exactly one is taken. Logs the
// choice; a refused or extra channel is to be closed when it opens.
ChannelChoice choose_remote_channel(std::atomic<bool>& taken, std::string_view label, bool ordered,
                                    std::optional<unsigned> max_retransmits,
                                    std::optional<unsigned> max_packet_lifetime);

}  // namespace webrtc
