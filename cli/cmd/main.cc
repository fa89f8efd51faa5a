// quzel: connects an AI agent's MCP client to the Quzel desktop application.

#include <string>
#include <string_view>
#include <vector>

#include "httpc/global_init.h"
#include "relay/lifecycle.h"
#include "version/version.h"

namespace {

constexpr std::string_view bannerLogo =
    "  ███████\n"
    "███     ███\n"
    "███     ███\n"
    "███    ████\n"
    "  ██████████";

constexpr std::string_view usageHead = "\n";
constexpr std::string_view usageTail =
    "\n\nQuzel CLI\n\nUsage:\n  quzel <command>\n\nCommands:\n"
    "  mcp    Start the MCP stdio relay\n\nOptions:\n"
    "  -h, --help     Show help\n  -v, --version  Show version\n\n";

void writeAll(int fd, std::string_view text) { quzel::relay::writeStandardStream(fd, text); }

void printUsage() {
  std::string usage;
  usage.append(usageHead).append(bannerLogo).append(usageTail);
  writeAll(1, usage);
}

}  // namespace

int main(int argc, char** argv) {
  quzel::relay::holdTerminationRequests();
  const std::vector<std::string> arguments = quzel::relay::commandArguments(argc, argv);
  const std::string_view command = arguments.empty() ? std::string_view() : arguments[0];
  if (arguments.empty() || command == "-h" || command == "--help") {
    printUsage();
    return 0;
  }
  if (command == "-v" || command == "--version") {
    writeAll(1, "quzel " + std::string(quzel::version::cli) + "\n");
    return 0;
  }
  if (command == "mcp") {
    quzel::http::globalInit();
    quzel::relay::StartMCPRelay();
  }
  std::string rejection = "Unknown command: ";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) rejection += ' ';
    rejection += arguments[i];
  }
  rejection += "\n\n";
  writeAll(2, rejection);
  printUsage();
  return 1;
}
