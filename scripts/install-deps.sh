#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need. Idempotent and quiet when
# everything is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries
  libsodium-dev libargon2-dev libxxhash-dev libssl-dev libspdlog-dev libfmt-dev libasio-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # the system trust store the relay client's TLS starts from
  ca-certificates
  libc-ares-dev
  # the reachability code's HTTP client
  libcurl4-openssl-dev
  # port mapping (UPnP IGD, NAT-PMP); the router of its namespace test (the bare daemon: no service is started)
  libminiupnpc-dev libnatpmp-dev miniupnpd-nftables
  # the embedded page: Brotli streams, and the emblem drawn at build time
  libbrotli-dev libcairo2-dev
  # tests and benchmarks, with their peers
  googletest libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev lmdb-utils libsqlite3-dev sqlite3
  b3sum xxhash argon2 openssl python3 python3-cryptography python3-pycryptodome
  # the network tests' namespaces and veth pairs
  iproute2 nftables
  # the window shell (GTK 3, WebKitGTK 4.1) and its tests under Xvfb, driven by WebKitWebDriver
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth dbus-daemon fonts-dejavu-core
  # the page's screens driven in headless Chromium through chromedriver; the lock mark's emoji font
  chromium chromium-driver fonts-noto-color-emoji
  # the printed recovery card: Chromium's PDF turned into PNG
  poppler-utils
)

# "install-deps.sh fuzz" adds clang for the libFuzzer builds (make fuzz); make test does not need it.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
# "install-deps.sh bench" adds Chromium, in which make bench also runs the front end's search benchmark.
if [ "${1:-}" = "bench" ]; then
  packages+=(chromium)
fi

# The front end needs node >= 20 and npm. They are checked by command, not by package: a node from another package
# than Debian's must stay (installing Debian's npm over it would replace it), so Debian's are installed only when
# the commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: the front end needs node >= 20; found $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi
