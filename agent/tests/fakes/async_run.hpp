#pragma once
// Runs a coroutine to completion on a fresh io_context, for tests.
#include <chrono>
#include <exception>
#include <optional>

#include "async.hpp"

namespace fakes {

template <class T>
T run(agent::asio::io_context& io, agent::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  agent::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  while (!result && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(agent::asio::io_context& io, agent::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  agent::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

// Runs what a test left behind (detached work such as a probe still on the blocking pool) until
// nothing is left, so that none of it completes into the context after it is destroyed, where a
// later context at the same address would take its completion for its own.
inline void drain(agent::asio::io_context& io, std::chrono::seconds limit = std::chrono::seconds(15)) {
  io.restart();
  io.run_for(limit);
}

}  // namespace fakes
