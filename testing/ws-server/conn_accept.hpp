// Conn::accept (see conn.hpp): the upgrade; reading starts once it is done.
#pragma once

#include "conn.hpp"

namespace qorv::testing::detail {

template <typename WsStream>
void Conn<WsStream>::accept() {
  auto self = this->shared_from_this();
  ws_.async_accept([self](beast::error_code ec) {
    if (ec) return;
    self->session_ = self->make_(self);
    self->session_->opened();
    self->read();
  });
}

}  // namespace qorv::testing::detail
