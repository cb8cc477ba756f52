// Presents a ByteStream as the synchronous stream Boost.Beast expects. The
// deadline of the current operation is set before each Beast call; the
// transport error of a failed read or write is kept, because Beast only
// passes an error code through.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include <string>

#include "qorv-transport/stream.hpp"

namespace qorv::transport::detail {

class BeastStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // `io` serves only Beast types that insist on an executor; nothing runs on it.
  BeastStream(ByteStream& stream, boost::asio::io_context& io) : stream_(&stream), io_(&io) {}

  executor_type get_executor() noexcept { return io_->get_executor(); }

  void set_deadline(Deadline d) { deadline_ = d; }
  std::optional<TransportError> take_error() {
    auto e = std::move(error_);
    error_.reset();
    return e;
  }
  ByteStream& stream() { return *stream_; }
  // While set, every byte read is also appended here (to see what a
  // Beast operation consumed when it does not hand it back).
  void set_capture(std::string* capture) { capture_ = capture; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = stream_->read_some({static_cast<std::uint8_t*>(b.data()), b.size()}, deadline_);
      if (!n) {
        error_ = n.error();
        ec = boost::asio::error::fault;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      if (capture_) capture_->append(static_cast<const char*>(b.data()), *n);
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = stream_->write_all({static_cast<const std::uint8_t*>(b.data()), b.size()}, deadline_);
      if (!r) {
        error_ = r.error();
        ec = boost::asio::error::fault;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ByteStream* stream_;
  std::string* capture_ = nullptr;
  boost::asio::io_context* io_;
  Deadline deadline_ = kNoDeadline;
  std::optional<TransportError> error_;
};

// Beast's WebSocket closing handshake ends with a teardown of the layer
// below (found by argument-dependent lookup): ours ends the sending
// direction and leaves the rest to the stream's owner.
inline void teardown(boost::beast::role_type, BeastStream& stream, boost::system::error_code& ec) {
  stream.stream().shutdown_send();
  ec = {};
}

}  // namespace qorv::transport::detail
