/*
 * Gives the CommandNumber of an engine command by visiting its variant: most alternatives map to
 * one fixed number, while switch and opaque commands carry their own.
 */
#include "qorv-engine/core.hpp"

namespace qorv::engine {

CommandNumber command_number(const EngineCommand& command) {
  struct Visitor {
    CommandNumber operator()(const RequestCommand&) const { return CommandNumber::request; }
    CommandNumber operator()(const CatalogCommand&) const { return CommandNumber::catalog; }
    CommandNumber operator()(const SwitchCommand& c) const { return c.number; }
    CommandNumber operator()(const ExchangeAnswerCommand&) const { return CommandNumber::exchange_answer; }
    CommandNumber operator()(const NetworkCommand&) const { return CommandNumber::network; }
    CommandNumber operator()(const TickCommand&) const { return CommandNumber::tick; }
    CommandNumber operator()(const StreamCommand&) const { return CommandNumber::stream; }
    CommandNumber operator()(const OpaqueCommand& c) const { return c.number; }
  };
  // Visitor has no fallback overload, so adding an alternative to EngineCommand without a case
  // here fails to compile.
  return std::visit(Visitor{}, command);
}

}  // namespace qorv::engine
