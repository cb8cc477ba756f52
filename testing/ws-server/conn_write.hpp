// Conn::write_next (see conn.hpp): the queue's first message; the next one
// follows when it is written.
#pragma once

#include "conn.hpp"

namespace qorv::testing::detail {

template <typename WsStream>
void Conn<WsStream>::write_next() {
  auto self = this->shared_from_this();
  ws_.binary(queue_.front().binary);
  ws_.async_write(boost::asio::buffer(queue_.front().data), [self](beast::error_code ec, std::size_t) {
    if (ec) return;
    self->queue_.pop_front();
    if (!self->queue_.empty()) self->write_next();
  });
}

}  // namespace qorv::testing::detail
