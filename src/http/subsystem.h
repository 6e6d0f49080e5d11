// A part of the program that joins start-up with one registration: its routes and incoming
// UI events, its action types, and the threads it owns. The list of subsystems, in start
// order, is in app/subsystems.cpp; App installs them at load time, starts
// them in the main sequence and stops them in reverse order.
//
//   class ClockSubsystem : public Subsystem {
//    public:
//     const char* name() const override { return "clock"; }
//     void install(Runtime& rt, RouteTable& routes) override {
//       routes.add("GET", "/api/clock", [&rt](const HttpRequest&) { ... });
//     }
//     void start() override { thread_ = std::jthread(...); }
//     void stop() override { thread_ = {}; }  // requests the stop and joins
//    private:
//     std::jthread thread_;
//   };
//
// Thread contract: install, start, stop_intake and stop are called on the main thread, in
// that order; start only in the instance that serves (not when another instance answered).
// The program stops in this order: the server takes no more requests, every subsystem's
// stop_intake runs, the runtime's background tasks are joined, the subsystems stop in
// reverse order, the request threads end, and the subsystems are destroyed in reverse
// order. stop must also be safe when start never
// ran, and must join every thread start began: the runtime, the deck and the route table
// are destroyed after it returns.
#pragma once

namespace tavro {

struct Runtime;
class RouteTable;

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  virtual const char* name() const = 0;
  // Load-time set-up: routes, incoming UI events and action types. No threads yet.
  virtual void install(Runtime& rt, RouteTable& routes) = 0;
  // Main sequence: the subsystem's long-running threads.
  virtual void start() {}
  // The first step of the program's stop, taken by every subsystem before any stops: take
  // no more work from outside (the deck's touches) and wait for what is under way to end.
  virtual void stop_intake() {}
  // Ends the subsystem's threads and drops its registrations (action handlers, hooks).
  virtual void stop() {}
};

}  // namespace tavro
