// The Raft core runs on the shared task and channel library: these are the
// names it uses from it.
#pragma once

#include "runtime/broadcast.h"
#include "runtime/env.h"
#include "runtime/lazy_task.h"
#include "runtime/mailbox.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace corvane::raft {

using runtime::BroadcastReceiver;
using runtime::BroadcastSender;
using runtime::CallbackAwaiter;
using runtime::Clock;
using runtime::Duration;
using runtime::Env;
using runtime::Instant;
using runtime::LazyTask;
using runtime::make_oneshot;
using runtime::Millis;
using runtime::Notify;
using runtime::OneShotReceiver;
using runtime::OneShotSender;
using runtime::sleep_for;
using runtime::sleep_until;
using runtime::spawn;
using runtime::WatchSender;
using runtime::yield_now;

}  // namespace corvane::raft
