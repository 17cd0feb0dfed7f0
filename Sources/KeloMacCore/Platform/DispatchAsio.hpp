#pragma once

// For owners of sockets and other asio objects that must run on a queue's strand.
// A standard header first: asio chooses its allocation functions from the standard library's
// configuration, and every translation unit must choose the same ones.
#include <cstddef>

#include <asio.hpp>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

using DispatchStrand = asio::strand<asio::io_context::executor_type>;

// The shared io_context (its thread pool is started on first use).
asio::io_context& dispatchIoContext();

// The queue's strand; copies of a strand serialise with the original.
DispatchStrand dispatchStrand(const DispatchQueue& queue);

}  // namespace velmora
