// fake_ai_server [--tls] [--ca-out <file.der>]
//
// The fake AI server as a program, for tests in other processes (the page's end-to-end test in the real window).
// It listens on a free loopback port and prints one JSON line {"port": n, "base": "<address>"}; with --tls it
// serves a certificate of a new test CA for "localhost" and 127.0.0.1 (the CA's DER goes to --ca-out), and its base
// address names "localhost". Then it reads one JSON command a line on standard input and answers each with one
// JSON line on standard output:
//   {"models": ["id", ...]}                     "/v1/models" lists these models
//   {"chat": "text"}                            "/v1/chat/completions" answers this text
//   {"path": p, "status": n, "body": "text"}    the path answers this status and body
//   {"requests": true}                          {"requests": [{"method", "target", "headers": {..}, "body"}, ...]}
// It ends when its standard input closes.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

#include "fake_ai.hpp"
#include "fixture_relay.hpp"

using nlohmann::json;

int main(int argc, char** argv) {
  bool tls = false;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") tls = true;
    else if (a == "--ca-out" && i + 1 < argc) ca_out = argv[++i];
  }
  fake_ai::Options options;
  if (tls) {
    auto id = fixture_relay::create_identity({"localhost", "127.0.0.1"});
    if (!id) {
      std::cerr << "fake_ai_server: " << id.error() << "\n";
      return 2;
    }
    options.tls = std::move(*id);
  }
  auto started = fake_ai::Server::start(std::move(options));
  if (!started) {
    std::cerr << "fake_ai_server: " << started.error() << "\n";
    return 2;
  }
  auto& server = **started;
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary);
    const auto& der = server.ca_der();
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    if (!out) {
      std::cerr << "fake_ai_server: cannot write " << ca_out << "\n";
      return 2;
    }
  }
  std::cout << json{{"port", server.port()}, {"base", server.base_url(tls ? "localhost" : "127.0.0.1")}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const json command = json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
      std::cout << json{{"error", "not a JSON object"}}.dump() << std::endl;
      continue;
    }
    if (command.contains("models") && command["models"].is_array()) {
      server.set_reply("/v1/models", {200, fake_ai::models_body(command["models"].get<std::vector<std::string>>())});
    } else if (command.contains("chat") && command["chat"].is_string()) {
      server.set_reply("/v1/chat/completions", {200, fake_ai::chat_body(command["chat"].get<std::string>())});
    } else if (command.contains("path") && command["path"].is_string()) {
      server.set_reply(command["path"].get<std::string>(),
                       {command.value("status", 200), command.value("body", std::string())});
    } else if (command.contains("requests")) {
      json all = json::array();
      for (const auto& r : server.requests()) {
        json headers = json::object();
        for (const auto& [name, value] : r.headers) headers[name] = value;
        all.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
      }
      std::cout << json{{"requests", all}}.dump() << std::endl;
      continue;
    } else {
      std::cout << json{{"error", "unknown command"}}.dump() << std::endl;
      continue;
    }
    std::cout << json{{"ok", true}}.dump() << std::endl;
  }
  return 0;
}
