/*
 * Keeps the UDP policy state. This covers whether UDP is held as policed and until when, what the
 * v6 family's last result was, and which family and address pairs were memorised. verdict() turns
 * a recorded loss into a policed hold and a UdpPoliced action. restart() reloads settings and
 * forgets the loss and the memo.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

QlinkUdpPolicy::QlinkUdpPolicy(const QlinkOptions& options)
    : policed_(options.policed_until.has_value()),
      policed_until_(options.policed_until),
      window_end_(options.window_end) {}

void QlinkUdpPolicy::verdict(LinkTime now, QlinkActionQueue& actions) {
  if (!lost_) return;
  lost_ = false;
  LinkTime hold = kFirstHold;
  // A first verdict outside an active window holds for 1 h and opens a 1-day window. A verdict
  // while already policed, or inside the window, holds for a full day.
  if (!policed_ && !(window_end_ && now < *window_end_)) window_end_ = now + kDay;
  else hold = kDay;
  policed_ = true;
  policed_until_ = now + hold;
  actions.push(QlinkActionKind::UdpPoliced, 0, 0, 0, 0, hold);
}

void QlinkUdpPolicy::family_result(std::uint8_t path, const QlinkPath& p, bool carried, QlinkActionQueue& actions) {
  // Family 1 is treated as v6, and only a v6 result changes what family_first prefers.
  const bool v6 = p.family == 1;
  actions.push(QlinkActionKind::UdpFamily, path, v6, carried);
  if (v6) v6_carried_ = carried;
}

bool QlinkUdpPolicy::family_first(const QlinkPath& a) const {
  if (!v6_carried_) return false;
  // With no v6 result, neither family is favoured. Otherwise family 1 is favoured if v6 carried
  // traffic, and family 0 if it did not.
  return *v6_carried_ ? a.family == 1 : a.family == 0;
}

bool QlinkUdpPolicy::tried(const QlinkPath& p) const {
  return std::ranges::any_of(memo_, [&](const auto& m) { return m.first == p.family && m.second == p.address; });
}

void QlinkUdpPolicy::memorise(const QlinkPath& p) {
  // Only UDP paths outside family 2 are memorised, and each family and address pair is stored
  // once.
  if (p.kind == RoadKind::Udp && p.family != 2 && !tried(p)) memo_.emplace_back(p.family, p.address);
}

void QlinkUdpPolicy::restart(const QlinkRestart& o) {
  if (!o.keep_policed) {
    policed_ = o.policed_until.has_value();
    policed_until_ = o.policed_until;
  }
  if (!o.keep_window) window_end_ = o.window_end;
  // A restart can replace the v6 result but never clears it.
  if (o.udp_v6_carried) v6_carried_ = o.udp_v6_carried;
  lost_ = false;
  memo_.clear();
}

}  // namespace qorv::quantum::device
