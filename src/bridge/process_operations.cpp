#include "bridge/page_operations.h"

// The process namespace: a page ends or restarts the application through its exit path. The page
// hears back before the exit path starts; the reply cannot outlive the loop.
namespace corvanta::bridge {

void process_exit(const Invocation& call, const ProcessExitArgs& args,
                  platform::BridgeReply reply) {
  reply(std::string("null"));
  call.app.request_exit(args.code.value_or(0));
}

void process_restart(const Invocation& call, const ProcessRestartArgs&,
                     platform::BridgeReply reply) {
  reply(std::string("null"));
  call.app.request_relaunch();
}

}  // namespace corvanta::bridge
