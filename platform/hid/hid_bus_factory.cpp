/*
 * Turns a socket argument or environment settings into a ready HidBus, built in layers: a backend,
 * device locking around the hidapi and socket backends, then optional tracing outermost. Failures
 * found here come back as an error text with a null bus. Further backends sit by prefix in one
 * mutex-guarded map and must be registered before the choice is made. The clock helpers match a
 * bus with an event loop that can wait on it.
 */
#include "platform/hid/hid_bus_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/clock/event_loop.h"

#include "platform/clock/time_source.h"
#include "platform/hid/device_lock.h"
#include "platform/hid/hidapi_bus.h"
#include "platform/hid/sim_client_bus.h"
#include "platform/hid/trace_bus.h"

namespace tavrin {

int64_t ProgramMilliseconds() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

namespace {
std::mutex gBackendsMutex;
// Built on first use, so a registration during another file's static initialisation finds a live
// map. Callers hold gBackendsMutex.
std::map<std::string, HidBackendMaker>& Backends() {
  static std::map<std::string, HidBackendMaker> backends;
  return backends;
}
}  // namespace

void RegisterHidBackend(const std::string& prefix, HidBackendMaker maker) {
  std::lock_guard lock(gBackendsMutex);
  Backends()[prefix] = std::move(maker);
}

// A bus clock that is not virtual gets the plain loop too.
std::unique_ptr<EventLoop> MakeLoopFor(HidBus& bus) {
  if (TimeSource* t = bus.Clock(); t && t->IsVirtual()) return std::make_unique<SharedClockEventLoop>(*t);
  return std::make_unique<PlainEventLoop>();
}

HidBusChoice ChooseHidBus(const std::optional<std::string>& simSocket,
                          std::function<int64_t()> clock) {
  HidBusChoice choice;
  std::string backend;
  if (simSocket) {
    backend = "sim:" + *simSocket;
  } else if (const char* env = std::getenv("TAVRIN_HID"); env && *env) {
    backend = env;
  } else {
    backend = "hidapi";
  }
  // "hid" is the name the help texts give the hardware backend; both are taken.
  if (backend == "hidapi" || backend == "hid") {
    if (!HidapiAvailable()) {
      choice.error = "the hidapi library (libhidapi-hidraw.so.0) is not installed";
      return choice;
    }
    // With an empty prefix the lock key is the bare path, so DeviceLock::Take sees "/dev/" and
    // locks the node itself.
    choice.bus = MakeLockingBus(MakeHidapiBus(), "");
  } else if (backend.rfind("sim:", 0) == 0 && backend.size() > 4) {
    const std::string socket = backend.substr(4);
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) {
      choice.error = "no tavrin-devsim socket at " + socket + ": " + std::strerror(errno);
      return choice;
    }
    if (!S_ISSOCK(st.st_mode)) {
      choice.error = socket + " is not a socket (tavrin-devsim --socket makes one)";
      return choice;
    }
    // The absolute path gives programs started in different folders the same key: "x.sock" opened
    // from /run yields "sim:/run/x.sock#" plus the device path.
    choice.bus = MakeLockingBus(MakeSimClientBus(socket), "sim:" + std::filesystem::absolute(socket).string() + "#");
  } else {
    HidBackendMaker maker;
    std::string argument, names = "\"hidapi\" (or \"hid\"), \"sim:<socket path>\"";
    {
      std::lock_guard lock(gBackendsMutex);
      for (auto& [prefix, m] : Backends()) {
        names += ", \"" + prefix + "<name or file>\"";
        // The map is sorted, so when several prefixes match, the longest comes last and wins. A
        // bare prefix with nothing after it does not match.
        if (backend.rfind(prefix, 0) == 0 && backend.size() > prefix.size()) {
          maker = m;
          argument = backend.substr(prefix.size());
        }
      }
    }
    if (!maker) {
      choice.error = "TAVRIN_HID must be " + names + ", not \"" + backend + "\"";
      return choice;
    }
    // Runs on a copy after the mutex is released, so a maker may itself register a backend without
    // deadlock. Its whole result, error included, replaces choice.
    choice = maker(argument);
    if (!choice.bus) return choice;
  }
  if (const char* trace = std::getenv("TAVRIN_TRACE"); trace && *trace) {
    // Stamped with the bus's own clock when it has one: on an in-process simulator the run's
    // pauses pass in virtual time, and the trace must show them.
    if (!clock) {
      if (TimeSource* own = choice.bus->Clock()) {
        clock = [own] { return own->NowMs(); };
      } else {
        clock = ProgramMilliseconds;
      }
    }
    std::string why;
    auto sink = std::make_shared<TraceSink>(trace, clock, &why);
    if (!sink->Ok()) {
      choice.bus.reset();
      choice.error = std::string("Cannot open the trace file ") + trace + ": " + why;
      return choice;
    }
    choice.bus = MakeTracingBus(std::move(choice.bus), sink);
  }
  return choice;
}

// The identity test comes first so that a shared virtual clock passes. A null bus clock passes
// only with a loop on real time.
std::string CheckBusClock(HidBus& bus, TimeSource& loopClock) {
  TimeSource* busClock = bus.Clock();
  if (busClock == &loopClock) return {};
  if (loopClock.IsVirtual()) {
    return "a loop on virtual time needs the in-process simulator on the same clock; this "
           "device backend waits on another clock and would stop virtual time";
  }
  if (busClock && busClock->IsVirtual()) {
    return "this simulated bus runs on virtual time and only moves with its own clock";
  }
  return {};
}

}  // namespace tavrin
