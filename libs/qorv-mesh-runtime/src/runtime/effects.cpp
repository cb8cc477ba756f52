/*
 * Holds the runtime's effects and outputs. Engine text becomes an EngineText effect unless it was
 * refused, and outputs pop in FIFO order. take_engine_config_lines pulls every engine text out of
 * the effect queue and leaves the other effects in their order.
 */
#include "qorv-mesh-runtime/runtime/effects.hpp"

#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kEffectsTarget = "qorv::net::link";
}  // namespace

void EffectQueue::engine_text(std::optional<std::string> text) {
  // A refused text queues nothing, so the engine keeps the last text it accepted.
  if (!text) {
    QORV_WARN(kEffectsTarget, "mesh: a peer's engine text was refused; the engine keeps what it had",
              {"code", to_string(MeshError::engine_refused)});
    return;
  }
  effect(fx::EngineText{std::move(*text)});
}

std::optional<MeshOutput> EffectQueue::pop_output() {
  if (outputs_.empty()) return std::nullopt;
  MeshOutput o = std::move(outputs_.front());
  outputs_.pop_front();
  return o;
}

std::vector<std::string> EffectQueue::take_engine_config_lines() {
  std::vector<std::string> texts;
  std::deque<MeshEffect> rest;
  for (auto& e : effects_) {
    if (auto* t = std::get_if<fx::EngineText>(&e))
      texts.push_back(std::move(t->text));
    else
      rest.push_back(std::move(e));
  }
  effects_ = std::move(rest);
  return texts;
}

void raise_notice(NoticeBoard& board, EffectQueue& queue, std::int64_t now_secs, Notice n) {
  // The notice board decides, from the notice and the time, whether it is raised; a notice it
  // refuses queues nothing.
  if (board.admit(n, now_secs)) queue.effect(out::NoticeOut{std::move(n)});
}

}  // namespace qorv::mesh
