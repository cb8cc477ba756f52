// Which host the sync socket dials through the control plane's fronts: the
// sync host of the first usable front that names one, within the ladder's
// number of usable fronts.
#include <gtest/gtest.h>

#include "mesh/fronting.hpp"
#include "qorv-core/build_config.hpp"

namespace {

namespace bc = qorv::build_config;
using qorv::client::Catalog;
using qorv::client::Front;
using qorv::service::mesh::fronted_sync_host_in;

std::string on_front(const std::string& label) { return label + "." + std::string(bc::fronting_domains[0]); }

// A usable front (its api and sess hosts are fronting hosts) with the given
// sync host, or an unusable one.
Front front(std::optional<std::string> sync, bool usable = true) {
  Front f;
  f.id = "f";
  f.api = usable ? on_front("api") : "api.example.org";
  f.sess = on_front("sess");
  f.sync = std::move(sync);
  return f;
}

TEST(FrontedSyncHost, TheFirstUsableFrontWithASyncHostWithinTheLadder) {
  EXPECT_EQ(fronted_sync_host_in(nullptr), std::nullopt);
  Catalog catalog;
  EXPECT_EQ(fronted_sync_host_in(&catalog), std::nullopt);

  // Unusable fronts are skipped and do not count; a front without a sync
  // host, or with one that is no fronting host, is passed over.
  catalog.fronts = {front(on_front("unusable"), false), front(std::nullopt), front("sync.example.org"),
                    front(on_front("sync1")), front(on_front("sync2"))};
  EXPECT_EQ(fronted_sync_host_in(&catalog), on_front("sync1"));

  // Eight usable fronts without one end the walk.
  catalog.fronts.assign(8, front(std::nullopt));
  catalog.fronts.push_back(front(on_front("ninth")));
  EXPECT_EQ(fronted_sync_host_in(&catalog), std::nullopt);
  catalog.fronts.erase(catalog.fronts.begin());
  EXPECT_EQ(fronted_sync_host_in(&catalog), on_front("ninth"));
}

}  // namespace
