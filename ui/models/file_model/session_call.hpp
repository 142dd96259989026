// What one core call of a file model needs of its session: the binding, the session id
// and the clock. A session that is gone fails the call as a read does.
#pragma once

#include <memory>

#include "models/file_model/file_session.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::file_model {

struct SessionCall {
  bridge::KorvaneImpl* bind;
  QUuid sessionId;
  TimerService* timers;
};

inline SessionCall callOf(const std::weak_ptr<FileSession>& session) {
  auto s = session.lock();
  if (!s || !s->core) throw ReadError("The session is gone");
  return {&s->core->ffiBind(), s->sessionId, s->timers};
}

}  // namespace korvane::file_model
