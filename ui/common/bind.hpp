// Binds an observable to whatever shows it: `fn` runs now and on every change, with the
// value of an Rx or with the observable itself (lists, maps). The connection has `context`
// (as a rule the widget) as its context, so it ends when the widget is destroyed, and it
// ends with the observable too.
#pragma once

#include <QObject>

#include <concepts>
#include <utility>

#include "common/observable.hpp"

namespace korvane {

template <typename R, typename F>
  requires std::derived_from<R, Notifier>
QMetaObject::Connection bind(R& rx, const QObject* context, F fn) {
  auto apply = [&rx, fn = std::move(fn)]() mutable {
    if constexpr (requires { fn(rx.value()); })
      fn(rx.value());
    else
      fn(rx);
  };
  apply();
  return rx.listen(context, std::move(apply));
}

}  // namespace korvane
