// The pieces of the number change that the account snapshot shares.
#pragma once

#include <string>
#include <string_view>

#include "accounts/transport.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::service::accounts {

// What the backend says of a number without linking anything (a link
// preview): it knows it (with its "outcome" text, empty when unreadable),
// it does not know it (account_unknown), or it could not tell.
struct Preview {
  enum class Kind : std::uint8_t { known, account_unknown, failed };
  Kind kind = Kind::failed;
  std::string outcome;
};
Preview preview_link(const AccountEnv& env, const AccountContext& context, const std::string& number,
                     transport::Deadline deadline);

// The reply of a refused number change: NumberChange(Refused) for a
// merge_refused body naming a known reason (the retry time kept only for
// "rotations"), Error(cp.merge_refused) for one that does not, and the
// error body's code for any other refusal.
proto::Response read_account_status(std::string_view body);

}  // namespace qorv::service::accounts
