// What sealing and opening one discovery datagram costs, next to the AES that
// does most of the work: the interleaving and the rand() filler are the rest.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/settings.h"
#include "protocol/packet_cipher.h"
#include "discovery/reply.h"
#include "protocol/wire.h"
#include "platform/platform.h"

namespace {

// The 32 characters are the AES-256 key; the 33rd byte is the literal's NUL, which lets the same
// array serve as the C string for packet_key.
const uint8_t kKey[33] = "t3stk3y0t3stk3y1t3stk3y2t3stk3y3";

// The packet functions read the key from the global settings, so this keeps them on the same key
// as the raw AES benchmarks.
void UseTestKey() {
  Settings().packet_key = reinterpret_cast<const char*>(kKey);
  Settings().default_router_ipaddr = "192.168.1.1";
}

void RawAesEncrypt4096(benchmark::State& state) {
  // The input is a constant fill, since the content does not change what ECB costs.
  std::vector<uint8_t> in(kDatagramSize, 0x5A), out(kDatagramSize);
  for (auto _ : state) {
    platform::Aes256EcbEncrypt(kKey, in.data(), out.data(), kDatagramSize);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted per whole datagram, so the raw and packet figures compare directly.
  state.SetBytesProcessed(state.iterations() * kDatagramSize);
}

void RawAesDecrypt4096(benchmark::State& state) {
  std::vector<uint8_t> in(kDatagramSize, 0x5A), out(kDatagramSize);
  for (auto _ : state) {
    platform::Aes256EcbDecrypt(kKey, in.data(), out.data(), kDatagramSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kDatagramSize);
}

void SealDatagram(benchmark::State& state) {
  UseTestKey();
  // The request is built once, outside the loop, so only sealing plain_buf into cipher_buf is
  // timed.
  discovery::BuildRequest(plain_buf, false, 0);
  for (auto _ : state) {
    EncryptPacket();
    benchmark::DoNotOptimize(cipher_buf);
  }
  state.SetBytesProcessed(state.iterations() * kDatagramSize);
}

void OpenDatagram(benchmark::State& state) {
  UseTestKey();
  discovery::BuildRequest(plain_buf, false, 0);
  // Sealing once leaves a valid datagram in cipher_buf, which each iteration opens again.
  EncryptPacket();
  for (auto _ : state) {
    DecryptPacket();
    benchmark::DoNotOptimize(plain_buf);
  }
  state.SetBytesProcessed(state.iterations() * kDatagramSize);
}

// The receive cycle's whole handling of a reply: open, prefix, the checks.
void OpenAndCheckReply(benchmark::State& state) {
  UseTestKey();
  RouterInfo record{};
  std::memcpy(record.router_ipaddr, "192.168.1.1", 12);
  for (int s = 0; s < kSlotCount; ++s) std::memcpy(record.share_name[s], "USB_share", 10);
  discovery::BuildReply(plain_buf, record);
  EncryptPacket();
  // Kept in its own vector, so each iteration opens the same sealed bytes.
  const std::vector<uint8_t> datagram(cipher_buf, cipher_buf + kDatagramSize);
  std::vector<platform::Adapter> adapters(1);
  adapters[0].addresses = {{"192.168.1.10", "255.255.255.0"}};
  for (auto _ : state) {
    auto opened = discovery::OpenDatagram(datagram.data(), datagram.size(), 0xC0A80101, adapters, "192.168.1.1");
    // A rejected reply ends the run with an error rather than timing a shortcut path.
    if (opened.kind != discovery::Opened::Reply) state.SkipWithError("the reply was not taken");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * kDatagramSize);
}

}  // namespace

// Each AES benchmark is listed beside the packet operation that it underlies.
BENCHMARK(RawAesEncrypt4096);
BENCHMARK(SealDatagram);
BENCHMARK(RawAesDecrypt4096);
BENCHMARK(OpenDatagram);
BENCHMARK(OpenAndCheckReply);
