#!/usr/bin/env bash
# Installs every system package the build, the tests and the local cluster need.
# Idempotent: when everything is present it returns in well under a second.
set -euo pipefail

PACKAGES=(
  clang-19 lld-19 libclang-rt-19-dev ninja-build ccache mold cmake pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libonig-dev
  libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev libbz2-dev libxxhash-dev libroaring-dev libisal-dev
  libtbb-dev libspdlog-dev libfmt-dev libjwt-dev libssl-dev libcurl4-openssl-dev uuid-dev
  libhowardhinnant-date-dev libmimalloc-dev libstemmer-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-grpcio python3-protobuf python3-msgpack redis-tools curl openssl
  librocksdb-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
