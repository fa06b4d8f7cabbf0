#pragma once
// Where a new connection's handlers run. The engine runs one io_context per thread and hands
// each accepted connection to the next of them in turn, so that all of a connection's handlers
// run on one thread: a connection whose completions could land on any thread of a shared pool
// pays a wake-up of another thread at almost every step (on the machines we measured, about a
// tenth of a millisecond each, several per new connection) and more CPU per byte relayed.
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace engine {

// Gives the executor for the next connection; inbounds make each connection's strand on it.
using ExecutorPicker = std::function<boost::asio::any_io_executor()>;

}  // namespace engine
