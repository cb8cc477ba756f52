// The mesh I/O thread stopped while the port-mapping driver waits on a
// gateway call: the call ends before stop() returns, and the driver waiting
// on it goes with the thread's object, never later on the helper thread (which
// would resume it through an executor whose context is gone).
#include <gtest/gtest.h>

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qorv-mesh-runtime/runtime/io_thread.hpp"
#include "quorvane-portmap/driver.hpp"

namespace qorv::mesh {
namespace {

using namespace std::chrono_literals;

// What the test and the gateway call see of each other.
struct StallTrace {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool returned = false;
  bool protocol_gone = false;

  void mark(bool StallTrace::*flag) {
    {
      std::lock_guard l(mu);
      this->*flag = true;
    }
    changed.notify_all();
  }
  bool wait_for(bool StallTrace::*flag) {
    std::unique_lock l(mu);
    return changed.wait_for(l, 60s, [&] { return this->*flag; });
  }
  bool is(bool StallTrace::*flag) {
    std::lock_guard l(mu);
    return this->*flag;
  }
};

// A gateway whose request blocks until the I/O thread's executor has been
// stopped, so that its answer comes back in the middle of the stop.
class StallingGateway final : public portmap::PortMapProtocol {
 public:
  StallingGateway(std::shared_ptr<StallTrace> trace, boost::asio::io_context* context)
      : trace_(std::move(trace)), context_(context) {}
  ~StallingGateway() override { trace_->mark(&StallTrace::protocol_gone); }
  portmap::PortMapKind kind() const override { return portmap::PortMapKind::Pcp; }
  std::expected<portmap::PortMapping, portmap::PortMapError> request_mapping(
      std::uint16_t, std::chrono::seconds, const std::optional<portmap::PortMapping>&) override {
    trace_->mark(&StallTrace::entered);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!context_->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    trace_->mark(&StallTrace::returned);
    return std::unexpected(portmap::PortMapError::timeout);
  }
  std::expected<void, portmap::PortMapError> release_mapping(const portmap::PortMapping&) override { return {}; }

 private:
  std::shared_ptr<StallTrace> trace_;
  boost::asio::io_context* context_;
};

TEST(MeshIoThread, AStopDuringAGatewayCallWaitsForTheCallAndTakesTheDriverWithIt) {
  auto io = MeshIoThread::start();
  ASSERT_TRUE(io);
  auto trace = std::make_shared<StallTrace>();
  auto* context = &io->context();
  auto make = [trace, context] {
    portmap::ProtocolList l;
    l.push_back(std::make_unique<StallingGateway>(trace, context));
    return l;
  };
  // Only the task holds its queue, as after the runtime dropped its share.
  portmap::start_port_map_task(*context, io->blocking(), 41000, std::make_shared<portmap::PortMapSlot>(), make);
  ASSERT_TRUE(trace->wait_for(&StallTrace::entered));

  io->stop();
  EXPECT_TRUE(trace->is(&StallTrace::returned)) << "stop() returned while a gateway call was still running";
  EXPECT_FALSE(trace->is(&StallTrace::protocol_gone));
  io.reset();
  EXPECT_TRUE(trace->is(&StallTrace::protocol_gone)) << "the driver outlived the I/O thread's object";
}

// A handler that throws is logged and the thread goes on running the
// executor: what is posted after it still runs.
TEST(MeshIoThread, AHandlerThatThrowsLeavesTheExecutorRunning) {
  auto io = MeshIoThread::start();
  ASSERT_TRUE(io);
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  io->post([] { throw std::runtime_error("a bridge's handler failed"); });
  io->post([&] {
    std::lock_guard l(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return ran; }));
  l.unlock();
  io->stop();
}

}  // namespace
}  // namespace qorv::mesh
