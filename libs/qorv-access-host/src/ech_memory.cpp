/*
 * Chooses which ECH configuration a dial offers and records what a rejection taught. A host's
 * cached list comes first, then the catalogue value, but only when the cache allows it.
 */
#include "qorv-access-host/ech_memory.hpp"

#include "qorv-core/encoding.hpp"

namespace qorv::accesshost {

std::optional<std::string> choose_ech(const transport::HostCache& cache, std::string_view host,
                                      const std::optional<std::string>& catalogue, std::int64_t now) {
  if (auto list = cache.lookup(host, now)) return core::base64_encode(*list);
  if (catalogue && cache.should_resolve(*catalogue, now)) return catalogue;
  return std::nullopt;
}

void learn_ech(transport::HostCache& cache, std::string_view host, const std::optional<std::string>& offered,
               const DialError& error, std::int64_t now) {
  // A rejection without a list marks only a name that was actually offered; if nothing was
  // offered, nothing is marked.
  if (error.ech == EchOutcome::rejected_with_list)
    cache.insert(host, error.retry_list, now);
  else if (error.ech == EchOutcome::rejected_without_list && offered)
    cache.mark_name(*offered);
}

}  // namespace qorv::accesshost
