#pragma once
// Runs one coroutine on a runtime strand and waits for its value (an exception is rethrown).
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "network/rpc/client.h"

namespace corvane::rpc::testing {

template <typename T>
T run(runtime::TaskRuntime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.make_strand(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace corvane::rpc::testing
