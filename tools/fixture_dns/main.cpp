// fixture_dns: the test DNS server as a program.
//
//   fixture_dns [--listen IP:PORT] [--script FILE]
//
// Script lines (one answer each; several lines for one name and type form its sequence of answers):
//   <name> A|AAAA|TXT records <value>...   A/AAAA: addresses; TXT: one record per value, its strings split at "|"
//   <name> A|AAAA|TXT nxdomain|servfail|malformed|silence
//   a trailing "delay=<ms>" delays the reply.
// Prints "ready port=<port>" once it listens; exits when its standard input closes or its parent dies.
#include "fixture_dns.hpp"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

std::uint16_t type_of(const std::string& t) { return t == "A" ? 1 : t == "AAAA" ? 28 : t == "TXT" ? 16 : 0; }

bool load_script(fixture_dns::Server& s, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<fixture_dns::Answer>> seqs;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name, type, kind;
    if (!(f >> name >> type >> kind) || name[0] == '#') continue;
    fixture_dns::Answer a;
    using K = fixture_dns::Answer::Kind;
    a.kind = kind == "nxdomain" ? K::NxDomain : kind == "servfail" ? K::ServFail : kind == "malformed" ? K::Malformed
             : kind == "silence" ? K::Silence : K::Records;
    for (std::string v; f >> v;) {
      if (v.starts_with("delay=")) {
        a.delay = std::chrono::milliseconds(std::stoi(v.substr(6)));
      } else if (type == "A") {
        std::array<std::uint8_t, 4> b;
        if (inet_pton(AF_INET, v.c_str(), b.data()) == 1) a.a.push_back(b);
      } else if (type == "AAAA") {
        std::array<std::uint8_t, 16> b;
        if (inet_pton(AF_INET6, v.c_str(), b.data()) == 1) a.aaaa.push_back(b);
      } else {
        std::vector<std::string> strings;
        std::istringstream sv(v);
        for (std::string piece; std::getline(sv, piece, '|');) strings.push_back(piece);
        a.txt.push_back(std::move(strings));
      }
    }
    seqs[{name, type_of(type)}].push_back(std::move(a));
  }
  for (auto& [k, v] : seqs) s.set(k.first, k.second, std::move(v));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t parent = ::getppid();
  std::string listen = "127.0.0.1:0", script;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--script") script = argv[i + 1];
  }
  if (parent == 1) return 1;  // the parent is already gone
  std::string ip = listen.substr(0, listen.rfind(':'));
  if (ip.size() > 1 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  const auto port = static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  auto server = fixture_dns::Server::start(ip, port);
  if (!server) {
    std::fprintf(stderr, "fixture_dns: %s\n", server.error().c_str());
    return 1;
  }
  if (!script.empty() && !load_script(**server, script)) {
    std::fprintf(stderr, "fixture_dns: cannot read %s\n", script.c_str());
    return 1;
  }
  std::printf("ready port=%u\n", (*server)->port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
