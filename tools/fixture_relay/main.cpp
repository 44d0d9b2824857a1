// fixture_relay: the test relay as a program.
//
//   fixture_relay [--listen IP:PORT] [--tls] [--state-dir DIR] [--name NAME]... [script options]
//
// --tls serves TLS with a certificate from a test CA made for the --name values (default: localhost, 127.0.0.1
// and ::1); with --state-dir the CA and certificate are loaded from DIR, or made and saved there, so that a
// restarted relay keeps its identity. Script options:
//   --versions 1,2,3        versions spoken            --upgrade-status N     answer upgrades with N
//   --version-header TEXT   101's protocol header      --no-version-header    101 without it
//   --no-key-material       always challenge           --deny REASON          deny every client
//   --bound-url URL         v3 challenges bound to URL --stall accept|request|upgrade
//   --push ping|health:TEXT|restarting:MS:MS|status:N|text:TEXT|oversized:BYTES   sent after confirming
//   --drop-after-first-pong --frame-delay-ms N         --ping-status N
//   --generate-204-status N --generate-204-echo right|missing|wrong
// Prints "ready port=<port>" (with " ca=<base64 DER of the CA>" under TLS) once it listens. Each "counters" line
// on its standard input is answered with "counters <name>=<value>...". Exits when its standard input closes or
// its parent dies.
#include "base/base64.hpp"
#include "fixture_relay.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

using fixture_relay::Push;
using fixture_relay::Script;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

bool parse_push(const std::string& v, Script& s) {
  if (v == "ping") {
    s.pushes.push_back({Push::Kind::Binary, fixture_relay::ping_frame({1, 2, 3, 4, 5, 6, 7, 8})});
  } else if (v.starts_with("health:")) {
    s.pushes.push_back({Push::Kind::Binary, fixture_relay::health_frame(v.substr(7))});
  } else if (v.starts_with("restarting:")) {
    const auto rest = v.substr(11);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return false;
    s.pushes.push_back({Push::Kind::Binary,
                        fixture_relay::restarting_frame(std::chrono::milliseconds(std::stoul(rest.substr(0, colon))),
                                                        std::chrono::milliseconds(std::stoul(rest.substr(colon + 1))))});
  } else if (v.starts_with("status:")) {
    s.pushes.push_back({Push::Kind::Binary, fixture_relay::status_frame(static_cast<std::uint8_t>(std::stoul(v.substr(7))))});
  } else if (v.starts_with("text:")) {
    s.pushes.push_back({Push::Kind::Text, bytes_of(v.substr(5))});
  } else if (v.starts_with("oversized:")) {
    s.pushes.push_back({Push::Kind::Binary, std::vector<std::uint8_t>(std::stoul(v.substr(10)), 0x09)});
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;  // the parent is already gone
  fixture_relay::Options o;
  bool tls = false;
  std::string state_dir;
  std::vector<std::string> names;
  Script& s = o.script;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--listen") {
        const std::string v = value();
        std::string ip = v.substr(0, v.rfind(':'));
        if (ip.size() > 1 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
        o.listen_ip = ip;
        o.port = static_cast<std::uint16_t>(std::stoul(v.substr(v.rfind(':') + 1)));
      } else if (a == "--tls") {
        tls = true;
      } else if (a == "--state-dir") {
        state_dir = value();
      } else if (a == "--name") {
        names.push_back(value());
      } else if (a == "--versions") {
        s.versions.clear();
        for (char c : value())
          if (c >= '1' && c <= '3') s.versions.push_back(static_cast<pemu::relay::ProtocolVersion>(c - '0'));
      } else if (a == "--upgrade-status") {
        s.upgrade_status = std::stoi(value());
      } else if (a == "--version-header") {
        s.version_header = std::optional<std::string>(value());
      } else if (a == "--no-version-header") {
        s.version_header = std::optional<std::string>();
      } else if (a == "--no-key-material") {
        s.accept_key_material = false;
      } else if (a == "--deny") {
        s.deny = value();
      } else if (a == "--bound-url") {
        s.bound_url = value();
      } else if (a == "--stall") {
        const std::string v = value();
        s.stall = v == "accept" ? Script::Stall::AfterAccept : v == "request" ? Script::Stall::AfterRequest
                                                            : Script::Stall::AfterUpgrade;
      } else if (a == "--push") {
        if (!parse_push(value(), s)) throw std::invalid_argument("unknown --push value");
      } else if (a == "--drop-after-first-pong") {
        s.drop_after_first_pong = true;
      } else if (a == "--frame-delay-ms") {
        s.frame_delay = std::chrono::milliseconds(std::stoul(value()));
      } else if (a == "--ping-status") {
        s.ping_status = std::stoi(value());
      } else if (a == "--generate-204-status") {
        s.generate_204_status = std::stoi(value());
      } else if (a == "--generate-204-echo") {
        const std::string v = value();
        s.generate_204_echo = v == "missing" ? Script::Echo::Missing : v == "wrong" ? Script::Echo::Wrong : Script::Echo::Right;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fixture_relay: %s\n", e.what());
    return 2;
  }
  if (names.empty()) names = {"localhost", "127.0.0.1", "::1"};
  if (tls) {
    auto id = state_dir.empty() ? fixture_relay::create_identity(names)
                                : fixture_relay::load_or_create_identity(state_dir, names);
    if (!id) {
      std::fprintf(stderr, "fixture_relay: %s\n", id.error().c_str());
      return 1;
    }
    o.tls = std::move(*id);
  }
  auto server = fixture_relay::Server::start(std::move(o));
  if (!server) {
    std::fprintf(stderr, "fixture_relay: %s\n", server.error().c_str());
    return 1;
  }
  std::string ready = "ready port=" + std::to_string((*server)->port());
  if ((*server)->tls()) ready += " ca=" + base::to_base64((*server)->ca_der());
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "counters") {
      std::printf("counters %s\n", (*server)->counters().to_line().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
