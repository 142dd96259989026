// The peer record and the peer tabs as the shell's helpers read them.
#pragma once

#include <QString>

namespace korvane {

enum class PeerTabIndex { recent, fav, lan, ab, group };

struct Peer {
  QString id;
  QString hostname;
  QString username;
  QString alias;
  QString note;
  QString password;
};

}  // namespace korvane
