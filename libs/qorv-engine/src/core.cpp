#include "qorv-engine/core.hpp"

namespace qorv::engine {

std::uint8_t command_number(const EngineCommand& command) {
  struct Visitor {
    std::uint8_t operator()(const RequestCommand&) const { return 0; }
    std::uint8_t operator()(const CatalogCommand&) const { return 1; }
    std::uint8_t operator()(const SwitchCommand& c) const { return c.number; }
    std::uint8_t operator()(const ExchangeAnswerCommand&) const { return 12; }
    std::uint8_t operator()(const NetworkCommand&) const { return 13; }
    std::uint8_t operator()(const TickCommand&) const { return 14; }
    std::uint8_t operator()(const StreamCommand&) const { return 15; }
    std::uint8_t operator()(const OpaqueCommand& c) const { return c.number; }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace qorv::engine
