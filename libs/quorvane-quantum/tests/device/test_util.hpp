#pragma once

#include <sodium.h>

#include <string>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device::testing {

inline Key32 random_key() {
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

inline Key32 public_of(const Key32& priv) {
  Key32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

// A device without a TUN interface or workers: enough for the peer table,
// the route table and the set request.
inline std::unique_ptr<Device> bare_device() {
  auto d = std::make_unique<Device>();
  d->name = "bare";
  d->main_queue = *EventPoll::create();
  d->local_indexes.generator = IndexGenerator(0x123456, 0x654321);
  d->route_table.store(std::make_shared<const RouteTable>());
  d->data_path = std::make_shared<DataPath>();
  d->tun = std::make_shared<TunInterface>(TunInterface{nullptr, 1420});
  return d;
}

}  // namespace qorv::quantum::device::testing
