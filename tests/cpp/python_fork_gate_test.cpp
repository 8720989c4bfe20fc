// The fork gate: a fork waits for every GilRelease section in flight and holds
// new ones back until it is over; blocking I/O releases are not waited for.
// Checked over an embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "python/gil.h"
#include "test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test_support::run_with_deadline;

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(1ms);
}

// A thread that enters a GilRelease section, reports it and stays inside until
// `leave` is set.
std::thread section_thread(std::atomic<bool>& inside, const std::atomic<bool>& leave) {
  return std::thread([in = &inside, out = &leave] {
    py::GilAcquire gil;
    py::GilRelease nogil;
    in->store(true);
    wait_for(*out);
  });
}

TEST(ForkGate, DrainWaitsForTheSectionsInFlightAndHoldsNewOnesUntilReopened) {
  run_with_deadline(120s, [] {
    // The forking thread holds the GIL; here it lets the others run without
    // counting as a section itself.
    py::GilRelease main_io(py::blocking_io);
    std::atomic<bool> first_inside{false}, first_leave{false};
    std::thread first = section_thread(first_inside, first_leave);
    wait_for(first_inside);

    std::atomic<bool> drained{false};
    std::thread forker([&] {
      py::fork_gate::close_and_drain();
      drained.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(drained.load()) << "the drain ended while a section was running";
    first_leave.store(true);
    forker.join();
    first.join();
    EXPECT_TRUE(drained.load());

    std::atomic<bool> second_inside{false}, second_leave{true};
    std::thread second = section_thread(second_inside, second_leave);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_inside.load()) << "a section started while the gate was closed";
    py::fork_gate::reopen();
    second.join();
    EXPECT_TRUE(second_inside.load());
  });
}

TEST(ForkGate, BlockingIoReleasesAreNotWaitedFor) {
  run_with_deadline(120s, [] {
    py::GilRelease main_io(py::blocking_io);
    std::atomic<bool> inside{false}, leave{false};
    std::thread writer([&] {
      py::GilAcquire gil;
      py::GilRelease io(py::blocking_io);
      inside.store(true);
      wait_for(leave);
    });
    wait_for(inside);
    py::fork_gate::close_and_drain();  // returns although the writer is still out
    py::fork_gate::reopen();
    leave.store(true);
    writer.join();
  });
}

TEST(ForkGate, ChildResetOpensTheGate) {
  run_with_deadline(120s, [] {
    py::fork_gate::close_and_drain();
    py::fork_gate::reset_in_child();
    std::atomic<bool> inside{false}, leave{true};
    py::GilRelease main_io(py::blocking_io);
    section_thread(inside, leave).join();
    EXPECT_TRUE(inside.load());
  });
}

}  // namespace
}  // namespace kavrel
