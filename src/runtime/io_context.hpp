#pragma once
// For the few network translation units only: the worker pool's Asio io_context, so that Asio and
// Beast code runs on the same threads as the tasks. Do not include this from widely used headers.
namespace boost::asio {
class io_context;
}
namespace ulo::rt {
boost::asio::io_context& io_context();
}
