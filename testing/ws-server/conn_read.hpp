// Conn::read (see conn.hpp): one whole message at a time, handed to the
// session.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>

#include "conn.hpp"

namespace qorv::testing::detail {

template <typename WsStream>
void Conn<WsStream>::read() {
  auto self = this->shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
    if (ec) return self->end();
    std::string data = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (!self->session_->message(std::move(data), self->ws_.got_binary())) {
      self->end();
      self->drop();
      return;
    }
    self->read();
  });
}

}  // namespace qorv::testing::detail
