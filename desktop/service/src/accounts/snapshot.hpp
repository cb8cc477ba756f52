// Readings of the account snapshot answer, shared with the tests.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/stores.hpp"
#include "qorv-proto/account.hpp"

namespace qorv::service::accounts {

struct MeRead {
  proto::MeSnapshot snapshot;  // number_changed_at from the notices
  bool mesh_offered = false;   // the answer's "mesh" is an object
};
// None when the 2xx answer does not decode.
std::optional<MeRead> read_me_answer(std::string_view body);

// The stored number's last four letters and digits differ from the
// snapshot's "account_id_last4" (letter case aside). False without a
// readable store, a stored number or a last-four text, and while a number
// change is pending.
bool number_is_stale(const AccountStore* store, const proto::MeSnapshot& snapshot);

}  // namespace qorv::service::accounts
