// Readiness and stopping notices to the service manager over the datagram
// socket named by NOTIFY_SOCKET.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace qorv::service {

// Sends `state` to the socket named by `socket_name` ("@name" for an
// abstract address, else a path). An empty name sends nothing.
std::expected<void, std::error_code> notify_socket_send(std::string_view socket_name, std::string_view state);

// Reads NOTIFY_SOCKET and sends `state`; a failure is logged as a warning.
void sd_notify(std::string_view state);

}  // namespace qorv::service
