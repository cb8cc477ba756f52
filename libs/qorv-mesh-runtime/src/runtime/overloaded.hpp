// One visitor out of several lambdas, for the runtime's std::visit routing.
#pragma once

namespace qorv::mesh {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace qorv::mesh
