// The device list's readings of caller input and backend answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qorv-core/json.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::service::accounts {

// The name a device without a nickname is shown by.
std::string_view device_display_name(std::string_view platform);
// 64 hex digits, either case.
bool is_device_id(std::string_view text);
// The rows of a 2xx answer of the device list, `own_id` marking this device;
// none when the answer does not decode. A row's mesh facts that do not
// decode are dropped, not an error.
std::optional<proto::DevicesPage> read_devices_page(std::string_view body, std::string_view own_id);
// The body of a page request; none for a cursor of 513 bytes or more.
std::optional<core::Json> devices_page_body(const proto::DevicesQuery& query);
// The reply of a removal answer (404 without an error code: not available).
proto::Response removal_reply(std::uint16_t status, std::string_view body);

}  // namespace qorv::service::accounts
