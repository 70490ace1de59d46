#include "bridge/page_bridge.h"

// The process namespace: a page ends or restarts the application through its exit path.
namespace corvanta::bridge {

void register_process_operations(PageBridge& bridge) {
  bridge.set_operation("plugin:process|exit",
                       Operation([](const Invocation& call, platform::BridgeReply reply) {
                         auto code = optional_int32_arg(call.args, "code");
                         if (!code) return reply(std::unexpected(code.error()));
                         // The page hears back before the exit path starts; the reply cannot
                         // outlive the loop.
                         reply(std::string("null"));
                         call.app.request_exit(code->value_or(0));
                       }));
  bridge.set_operation("plugin:process|restart",
                       Operation([](const Invocation& call, platform::BridgeReply reply) {
                         reply(std::string("null"));
                         call.app.request_relaunch();
                       }));
}

}  // namespace corvanta::bridge
