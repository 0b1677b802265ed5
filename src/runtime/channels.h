#pragma once
// The channels tasks use to talk to each other, for tasks on the Asio runtime and for
// coroutines driven by an Env (the Raft core, the simulator) alike. All may be used from any
// thread; the data sits behind a mutex and a wake-up crosses threads through the waiter's own
// executor (runtime/wait_slot.h).
//
//  - Notify:     a single stored permit; notify_one() wakes one waiter or lets the next pass.
//  - OneShot:    one value from one sender to one receiver; a dropped sender is seen as "none".
//  - Watch:      the latest value of something; receivers wait for a change and read the newest.
//  - Broadcast:  every receiver sees every value, from a ring of fixed capacity; a receiver
//                that falls more than the capacity behind learns how many values it lost.
//  - Mailbox:    an unbounded multi-producer queue that notifies its consuming loop.
//  - Mpsc:       a bounded multi-producer queue for Asio tasks (Asio's concurrent_channel).
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/broadcast.h"
#include "runtime/mailbox.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/task_runtime.h"
#include "runtime/watch.h"

namespace corvane::runtime {

// A bounded queue of T for many producers and one consumer.
template <typename T>
using Mpsc = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace corvane::runtime
