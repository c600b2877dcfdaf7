// The kiosk's HTTP server alone, for throughput measurements: the handler builds the log
// lines and routes as the window's does, then drops the lines instead of queueing them.
//
//   corvent-http-bench-server <port>        serve until SIGINT or SIGTERM
//   corvent-http-bench-server --table-page  write the "/CleanScreen.html" body to stdout
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "command_server/http_server.h"
#include "command_server/pages.h"
#include "command_server/routes.h"
#include "common/failure.h"

namespace {

using corvent::command_server::HandleCommandGet;
using corvent::command_server::HttpServer;
using corvent::command_server::RequestInfo;
using corvent::command_server::ResponseInfo;

int Serve(unsigned long port) {
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait
  // below takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  HttpServer server(static_cast<std::uint16_t>(port),
                    [](const RequestInfo& request, ResponseInfo& response) {
                      HandleCommandGet(request, response);
                    });
  try {
    server.Activate();
    std::cout << "listening on port " << server.port() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.Deactivate();
  } catch (const corvent::Failure& failure) {
    std::cerr << failure.class_name() << ": " << failure.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string argument = argc == 2 ? argv[1] : "";
  if (argument == "--table-page") {
    const auto page = corvent::command_server::TablePage;
    return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(argument.c_str(), &end, 10);
  if (argument.empty() || *end != '\0' || port > 65535) {
    std::cerr << "usage: corvent-http-bench-server <port> | --table-page\n";
    return 2;
  }
  return Serve(port);
}
